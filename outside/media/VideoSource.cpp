#include "outside/media/MediaImpl.h"
#include "outside/media/VideoPlan.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace media {

namespace {

// Packets a decoder may refuse in a row before the stream counts as broken.
constexpr int kMaxBadPackets = 64;
// Frame times within this of a seek target count as reaching it.
constexpr double kTimeSlack = 0.001;

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

int BytesPerPixel(PixelFormat format) { return format == PixelFormat::BGRA ? 4 : 3; }

// Writes the w x h shown picture row by row, pixels of kBytes bytes: the
// one at (x, y) is read at `at(x, y)`, the next to its right `along` bytes
// on. In tiles, so that a transpose reads its source a few rows at a time.
template <int kBytes, typename At>
void MovePixels(int w, int h, const At& at, ptrdiff_t along, uint8_t* dst, int dstStride) {
  constexpr int kTile = 32;
  for (int ty = 0; ty < h; ty += kTile)
    for (int tx = 0; tx < w; tx += kTile) {
      const int xEnd = std::min(w, tx + kTile), yEnd = std::min(h, ty + kTile);
      for (int y = ty; y < yEnd; ++y) {
        const uint8_t* s = at(tx, y);
        uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dstStride + static_cast<ptrdiff_t>(tx) * kBytes;
        for (int x = tx; x < xEnd; ++x, s += along, d += kBytes) std::memcpy(d, s, kBytes);
      }
    }
}

// The sine of `angle` (radians scaled by 1 << 20) scaled by 1 << 16, as the
// rotate filter computes it: five terms of its Taylor series in fixed point,
// so that our samples fall exactly where the filter's do.
int64_t FixedSin(int64_t angle) {
  constexpr int64_t kOne = 1 << 20, kPi = 3294199;  // pi scaled by 1 << 20
  if (angle < 0) angle = kPi - angle;
  angle %= 2 * kPi;
  if (angle >= kPi * 3 / 2) angle -= 2 * kPi;
  if (angle >= kPi / 2) angle = kPi - angle;  // now within a quarter of 0
  const int64_t square = angle * angle / kOne;
  int64_t sum = 0;
  for (int n = 2; n < 11; n += 2) {
    sum += angle;
    angle = -angle * square / (kOne * n * (n + 1));
  }
  return (sum + 8) >> 4;
}

// As the rotate filter turns by an angle that is not a quarter: about the
// centre, the picture keeping its size, sampled between the four nearest
// pixels in 16.16 fixed point as the filter samples, so it gives the
// filter's values; what comes from outside the picture is black (opaque in
// BGRA). Each row on its own, so that threads can share out the rows.
struct AngleTurn {
  const uint8_t* src;
  ptrdiff_t stride;
  int w, h;
  int c, s;  // cosine and sine, scaled by 1 << 16

  AngleTurn(const uint8_t* source, ptrdiff_t sourceStride, int width, int height, double clockwise)
      : src(source), stride(sourceStride), w(width), h(height) {
    const auto angle = static_cast<int64_t>(static_cast<int>(clockwise * M_PI / 180.0 * (1 << 20)));
    s = static_cast<int>(FixedSin(angle));
    c = static_cast<int>(FixedSin(angle + 3294199 / 2));
  }

  // Writes the rows [rowBegin, rowEnd) of the turned picture.
  template <int kBytes>
  void Rows(int rowBegin, int rowEnd, uint8_t* dst, ptrdiff_t dstStride) const {
    // Where the first pixel of row 0 is read, and how far a step right and a
    // step down move that place in the source (the same sums as the filter's,
    // with the same integer rounding).
    const int startX = -(h - 1) * s / 2 - (w - 1) * c / 2 + (1 << 16) * (w - 1) / 2;
    const int startY = -(h - 1) * c / 2 + (w - 1) * s / 2 + (1 << 16) * (h - 1) / 2;
    for (int j = rowBegin; j < rowEnd; ++j) {
      int x = startX + j * s, y = startY + j * c;
      uint8_t* d = dst + static_cast<ptrdiff_t>(j) * dstStride;
      for (int i = 0; i < w; ++i, x += c, y -= s, d += kBytes) {
        const int xi = x >> 16, yi = y >> 16;
        const int64_t fx = x & 0xFFFF, fy = y & 0xFFFF;
        const uint8_t *p00, *p01, *p10, *p11;
        if (static_cast<unsigned>(xi) < static_cast<unsigned>(w - 1) &&
            static_cast<unsigned>(yi) < static_cast<unsigned>(h - 1)) {
          p00 = src + yi * stride + xi * kBytes;
          p01 = p00 + kBytes;
          p10 = p00 + stride;
          p11 = p10 + kBytes;
        } else if (xi >= -1 && xi <= w && yi >= -1 && yi <= h) {
          // Near an edge: a sample just outside the picture is taken between
          // its edge pixel and the next, as the filter takes it.
          const int x0 = std::clamp(xi, 0, w - 1), y0 = std::clamp(yi, 0, h - 1);
          const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
          p00 = src + y0 * stride + x0 * kBytes;
          p01 = src + y0 * stride + x1 * kBytes;
          p10 = src + y1 * stride + x0 * kBytes;
          p11 = src + y1 * stride + x1 * kBytes;
        } else {
          std::memset(d, 0, kBytes);
          if (kBytes == 4) d[3] = 255;
          continue;
        }
        for (int k = 0; k < kBytes; ++k) {
          const int64_t top = ((1 << 16) - fx) * p00[k] + fx * p01[k];
          const int64_t bottom = ((1 << 16) - fx) * p10[k] + fx * p11[k];
          d[k] = static_cast<uint8_t>((((1 << 16) - fy) * top + fy * bottom) >> 32);
        }
      }
    }
  }
};

// Pictures smaller than this are turned on the calling thread alone: a
// thread costs more than their turn.
constexpr int64_t kPixelsForThreads = 256 * 256;
constexpr int kMaxTurnThreads = 4;  // the decoder keeps threads of its own

// Turns rows in bands, one a thread: the calling thread's and up to
// `threads` - 1 more (0: one a processor). A thread that cannot be made
// leaves its band to the calling thread.
template <int kBytes>
void TurnByAngle(const AngleTurn& turn, uint8_t* dst, ptrdiff_t dstStride, int threads) {
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  if (static_cast<int64_t>(turn.w) * turn.h < kPixelsForThreads) threads = 1;
  threads = std::clamp(threads, 1, std::min(kMaxTurnThreads, turn.h));
  auto band = [&](int k) {
    turn.Rows<kBytes>(static_cast<int>(static_cast<int64_t>(turn.h) * k / threads),
                      static_cast<int>(static_cast<int64_t>(turn.h) * (k + 1) / threads), dst, dstStride);
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  int k = 1;
  for (; k < threads; ++k) {
    try {
      helpers.emplace_back(band, k);
    } catch (const std::system_error&) {
      break;
    }
  }
  for (int rest = k; rest < threads; ++rest) band(rest);
  band(0);
  for (std::thread& t : helpers) t.join();
}

}  // namespace

struct VideoFrameSource::Impl {
  std::unique_ptr<MediaFile> file;
  AVFormatContext* fmt = nullptr;  // owned by file
  AVStream* stream = nullptr;
  StreamInfo info;
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;    // the current frame
  AVFrame* decoded = nullptr;  // receives; a failed receive leaves `frame` alone
  PictureConverter converter;
  UprightTurn upright;  // how the converter's pictures are turned to be shown
  int outWidth = 0;
  int outHeight = 0;
  int64_t mediaStart = 0;  // stream time base
  double frameStep = 0.04;
  bool hasFrame = false;
  bool readAny = false;
  bool demuxEnded = false;
  double frameTime = -1.0;
  // While seeking: frames before this time that nothing refers to are not
  // decoded at all. Negative: decode everything.
  double skipBefore = -1.0;

  ~Impl() {
    av_frame_free(&frame);
    av_frame_free(&decoded);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
  }

  bool Interrupted() const { return file->impl_->Interrupted(); }

  double TimeOf(int64_t ts) const { return static_cast<double>(ts - mediaStart) * av_q2d(stream->time_base); }

  // Decodes until a frame comes out; false at the end or when stopped.
  bool DecodeOne() {
    int badPackets = 0;
    for (;;) {
      if (Interrupted()) return false;
      int r = avcodec_receive_frame(dec, decoded);
      if (r == 0) {
        av_frame_unref(frame);
        av_frame_move_ref(frame, decoded);
        int64_t ts = frame->best_effort_timestamp;
        if (ts != AV_NOPTS_VALUE)
          frameTime = TimeOf(ts);
        else
          frameTime = hasFrame ? frameTime + frameStep : 0.0;
        hasFrame = true;
        return true;
      }
      if (r != AVERROR(EAGAIN)) return false;  // drained or broken
      if (demuxEnded) return false;
      r = av_read_frame(fmt, pkt);
      if (r < 0) {
        if (Interrupted()) return false;
        // End of the data (or a damaged tail): let the decoder give out
        // what it still holds.
        demuxEnded = true;
        avcodec_send_packet(dec, nullptr);
        continue;
      }
      readAny = true;
      if (pkt->stream_index != stream->index) {
        av_packet_unref(pkt);
        continue;
      }
      if (skipBefore >= 0) {
        bool early = pkt->pts != AV_NOPTS_VALUE && TimeOf(pkt->pts) + kTimeSlack < skipBefore;
        dec->skip_frame = early ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
      }
      r = avcodec_send_packet(dec, pkt);
      av_packet_unref(pkt);
      if (r < 0 && r != AVERROR(EAGAIN)) {
        if (++badPackets > kMaxBadPackets) return false;
      } else {
        badPackets = 0;
      }
    }
  }

  bool DecodeUntil(double seconds) {
    while (DecodeOne())
      if (frameTime + kTimeSlack >= seconds) return true;
    return false;
  }

  void Restart() {
    avcodec_flush_buffers(dec);
    hasFrame = false;
    demuxEnded = false;
    frameTime = -1.0;
  }
};

VideoFrameSource::VideoFrameSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoFrameSource::~VideoFrameSource() = default;

std::unique_ptr<VideoFrameSource> VideoFrameSource::Open(std::unique_ptr<MediaFile> file,
                                                         const VideoSourceOptions& options, std::string* error) {
  if (!file) {
    SetError(error, "no file");
    return nullptr;
  }
  const MediaInfo& info = file->Info();
  if (!info.HasVideo()) {
    SetError(error, "no video stream");
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->fmt = file->impl_->ctx;
  impl->stream = impl->fmt->streams[info.videoStream];
  impl->info = *info.Video();
  impl->file = std::move(file);
  for (unsigned i = 0; i < impl->fmt->nb_streams; ++i)
    if (impl->fmt->streams[i] != impl->stream) impl->fmt->streams[i]->discard = AVDISCARD_ALL;

  const AVCodecParameters* par = impl->stream->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) {
    SetError(error, "no decoder for " + impl->info.codec);
    return nullptr;
  }
  impl->dec = avcodec_alloc_context3(codec);
  impl->pkt = av_packet_alloc();
  impl->frame = av_frame_alloc();
  impl->decoded = av_frame_alloc();
  if (!impl->dec || !impl->pkt || !impl->frame || !impl->decoded) {
    SetError(error, "out of memory");
    return nullptr;
  }
  int r = avcodec_parameters_to_context(impl->dec, par);
  if (r < 0) {
    SetError(error, AvError(r));
    return nullptr;
  }
  impl->dec->pkt_timebase = impl->stream->time_base;
  impl->dec->thread_count = options.threads;
  impl->dec->max_pixels = static_cast<int64_t>(kMaxPictureSide) * kMaxPictureSide;
  r = avcodec_open2(impl->dec, codec, nullptr);
  if (r < 0) {
    SetError(error, AvError(r));
    return nullptr;
  }
  if (impl->dec->width <= 0 || impl->dec->height <= 0) {
    SetError(error, "no picture size");
    return nullptr;
  }
  const ShownPicture shown =
      ShownPictureOf({impl->dec->width, impl->dec->height, 0.0,
                      PixelAspectOf(*impl->stream, impl->dec->sample_aspect_ratio), DisplayMatrixOf(*impl->stream)});
  impl->upright = shown.upright;
  if (options.fitInside && options.width > 0 && options.height > 0) {
    const FittedSize fit = FitInside(shown.width, shown.height, options.width, options.height);
    impl->outWidth = fit.width;
    impl->outHeight = fit.height;
  } else {
    impl->outWidth = options.width > 0 ? options.width : shown.width;
    impl->outHeight = options.height > 0 ? options.height : shown.height;
  }

  // Times count from the start of the media, not of the stream's clock.
  if (impl->fmt->start_time != AV_NOPTS_VALUE)
    impl->mediaStart = av_rescale_q(impl->fmt->start_time, AV_TIME_BASE_Q, impl->stream->time_base);
  else if (impl->stream->start_time != AV_NOPTS_VALUE)
    impl->mediaStart = impl->stream->start_time;
  if (impl->info.frameRate > 0) impl->frameStep = 1.0 / impl->info.frameRate;
  return std::unique_ptr<VideoFrameSource>(new VideoFrameSource(std::move(impl)));
}

MediaFile& VideoFrameSource::File() { return *impl_->file; }
const StreamInfo& VideoFrameSource::Stream() const { return impl_->info; }
int VideoFrameSource::Width() const { return impl_->outWidth; }
int VideoFrameSource::Height() const { return impl_->outHeight; }
bool VideoFrameSource::HasFrame() const { return impl_->hasFrame; }
double VideoFrameSource::FrameTime() const { return impl_->hasFrame ? impl_->frameTime : -1.0; }

bool VideoFrameSource::NextFrame() { return impl_->DecodeOne(); }

namespace {

bool SeekFrame(VideoFrameSource::Impl& s, double seconds) {
  double from = seconds;
  double backOff = 1.0;
  bool fromFirstByte = false;
  for (;;) {
    int r;
    if (fromFirstByte) {
      r = av_seek_frame(s.fmt, -1, 0, AVSEEK_FLAG_BYTE);
    } else {
      int64_t ts = s.mediaStart + static_cast<int64_t>(std::llround(from / av_q2d(s.stream->time_base)));
      r = av_seek_frame(s.fmt, s.stream->index, ts, AVSEEK_FLAG_BACKWARD);
    }
    if (r < 0) {
      // Nothing at or before the start (the video's first key frame comes
      // after the audio's, as in most FLV files): read from the first byte.
      if (from <= 0 && !fromFirstByte && !(s.fmt->iformat->flags & AVFMT_NO_BYTE_SEEK) && s.fmt->pb &&
          (s.fmt->pb->seekable & AVIO_SEEKABLE_NORMAL)) {
        fromFirstByte = true;
        continue;
      }
      if (from != seconds || fromFirstByte) return false;
      // Unseekable input: only forward from where we are.
      if (s.readAny && !(s.hasFrame && s.frameTime <= seconds)) return false;
      if (s.hasFrame && s.frameTime + kTimeSlack >= seconds) return true;
      return s.DecodeUntil(seconds);
    }
    s.Restart();
    bool got = s.DecodeOne();
    // Some demuxers (MPEG-TS) land past the key frame before the target,
    // so the decoder skips ahead: start again further back, in the end
    // from the first byte.
    bool overshot = !got || s.frameTime > seconds + kTimeSlack;
    if (overshot && !fromFirstByte && !s.Interrupted()) {
      if (from > 0) {
        from = std::max(0.0, seconds - backOff);
        backOff *= 2;
        continue;
      }
      if (!(s.fmt->iformat->flags & AVFMT_NO_BYTE_SEEK) && s.frameTime > kTimeSlack) {
        fromFirstByte = true;
        continue;
      }
    }
    if (!got) return false;
    if (s.frameTime + kTimeSlack >= seconds) return true;
    return s.DecodeUntil(seconds);
  }
}

}  // namespace

bool VideoFrameSource::Seek(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  impl_->skipBefore = seconds;
  bool reached = SeekFrame(*impl_, seconds);
  impl_->skipBefore = -1.0;
  impl_->dec->skip_frame = AVDISCARD_DEFAULT;
  return reached;
}

void TurnPixels(const uint8_t* src, int srcStride, int srcW, int srcH, int bytesPerPixel, const UprightTurn& turn,
                uint8_t* dst, int dstStride, int threads) {
  if (turn.clockwise != 0.0) {
    const AngleTurn angle(src, srcStride, srcW, srcH, turn.clockwise);
    if (bytesPerPixel == 4)
      TurnByAngle<4>(angle, dst, dstStride, threads);
    else
      TurnByAngle<3>(angle, dst, dstStride, threads);
    return;
  }
  const int w = turn.swapsSides ? srcH : srcW;
  const int h = turn.swapsSides ? srcW : srcH;
  const ptrdiff_t stride = srcStride, step = bytesPerPixel;
  // The source pixel shown at (x, y): mirrored in the shown picture, then
  // read across a transpose.
  auto at = [&](int x, int y) {
    const ptrdiff_t u = turn.mirrorX ? w - 1 - x : x, v = turn.mirrorY ? h - 1 - y : y;
    return turn.swapsSides ? src + u * stride + v * step : src + v * stride + u * step;
  };
  // One shown pixel to the right is one source row or pixel on.
  const ptrdiff_t along = (turn.swapsSides ? stride : step) * (turn.mirrorX ? -1 : 1);
  // Pixels are RGB24 or BGRA (BytesPerPixel).
  if (bytesPerPixel == 4)
    MovePixels<4>(w, h, at, along, dst, dstStride);
  else
    MovePixels<3>(w, h, at, along, dst, dstStride);
}

PictureConverter::~PictureConverter() {
  sws_freeContext(sws_);
  av_frame_free(&scratch_);
}

bool PictureConverter::Convert(const AVFrame& src, int width, int height, PixelFormat format, uint8_t* dst,
                               int dstStride, std::string* error, const UprightTurn* upright) {
  static const UprightTurn kAsStored;
  const UprightTurn& turn = upright ? *upright : kAsStored;
  auto from = static_cast<AVPixelFormat>(src.format);
  if (src.width <= 0 || src.height <= 0 || from < 0 || !sws_isSupportedInput(from)) {
    SetError(error, "unsupported picture format");
    return false;
  }
  // Scaled as stored, then turned: a turn that swaps the sides scales to
  // the swapped size.
  const int scaledW = turn.swapsSides ? height : width;
  const int scaledH = turn.swapsSides ? width : height;
  AVPixelFormat to = format == PixelFormat::BGRA ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGB24;
  sws_ = sws_getCachedContext(sws_, src.width, src.height, from, scaledW, scaledH, to, SWS_BILINEAR, nullptr, nullptr,
                              nullptr);
  if (!sws_) {
    SetError(error, "unsupported picture format");
    return false;
  }
  // swscale writes whole blocks, past the end of a line that is not a
  // multiple of them: it writes into a picture laid out as FFmpeg lays them
  // (aligned lines, padded end), and only the picture is copied out.
  if (!scratch_ || scratch_->width != scaledW || scratch_->height != scaledH || scratch_->format != to) {
    av_frame_free(&scratch_);
    scratch_ = av_frame_alloc();
    if (!scratch_) {
      SetError(error, "out of memory");
      return false;
    }
    scratch_->width = scaledW;
    scratch_->height = scaledH;
    scratch_->format = to;
    if (av_frame_get_buffer(scratch_, 0) < 0) {
      av_frame_free(&scratch_);
      SetError(error, "out of memory");
      return false;
    }
  }
  int rows = sws_scale(sws_, src.data, src.linesize, 0, src.height, scratch_->data, scratch_->linesize);
  if (rows != scaledH) {
    SetError(error, "picture conversion failed");
    return false;
  }
  const int bytesPerPixel = BytesPerPixel(format);
  if (turn.swapsSides || turn.mirrorX || turn.mirrorY || turn.clockwise != 0.0)
    TurnPixels(scratch_->data[0], scratch_->linesize[0], scaledW, scaledH, bytesPerPixel, turn, dst, dstStride);
  else
    av_image_copy_plane(dst, dstStride, scratch_->data[0], scratch_->linesize[0], width * bytesPerPixel, height);
  return true;
}

bool VideoFrameSource::GetFrame(PixelFormat format, VideoFrame& out, std::string* error) {
  Impl& s = *impl_;
  if (!s.hasFrame) {
    SetError(error, "no frame");
    return false;
  }
  out.width = s.outWidth;
  out.height = s.outHeight;
  out.stride = s.outWidth * BytesPerPixel(format);
  out.format = format;
  out.time = s.frameTime;
  out.pixels.resize(static_cast<size_t>(out.stride) * out.height);
  return s.converter.Convert(*s.frame, out.width, out.height, format, out.pixels.data(), out.stride, error, &s.upright);
}

bool VideoFrameSource::Snapshot(const std::filesystem::path& image, const SnapshotOptions& options,
                                std::string* error) {
  VideoFrame rgb;
  if (!GetFrame(PixelFormat::RGB24, rgb, error)) return false;
  return WriteJpeg(rgb, image, options, error);
}

}  // namespace media
