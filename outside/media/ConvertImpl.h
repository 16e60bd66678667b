// Internals of the conversion side; not for callers.
#pragma once

#include "outside/media/Convert.h"
#include "outside/media/MediaImpl.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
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

// The rate, channel layout and sample format of decoded sound: what a
// resampler or an audio filter graph is built for. Sound of another shape
// read through them is read past its end, so they are built again for it.
class SoundShape {
 public:
  SoundShape() = default;
  ~SoundShape() { av_channel_layout_uninit(&layout_); }
  SoundShape(const SoundShape&) = delete;
  SoundShape& operator=(const SoundShape&) = delete;

  // An unspecified channel order counts as the usual one for its number of
  // channels, as the filters and the resampler take it.
  void Set(int rate, int format, const AVChannelLayout& layout);
  void Clear() { Set(0, -1, AVChannelLayout{}); }
  bool Matches(const AVFrame& frame) const;

  int rate() const { return rate_; }
  int format() const { return format_; }
  const AVChannelLayout& layout() const { return layout_; }

 private:
  int rate_ = 0;
  int format_ = -1;
  AVChannelLayout layout_{};
};

}  // namespace media
