/*
 * Opens one video or audio stream of a media file as a source, with a decoder or, when
 * pass-through is asked for, without one. The openers that take a path make their own MediaFile
 * and set its other streams to be discarded; those that take a MediaFile share it and leave its
 * streams as they are. Both ways meet in the second OpenImpl, which takes the stream that
 * MediaFile chose. The source holds the file, and the format and stream pointers it keeps are
 * borrowed from it.
 */
#include "outside/media/Convert.h"
#include "outside/media/ConvertImpl.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cmath>

namespace media {

namespace {

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

double SourceDuration(const MediaInfo& info) {
  // Unknown stream lengths are -1.0 and lose against the starting value, so 0.0 means that nothing
  // was known. A container of 10.0 s with streams of 9.8 and 10.4 s gives 10.4.
  double d = std::max(info.duration, 0.0);
  for (const StreamInfo& s : info.streams) d = std::max(d, s.duration);
  return d;
}

double SourceFrameRate(const MediaInfo& info) {
  const StreamInfo* v = info.Video();
  if (!v) return 0.0;
  // An unknown rate or one above 120 gives 25, the same rule as in PlanRate; 120 itself is kept.
  if (v->frameRate > 0.0 && v->frameRate <= 120.0) return v->frameRate;
  return 25.0;
}

StreamSource::Impl::~Impl() { avcodec_free_context(&dec); }

namespace {

// A layout that names no order gets the default for its channel count, so two unspecified channels
// equal plain stereo. The caller must uninit the result.
AVChannelLayout KnownLayout(const AVChannelLayout& layout) {
  AVChannelLayout known{};
  if (layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_copy(&known, &layout) < 0)
    av_channel_layout_default(&known, layout.nb_channels);
  return known;
}

}  // namespace

void SoundShape::Set(int rate, int format, const AVChannelLayout& layout) {
  // The old layout is released first, so `layout` must not be this object's own layout_.
  av_channel_layout_uninit(&layout_);
  layout_ = KnownLayout(layout);
  rate_ = rate;
  format_ = format;
}

bool SoundShape::Matches(const AVFrame& frame) const {
  if (frame.sample_rate != rate_ || frame.format != format_) return false;
  AVChannelLayout known = KnownLayout(frame.ch_layout);
  // Zero means equal; a difference and an error both count as a change of shape.
  const bool same = av_channel_layout_compare(&known, &layout_) == 0;
  av_channel_layout_uninit(&known);
  return same;
}

StreamSource::StreamSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamSource::~StreamSource() = default;

StreamKind StreamSource::Kind() const { return impl_->kind; }
bool StreamSource::PassThrough() const { return impl_->passThrough; }
const std::filesystem::path& StreamSource::Path() const { return impl_->path; }
const MediaInfo& StreamSource::Info() const { return impl_->file->Info(); }
const StreamInfo& StreamSource::Stream() const { return impl_->file->Info().streams[impl_->stream->index]; }

std::unique_ptr<StreamSource::Impl> StreamSource::OpenImpl(const std::filesystem::path& path, StreamKind kind,
                                                           bool passThrough, std::string* error) {
  std::shared_ptr<MediaFile> file = OpenLocal(path, error);
  if (!file) return nullptr;
  auto impl = OpenImpl(file, path, kind, passThrough, error);
  // Each source reads its own stream only; the other one has its own demuxer.
  if (impl)
    for (unsigned i = 0; i < impl->fmt->nb_streams; ++i)
      if (impl->fmt->streams[i] != impl->stream) impl->fmt->streams[i]->discard = AVDISCARD_ALL;
  return impl;
}

std::unique_ptr<StreamSource::Impl> StreamSource::OpenImpl(std::shared_ptr<MediaFile> file,
                                                           const std::filesystem::path& path, StreamKind kind,
                                                           bool passThrough, std::string* error) {
  if (!file) {
    SetError(error, "no file");
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->kind = kind;
  impl->passThrough = passThrough;
  impl->file = std::move(file);
  const MediaInfo& info = impl->file->Info();
  // Any kind other than Video is treated as audio.
  int index = kind == StreamKind::Video ? info.videoStream : info.audioStream;
  if (index < 0) {
    SetError(error, kind == StreamKind::Video ? "no video stream" : "no audio stream");
    return nullptr;
  }
  // Both pointers belong to the MediaFile and stay valid as long as impl->file holds it.
  impl->fmt = impl->file->impl_->ctx;
  impl->stream = impl->fmt->streams[index];
  if (passThrough) return impl;

  const AVCodec* codec = avcodec_find_decoder(impl->stream->codecpar->codec_id);
  if (!codec) {
    SetError(error, std::string("no FFmpeg decoder for ") + avcodec_get_name(impl->stream->codecpar->codec_id));
    return nullptr;
  }
  impl->dec = avcodec_alloc_context3(codec);
  if (!impl->dec || avcodec_parameters_to_context(impl->dec, impl->stream->codecpar) < 0) {
    SetError(error, "decoder set-up failed");
    return nullptr;
  }
  // These settings must come before avcodec_open2, since the decoder reads them on opening.
  // pkt_timebase tells it the unit of packet timestamps, and a thread_count of 0 lets FFmpeg
  // choose the number.
  impl->dec->pkt_timebase = impl->stream->time_base;
  impl->dec->thread_count = 0;
  // The picture size can change within a stream, so the decoder gets the same area limit as the
  // probing in MediaFile::Open.
  impl->dec->max_pixels = static_cast<int64_t>(kMaxPictureSide) * kMaxPictureSide;
  int r = avcodec_open2(impl->dec, codec, nullptr);
  if (r < 0) {
    SetError(error, "decoder cannot open: " + AvError(r));
    return nullptr;
  }
  return impl;
}

std::shared_ptr<VideoStreamSource> VideoStreamSource::Open(const std::filesystem::path& path, bool passThrough,
                                                           std::string* error) {
  auto impl = OpenImpl(path, StreamKind::Video, passThrough, error);
  if (!impl) return nullptr;
  return std::shared_ptr<VideoStreamSource>(new VideoStreamSource(std::move(impl)));
}

// Sources opened on the same file share one demuxer and its read position. A null `file` is
// refused in OpenImpl with "no file".
std::shared_ptr<VideoStreamSource> VideoStreamSource::Open(std::shared_ptr<MediaFile> file,
                                                           const std::filesystem::path& path, bool passThrough,
                                                           std::string* error) {
  auto impl = OpenImpl(std::move(file), path, StreamKind::Video, passThrough, error);
  if (!impl) return nullptr;
  return std::shared_ptr<VideoStreamSource>(new VideoStreamSource(std::move(impl)));
}

std::shared_ptr<AudioFrameSource> AudioFrameSource::Open(const std::filesystem::path& path, bool passThrough,
                                                         std::string* error) {
  auto impl = OpenImpl(path, StreamKind::Audio, passThrough, error);
  if (!impl) return nullptr;
  return std::shared_ptr<AudioFrameSource>(new AudioFrameSource(std::move(impl)));
}

std::shared_ptr<AudioFrameSource> AudioFrameSource::Open(std::shared_ptr<MediaFile> file,
                                                         const std::filesystem::path& path, bool passThrough,
                                                         std::string* error) {
  auto impl = OpenImpl(std::move(file), path, StreamKind::Audio, passThrough, error);
  if (!impl) return nullptr;
  return std::shared_ptr<AudioFrameSource>(new AudioFrameSource(std::move(impl)));
}

}  // namespace media
