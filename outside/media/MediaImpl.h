// Internals shared by the media layer's sources; not for callers.
#pragma once

#include "outside/media/Media.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <string>

namespace media {

struct MediaFile::Impl {
  AVFormatContext* ctx = nullptr;
  std::string address;
  MediaInfo info;
  AbortFlag abort;
  std::atomic<int64_t> deadlineNs{INT64_MAX};  // steady clock, ns since its epoch

  ~Impl();
  bool Interrupted() const;
};

// FFmpeg's text for an error code.
std::string AvError(int code);

}  // namespace media
