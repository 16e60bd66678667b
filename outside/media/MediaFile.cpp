#include "outside/media/MediaImpl.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <mutex>

namespace media {

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int64_t ToNs(Clock::time_point when) {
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

}  // namespace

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
  if (ctx) avformat_close_input(&ctx);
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
  if (options.openTimeout.count() > 0) impl->deadlineNs = ToNs(Clock::now() + options.openTimeout);

  impl->ctx = avformat_alloc_context();
  if (!impl->ctx) {
    SetError(error, "out of memory");
    return nullptr;
  }
  impl->ctx->interrupt_callback.callback = &InterruptCallback;
  impl->ctx->interrupt_callback.opaque = impl.get();

  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", options.protocols.c_str(), 0);
  if (options.protocols == "file") av_dict_set(&opts, "format_whitelist", kLocalDemuxers, 0);
  if (!options.httpHeaders.empty()) av_dict_set(&opts, "headers", options.httpHeaders.c_str(), 0);
  int r = avformat_open_input(&impl->ctx, address.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (r < 0) {
    // avformat_open_input frees the context on failure.
    impl->ctx = nullptr;
    SetError(error, impl->Interrupted() ? "interrupted" : AvError(r));
    return nullptr;
  }
  r = avformat_find_stream_info(impl->ctx, nullptr);
  if (r < 0 || impl->Interrupted()) {
    SetError(error, impl->Interrupted() ? "interrupted" : AvError(r));
    return nullptr;
  }
  impl->info = Describe(impl->ctx);
  if (impl->info.streams.empty()) {
    SetError(error, "no streams");
    return nullptr;
  }
  impl->deadlineNs = INT64_MAX;
  return std::unique_ptr<MediaFile>(new MediaFile(std::move(impl)));
}

}  // namespace media
