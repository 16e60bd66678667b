// Internals of the conversion side; not for callers.
#pragma once

#include "outside/media/Convert.h"
#include "outside/media/MediaImpl.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace media {

struct StreamSource::Impl {
  std::filesystem::path path;
  StreamKind kind = StreamKind::Video;
  bool passThrough = false;
  std::shared_ptr<MediaFile> file;  // may be shared with the file's other source
  AVFormatContext* fmt = nullptr;   // owned by file
  AVStream* stream = nullptr;
  AVCodecContext* dec = nullptr;  // null when passing through
  ~Impl();
};

}  // namespace media
