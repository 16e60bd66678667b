/*
 * Opens media files and addresses through FFmpeg and reports the streams they hold, with an abort
 * flag and a deadline that can break off a slow call. MediaFile::Open builds an Impl, wires the
 * interrupt callback, opens the container, probes it, and has Describe turn the result into a
 * MediaInfo. When the allowed protocol is exactly "file", the bytes come through a descriptor that
 * OpenRegularFile has checked, read by ReadLocal and SeekLocal. FFmpeg holds raw pointers to the
 * Impl, so it must stay at one address while its context lives.
 */
#include "outside/media/MediaImpl.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace media {

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int64_t ToNs(Clock::time_point when) {
  // The maximum time point stands for no deadline. Mapping it by hand gives exactly INT64_MAX, the
  // value Interrupted tests for, whatever tick the clock uses.
  if (when == Clock::time_point::max()) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

int InterruptCallback(void* opaque) { return static_cast<const MediaFile::Impl*>(opaque)->Interrupted() ? 1 : 0; }

void QuietLibraryLog() {
  static std::once_flag once;
  // Damaged input is expected here; FFmpeg's own chatter goes nowhere useful.
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

double Seconds(int64_t value, AVRational base) {
  // Unknown times become -1.0, which callers can tell from a real zero. With a base of 1/90000, a
  // value of 180000 gives 2.0 seconds.
  if (value == AV_NOPTS_VALUE || base.den == 0) return -1.0;
  return static_cast<double>(value) * av_q2d(base);
}

StreamKind KindOf(AVMediaType type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO:
      return StreamKind::Video;
    case AVMEDIA_TYPE_AUDIO:
      return StreamKind::Audio;
    case AVMEDIA_TYPE_SUBTITLE:
      return StreamKind::Subtitle;
    case AVMEDIA_TYPE_DATA:
      return StreamKind::Data;
    default:
      return StreamKind::Other;
  }
}

// Fills one StreamInfo for each AVStream, in order, so info.streams[i] describes ctx->streams[i];
// StreamSource::Stream relies on that. It also changes ctx, since attached pictures are set to be
// discarded.
MediaInfo Describe(AVFormatContext* ctx) {
  MediaInfo info;
  info.format = ctx->iformat ? ctx->iformat->name : "";
  if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0)
    info.duration = static_cast<double>(ctx->duration) / AV_TIME_BASE;
  info.bitRate = ctx->bit_rate;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* st = ctx->streams[i];
    const AVCodecParameters* par = st->codecpar;
    StreamInfo s;
    s.index = static_cast<int>(i);
    s.kind = KindOf(par->codec_type);
    if (par->codec_id != AV_CODEC_ID_NONE) s.codec = avcodec_get_name(par->codec_id);
    s.codecTag = par->codec_tag;
    s.duration = st->duration > 0 ? Seconds(st->duration, st->time_base) : -1.0;
    s.bitRate = par->bit_rate;
    if (s.kind == StreamKind::Video) {
      s.width = par->width;
      s.height = par->height;
      AVRational rate = av_guess_frame_rate(ctx, const_cast<AVStream*>(st), nullptr);
      if (rate.num > 0 && rate.den > 0) s.frameRate = av_q2d(rate);
    } else if (s.kind == StreamKind::Audio) {
      s.sampleRate = par->sample_rate;
      s.channels = par->ch_layout.nb_channels;
    }
    info.streams.push_back(std::move(s));
  }
  // A cover picture inside an audio file is not its video.
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    if (ctx->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) ctx->streams[i]->discard = AVDISCARD_ALL;
  int v = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  // The search may still settle on a cover picture, so the disposition is tested again. A negative
  // result means no such stream.
  if (v >= 0 && !(ctx->streams[v]->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
      ctx->streams[v]->codecpar->codec_id != AV_CODEC_ID_NONE)
    info.videoStream = v;
  int a = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (a >= 0 && ctx->streams[a]->codecpar->codec_id != AV_CODEC_ID_NONE) info.audioStream = a;
  return info;
}

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Demuxers of real media containers. A local file is never read as a
// playlist (hls, concat, ...), which could make it pull in other files.
constexpr char kLocalDemuxers[] =
    "flv,live_flv,mov,matroska,avi,asf,mpeg,mpegts,mpegvideo,mp3,aac,ac3,wav,ogg,swf,h264,hevc,h263,m4v,"
    "rm,flac,amr,ivf,nut,dv,mxf,mjpeg";

constexpr int kLocalIoBuffer = 64 * 1024;

int ReadLocal(void* opaque, uint8_t* buf, int size) {
  const int fd = static_cast<MediaFile::Impl*>(opaque)->fd.get();
  ssize_t n;
  do n = ::read(fd, buf, static_cast<size_t>(size));
  while (n < 0 && errno == EINTR);
  if (n < 0) return AVERROR(errno);
  // FFmpeg wants AVERROR_EOF at the end of the data, not a count of zero.
  return n == 0 ? AVERROR_EOF : static_cast<int>(n);
}

int64_t SeekLocal(void* opaque, int64_t offset, int whence) {
  const int fd = static_cast<MediaFile::Impl*>(opaque)->fd.get();
  // AVSEEK_SIZE asks for the length and must leave the position alone, hence fstat. AVSEEK_FORCE
  // is a hint that lseek does not know, so its bit is masked off below.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  const off_t r = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(errno) : static_cast<int64_t>(r);
}

// The path of a "file" address as LocalAddress makes it.
std::string LocalPathOf(const std::string& address) {
  return address.rfind("file:", 0) == 0 ? address.substr(5) : address;
}

// Gives `impl` an I/O context over the guarded descriptor of `path`.
bool AttachLocalFile(MediaFile::Impl& impl, const std::string& path, std::string* error) {
  impl.fd.reset(OpenRegularFile(path, error));
  if (!impl.fd) return false;
  // The buffer belongs to this function until avio_alloc_context succeeds; after that it hangs on
  // the I/O context and ~Impl frees it.
  auto* buffer = static_cast<unsigned char*>(av_malloc(kLocalIoBuffer));
  if (buffer) impl.io = avio_alloc_context(buffer, kLocalIoBuffer, 0, &impl, &ReadLocal, nullptr, &SeekLocal);
  if (!impl.io) {
    av_free(buffer);
    SetError(error, "out of memory");
    return false;
  }
  impl.ctx->pb = impl.io;
  // CUSTOM_IO tells FFmpeg that pb is not its own, so closing the input leaves the I/O context for
  // ~Impl to free.
  impl.ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  return true;
}

}  // namespace

std::string PictureSizeError(int width, int height) {
  if (width <= kMaxPictureSide && height <= kMaxPictureSide) return {};
  return "the picture size " + std::to_string(width) + "x" + std::to_string(height) + " is larger than " +
         std::to_string(kMaxPictureSide) + " pixels a side";
}

int OpenRegularFile(const std::filesystem::path& file, std::string* error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is then checked on the descriptor, so the
  // file checked is the file read even if the name is replaced meanwhile. The caller owns the
  // descriptor returned.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    SetError(error, std::strerror(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    SetError(error, "not a regular file");
    return -1;
  }
  return fd;
}

std::string AvError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

AbortFlag MakeAbortFlag() { return std::make_shared<std::atomic<bool>>(false); }

std::string LocalAddress(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(file, ec);
  // The prefix keeps a ':' in the name from reading as a protocol.
  return "file:" + (ec ? file : full).string();
}

std::unique_ptr<MediaFile> OpenLocal(const std::filesystem::path& file, std::string* error, AbortFlag abort) {
  OpenOptions options;
  options.abort = std::move(abort);
  return MediaFile::Open(LocalAddress(file), options, error);
}

MediaFile::Impl::~Impl() {
  // The context goes first, because closing it may still use pb. The buffer is freed through
  // io->buffer and not through a saved pointer, since FFmpeg may have replaced it.
  if (ctx) avformat_close_input(&ctx);
  if (io) {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
}

bool MediaFile::Impl::Interrupted() const {
  if (abort && abort->load(std::memory_order_relaxed)) return true;
  int64_t deadline = deadlineNs.load(std::memory_order_relaxed);
  return deadline != INT64_MAX && NowNs() >= deadline;
}

MediaFile::MediaFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaFile::~MediaFile() = default;

const MediaInfo& MediaFile::Info() const { return impl_->info; }
const std::string& MediaFile::Address() const { return impl_->address; }
void MediaFile::SetDeadline(Clock::time_point when) { impl_->deadlineNs = ToNs(when); }
bool MediaFile::Interrupted() const { return impl_->Interrupted(); }

std::unique_ptr<MediaFile> MediaFile::Open(const std::string& address, const OpenOptions& options, std::string* error) {
  QuietLibraryLog();
  if (address.empty()) {
    SetError(error, "no address");
    return nullptr;
  }
  if (options.protocols.empty()) {
    // FFmpeg reads an empty whitelist as "anything goes".
    SetError(error, "no protocol allowed");
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->address = address;
  impl->abort = options.abort;
  // One deadline covers both opening and probing; a timeout of zero or less leaves it unset.
  if (options.openTimeout.count() > 0) impl->deadlineNs = ToNs(Clock::now() + options.openTimeout);

  impl->ctx = avformat_alloc_context();
  if (!impl->ctx) {
    SetError(error, "out of memory");
    return nullptr;
  }
  impl->ctx->interrupt_callback.callback = &InterruptCallback;
  impl->ctx->interrupt_callback.opaque = impl.get();

  // Only the exact list "file" takes the guarded descriptor; a longer list that contains it goes
  // through FFmpeg's own I/O.
  const bool local = options.protocols == "file";
  if (local && !AttachLocalFile(*impl, LocalPathOf(address), error)) {
    // The context was never opened, so it is freed directly, and the null keeps ~Impl from closing
    // it again.
    avformat_free_context(impl->ctx);
    impl->ctx = nullptr;
    return nullptr;
  }
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", options.protocols.c_str(), 0);
  if (local) av_dict_set(&opts, "format_whitelist", kLocalDemuxers, 0);
  if (!options.httpHeaders.empty()) av_dict_set(&opts, "headers", options.httpHeaders.c_str(), 0);
  int r = avformat_open_input(&impl->ctx, address.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (r < 0) {
    // avformat_open_input frees the context on failure.
    impl->ctx = nullptr;
    SetError(error, impl->Interrupted() ? "interrupted" : AvError(r));
    return nullptr;
  }
  // Probing decodes a picture or two: none of a size that is refused anyway.
  std::vector<AVDictionary*> streamOpts(impl->ctx->nb_streams, nullptr);
  for (AVDictionary*& d : streamOpts)
    av_dict_set_int(&d, "max_pixels", static_cast<int64_t>(kMaxPictureSide) * kMaxPictureSide, 0);
  r = avformat_find_stream_info(impl->ctx, streamOpts.empty() ? nullptr : streamOpts.data());
  for (AVDictionary*& d : streamOpts) av_dict_free(&d);
  // Probing can return success with partial results after an interrupt, so the interrupt is tested
  // as well as r.
  if (r < 0 || impl->Interrupted()) {
    SetError(error, impl->Interrupted() ? "interrupted" : AvError(r));
    return nullptr;
  }
  impl->info = Describe(impl->ctx);
  if (impl->info.streams.empty()) {
    SetError(error, "no streams");
    return nullptr;
  }
  // max_pixels bounds the area alone. A picture twice the limit wide and half the limit high
  // passes it, so each side is checked here too.
  if (const StreamInfo* v = impl->info.Video()) {
    std::string tooLarge = PictureSizeError(v->width, v->height);
    if (!tooLarge.empty()) {
      SetError(error, tooLarge);
      return nullptr;
    }
  }
  // The open timeout ends here; later reads run without a deadline until SetDeadline sets one,
  // while the abort flag stays in force.
  impl->deadlineNs = INT64_MAX;
  return std::unique_ptr<MediaFile>(new MediaFile(std::move(impl)));
}

}  // namespace media
