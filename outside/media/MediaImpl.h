// Internals shared by the media layer's sources; not for callers.
#pragma once

#include "outside/media/Media.h"
#include "platform/Fd.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <string>

namespace media {

struct MediaFile::Impl {
  AVFormatContext* ctx = nullptr;
  // A local file: read through our own I/O over the descriptor the guarded
  // open checked, so the name is never opened a second time.
  platform::UniqueFd fd;
  AVIOContext* io = nullptr;
  std::string address;
  MediaInfo info;
  AbortFlag abort;
  std::atomic<int64_t> deadlineNs{INT64_MAX};  // steady clock, ns since its epoch

  ~Impl();
  bool Interrupted() const;
};

// FFmpeg's text for an error code.
std::string AvError(int code);

// Empty when a decoded picture of this size may go on; otherwise why not.
std::string PictureSizeError(int width, int height);

}  // namespace media
