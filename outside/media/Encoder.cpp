// The encoder: one thread per run reads the sources in time order, decodes,
// filters (libavfilter), encodes or copies, and muxes into an unnamed file in
// the output folder that is flushed and linked into place at the end. What
// the video side becomes (size, rate, pixel format, filters) is VideoPlan's.
#include "outside/media/Convert.h"
#include "outside/media/ConvertImpl.h"
#include "outside/media/EncoderFormats.h"
#include "outside/media/VideoPlan.h"
#include "platform/Fd.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <sys/stat.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace media {

namespace {

const FourCC kCopy = StringToFourCC("COPY");

constexpr int kOutputBuffer = 256 * 1024;

// Progress events at most this often.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

int Nearest(const int* list, int want) {
  if (!list || !*list) return want;
  int best = list[0];
  for (const int* p = list; *p; ++p)
    if (std::abs(*p - want) < std::abs(best - want)) best = *p;
  return best;
}

struct Lane {
  std::shared_ptr<StreamSource> source;
  AVFormatContext* in = nullptr;
  AVStream* inSt = nullptr;
  AVCodecContext* dec = nullptr;
  AVFilterGraph* graph = nullptr;
  AVFilterContext* bufSrc = nullptr;
  AVFilterContext* sink = nullptr;
  AVCodecContext* enc = nullptr;
  AVStream* outSt = nullptr;
  int64_t startTs = 0;    // subtracted so the output starts at 0
  double nextTime = 0.0;  // seconds: where the next read will be
  // Video: the picture the graph was built for, and how to build it again
  // for another (an FFmpeg result code).
  int graphWidth = 0;
  int graphHeight = 0;
  int graphFormat = -1;
  std::function<int(Lane&, const AVFrame&)> rebuild;
  // Where the last frame given to the graph ends (input time base, from the
  // output's start); the end of the input is closed there.
  int64_t inputEnd = AV_NOPTS_VALUE;
  // The last time given to the encoder (its time base): a rebuilt graph may
  // start on the slot the old one ended with.
  int64_t lastOutPts = AV_NOPTS_VALUE;
  int64_t lastMuxDts = AV_NOPTS_VALUE;  // the output stream's time base
  bool demuxDone = false;
  bool done = false;
  int64_t frames = 0;
  // Audio: the sound the graph was built for; sound of another rate, layout
  // or sample format gets a graph of its own with the same output. What the
  // graphs give goes through `chunks`, kept for the whole run, which cuts it
  // into the encoder's frame size, so no short frame reaches the encoder at
  // a change.
  SoundShape audioShape;
  std::string audioChain;
  AVFilterGraph* chunks = nullptr;
  AVFilterContext* chunkSrc = nullptr;
  AVFilterContext* chunkSink = nullptr;
  int64_t chunkEnd = AV_NOPTS_VALUE;    // where the sound given to the chunks ends (their time base)
  int64_t lastOutEnd = AV_NOPTS_VALUE;  // where the sound given to the encoder ends (its time base)

  bool copy() const { return enc == nullptr; }
  ~Lane() {
    avfilter_graph_free(&graph);
    avfilter_graph_free(&chunks);
    avcodec_free_context(&enc);
  }
};

}  // namespace

struct Encoder::Impl {
  std::shared_ptr<VideoStreamSource> video;
  std::shared_ptr<AudioFrameSource> audio;
  std::filesystem::path output;
  std::filesystem::path temp;  // an unnamed file's /proc/self/fd name, or the named fallback's
  platform::UniqueFd outFd;
  bool unnamed = false;
  TEncodeParam param = MakeZeroed<TEncodeParam>();
  std::atomic<EncoderState> state{EncoderState::Created};
  std::string error;
  mutable std::mutex errorMu;

  // Run state.
  AVFormatContext* out = nullptr;
  std::vector<std::unique_ptr<Lane>> lanes;
  EncoderCallback callback;
  double start = 0.0;
  double length = 0.0;
  std::thread thread;
  std::atomic<bool> abort{false};
  std::mutex pauseMu;
  std::condition_variable pauseCv;
  bool paused = false;
  bool parked = false;    // the worker waits in a pause
  bool stepping = false;  // the worker is inside its loop
  bool preview = false;
  int lastPercentCode = -1;
  Clock::time_point lastProgress{};
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  AVFrame* filtered = nullptr;

  void SetError(std::string text) {
    std::lock_guard lk(errorMu);
    error = std::move(text);
  }

  bool Prepare();
  bool CreateOutputFile();
  bool PlaceOutput();
  static int WriteOutput(void* opaque, uint8_t* data, int size);
  static int64_t SeekOutput(void* opaque, int64_t offset, int whence);
  // The FFmpeg encoder for `code`; null (and the error set) when there is none.
  const AVCodec* FindEncoder(FourCC code, const char* kind);
  bool AddVideoLane();
  bool AddAudioLane();
  bool AddCopyLane(const std::shared_ptr<StreamSource>& src);
  bool OpenEncoder(Lane& lane, const AVCodec* codec);
  void Run();
  bool Step(Lane& reader);
  // The lane reading stream `streamIndex` of `in`; null when none does.
  Lane* LaneOf(AVFormatContext* in, int streamIndex) const;
  bool Filter(Lane& lane, AVFrame* in);
  bool RebuildFilter(Lane& lane, const AVFrame& in);
  bool RebuildAudioFilter(Lane& lane, const AVFrame& in);
  bool MoveToChunks(Lane& lane, bool last);
  bool PullFiltered(Lane& lane, bool last);
  bool Encode(Lane& lane, AVFrame* in);
  bool Write(Lane& lane, AVPacket* p);
  void ReportProgress(bool force);
  void CloseOutput(bool keep);
  void FreeRun();
};

Encoder::Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Encoder> Encoder::Create(std::shared_ptr<VideoStreamSource> video,
                                         std::shared_ptr<AudioFrameSource> audio) {
  if (!video && !audio) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->video = std::move(video);
  impl->audio = std::move(audio);
  return std::unique_ptr<Encoder>(new Encoder(std::move(impl)));
}

Encoder::~Encoder() { Stop(); }

void Encoder::SetOutputFile(const std::filesystem::path& path) { impl_->output = path; }
void Encoder::SetEncodeParam(const TEncodeParam& param) { impl_->param = param; }
EncoderState Encoder::State() const { return impl_->state.load(); }
std::filesystem::path Encoder::TempFile() const { return impl_->temp; }
int Encoder::EnablePreview(bool on) {
  impl_->preview = on;
  return 1;
}

std::string Encoder::LastError() const {
  std::lock_guard lk(impl_->errorMu);
  return impl_->error;
}

int Encoder::Start(double start, double length, int /*option*/, EncoderCallback callback) {
  Impl& d = *impl_;
  const EncoderState s = d.state.load();
  if (s == EncoderState::Running || s == EncoderState::Paused) return -1;
  if (d.thread.joinable()) d.thread.join();
  d.FreeRun();
  d.start = std::max(start, 0.0);
  d.length = length;
  d.callback = std::move(callback);
  d.abort = false;
  d.paused = false;
  d.stepping = true;
  d.lastPercentCode = -1;
  if (!d.Prepare()) {
    d.CloseOutput(false);
    d.FreeRun();
    return -1;
  }
  d.state = EncoderState::Running;
  d.thread = std::thread([&d] { d.Run(); });
  return 0;
}

int Encoder::Pause() {
  Impl& d = *impl_;
  EncoderState expected = EncoderState::Running;
  if (!d.state.compare_exchange_strong(expected, EncoderState::Paused)) return 0;
  std::unique_lock lk(d.pauseMu);
  d.paused = true;
  // Answered once the worker holds still, so nothing more is written after a
  // pause is reported; one step is short, the bound covers a stalled one.
  d.pauseCv.wait_for(lk, std::chrono::seconds(2), [&d] { return d.parked || !d.stepping; });
  return 1;
}

int Encoder::Resume() {
  Impl& d = *impl_;
  EncoderState expected = EncoderState::Paused;
  if (!d.state.compare_exchange_strong(expected, EncoderState::Running)) return 0;
  {
    std::lock_guard lk(d.pauseMu);
    d.paused = false;
  }
  d.pauseCv.notify_all();
  return 1;
}

int Encoder::Stop() {
  Impl& d = *impl_;
  if (!d.thread.joinable()) return 0;
  d.abort = true;
  {
    std::lock_guard lk(d.pauseMu);
    d.paused = false;
  }
  d.pauseCv.notify_all();
  d.thread.join();
  const EncoderState s = d.state.load();
  if (s == EncoderState::Running || s == EncoderState::Paused) d.state = EncoderState::Idle;
  return 1;
}

// ---- Set-up ----------------------------------------------------------------

bool Encoder::Impl::Prepare() {
  if (output.empty()) {
    SetError("no output file");
    return false;
  }
  const bool copyAll = param.OutputFourCC == kCopy;
  // The source is read while the output is written: never the same file.
  for (const std::shared_ptr<StreamSource>& s :
       {std::static_pointer_cast<StreamSource>(video), std::static_pointer_cast<StreamSource>(audio)}) {
    std::error_code ec;
    if (s && (std::filesystem::equivalent(s->Path(), output, ec) ||
              std::filesystem::absolute(s->Path(), ec).lexically_normal() ==
                  std::filesystem::absolute(output, ec).lexically_normal())) {
      SetError("the output is the source file itself");
      return false;
    }
  }
  const AVOutputFormat* ofmt = nullptr;
  if (copyAll) {
    // The container comes from the final name, not the temporary one.
    ofmt = av_guess_format(nullptr, output.filename().string().c_str(), nullptr);
    if (!ofmt) {
      SetError("no FFmpeg muxer for the extension of " + output.filename().string());
      return false;
    }
  } else {
    const char* muxer = FFmpegMuxerFor(param.OutputFourCC);
    if (!muxer) {
      SetError("no FFmpeg muxer for output format \"" + FourCCToString(param.OutputFourCC) + "\"");
      return false;
    }
    ofmt = av_guess_format(muxer, nullptr, nullptr);
    if (!ofmt) {
      SetError(std::string("no FFmpeg muxer ") + muxer);
      return false;
    }
  }

  if (!CreateOutputFile()) return false;

  int r = avformat_alloc_output_context2(&out, ofmt, nullptr, temp.c_str());
  if (r < 0 || !out) {
    SetError("output set-up failed: " + AvError(r));
    return false;
  }
  const bool withVideo = video && param.NoVideo == 0 && (copyAll || param.VFourCC != 0);
  const bool withAudio = audio && param.NoAudio == 0 && param.AFourCC != 0 && !copyAll;
  if (copyAll) {
    if (video && !AddCopyLane(video)) return false;
    if (audio && !AddCopyLane(audio)) return false;
  } else {
    if (withVideo && !AddVideoLane()) return false;
    if (withAudio && !AddAudioLane()) return false;
  }
  if (lanes.empty()) {
    SetError("nothing to convert: no stream of the source fits the output format");
    return false;
  }
  // A demuxer reads only the streams some lane takes.
  for (const auto& l : lanes)
    for (unsigned i = 0; i < l->in->nb_streams; ++i)
      l->in->streams[i]->discard = LaneOf(l->in, static_cast<int>(i)) ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kOutputBuffer));
  if (buffer) out->pb = avio_alloc_context(buffer, kOutputBuffer, 1, this, nullptr, &WriteOutput, &SeekOutput);
  if (!out->pb) {
    av_free(buffer);
    SetError("out of memory");
    return false;
  }
  r = avformat_write_header(out, nullptr);
  if (r < 0) {
    std::string codecs;
    for (const auto& lane : lanes)
      codecs += (codecs.empty() ? "" : ", ") + std::string(avcodec_get_name(lane->outSt->codecpar->codec_id));
    SetError(std::string("the ") + ofmt->name + " muxer refused the streams (" + codecs + "): " + AvError(r));
    return false;
  }
  pkt = av_packet_alloc();
  frame = av_frame_alloc();
  filtered = av_frame_alloc();
  if (!pkt || !frame || !filtered) {
    SetError("out of memory");
    return false;
  }
  return true;
}

// The output is written into an unnamed file in its folder, so a killed run
// leaves nothing and a long name needs no room for a temporary one. Where the
// file system has no unnamed files, a hidden named one is used.
bool Encoder::Impl::CreateOutputFile() {
  const std::filesystem::path folder = output.has_parent_path() ? output.parent_path() : ".";
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, platform::NewFileMode());
  if (fd >= 0) {
    outFd.reset(fd);
    unnamed = true;
    temp = "/proc/self/fd/" + std::to_string(fd);
    return true;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS) {
    SetError("cannot create a file in " + folder.string() + ": " + std::strerror(errno));
    return false;
  }
  std::string tmpl = (folder / ".tessaly-XXXXXX").string();
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    SetError("cannot create a file in " + folder.string() + ": " + std::strerror(errno));
    return false;
  }
  ::fchmod(fd, platform::NewFileMode());  // mkstemp's 0600 would reach the finished file
  outFd.reset(fd);
  unnamed = false;
  temp = tmpl;
  return true;
}

int Encoder::Impl::WriteOutput(void* opaque, uint8_t* data, int size) {
  const int fd = static_cast<Impl*>(opaque)->outFd.get();
  int done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
    done += static_cast<int>(n);
  }
  return done;
}

int64_t Encoder::Impl::SeekOutput(void* opaque, int64_t offset, int whence) {
  const int fd = static_cast<Impl*>(opaque)->outFd.get();
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  const off_t r = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(errno) : static_cast<int64_t>(r);
}

// The finished output, flushed to disk, gets its name.
bool Encoder::Impl::PlaceOutput() {
  if (::fdatasync(outFd.get()) != 0) {
    SetError("flushing the output failed: " + std::string(std::strerror(errno)));
    return false;
  }
  const std::filesystem::path folder = output.has_parent_path() ? output.parent_path() : ".";
  const bool placed = unnamed ? platform::LinkUnnamedFile(outFd.get(), folder.string(), output.string(), ".tessaly-")
                              : ::rename(temp.c_str(), output.c_str()) == 0;
  if (!placed) {
    SetError("cannot put the output in place as " + output.string() + ": " + std::strerror(errno));
    return false;
  }
  temp.clear();
  return true;
}

bool Encoder::Impl::AddCopyLane(const std::shared_ptr<StreamSource>& src) {
  auto lane = std::make_unique<Lane>();
  lane->source = src;
  lane->in = src->impl().fmt;
  lane->inSt = src->impl().stream;
  lane->startTs = lane->in->start_time == AV_NOPTS_VALUE
                      ? 0
                      : av_rescale_q(lane->in->start_time, AV_TIME_BASE_Q, lane->inSt->time_base);
  lane->outSt = avformat_new_stream(out, nullptr);
  if (!lane->outSt || avcodec_parameters_copy(lane->outSt->codecpar, lane->inSt->codecpar) < 0) {
    SetError("out of memory");
    return false;
  }
  unsigned tag = 0;
  // Keep the source's tag only where the container knows it for this codec.
  if (!out->oformat->codec_tag ||
      av_codec_get_id(out->oformat->codec_tag, lane->inSt->codecpar->codec_tag) == lane->inSt->codecpar->codec_id ||
      !av_codec_get_tag2(out->oformat->codec_tag, lane->inSt->codecpar->codec_id, &tag))
    lane->outSt->codecpar->codec_tag = lane->inSt->codecpar->codec_tag;
  else
    lane->outSt->codecpar->codec_tag = 0;
  // Whether the container can hold the codec is the muxer's own decision at
  // the header write (Matroska takes codecs outside its native list through
  // their bitmap tag, as the ffmpeg command line does); a refusal is reported there.
  lane->outSt->time_base = lane->inSt->time_base;
  lane->outSt->avg_frame_rate = lane->inSt->avg_frame_rate;
  lane->outSt->r_frame_rate = lane->inSt->r_frame_rate;
  lane->outSt->sample_aspect_ratio = lane->inSt->sample_aspect_ratio;
  // A copied picture is still stored as it was: it keeps how it is turned.
  size_t matrixSize = 0;
  if (const uint8_t* matrix = av_stream_get_side_data(lane->inSt, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize)) {
    uint8_t* kept = av_stream_new_side_data(lane->outSt, AV_PKT_DATA_DISPLAYMATRIX, matrixSize);
    if (!kept) {
      SetError("out of memory");
      return false;
    }
    std::memcpy(kept, matrix, matrixSize);
  }
  lanes.push_back(std::move(lane));
  return true;
}

bool Encoder::Impl::OpenEncoder(Lane& lane, const AVCodec* codec) {
  if (out->oformat->flags & AVFMT_GLOBALHEADER) lane.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  lane.enc->thread_count = 0;
  int r = avcodec_open2(lane.enc, codec, nullptr);
  if (r < 0) {
    SetError(std::string("FFmpeg encoder ") + codec->name + " cannot open: " + AvError(r));
    return false;
  }
  lane.outSt = avformat_new_stream(out, nullptr);
  if (!lane.outSt || avcodec_parameters_from_context(lane.outSt->codecpar, lane.enc) < 0) {
    SetError("out of memory");
    return false;
  }
  lane.outSt->time_base = lane.enc->time_base;
  return true;
}

const AVCodec* Encoder::Impl::FindEncoder(FourCC code, const char* kind) {
  const char* encName = FFmpegEncoderFor(code);
  const AVCodec* codec = encName ? avcodec_find_encoder_by_name(encName) : nullptr;
  if (!codec) {
    SetError(std::string("no FFmpeg encoder for ") + kind + " codec \"" + FourCCToString(code) + "\"" +
             (encName ? std::string(" (") + encName + ")" : std::string()));
  }
  return codec;
}

namespace {

// Joins `chain` between a source filter (`source`, fed with `args`) and a
// sink (`sink`) in the lane's graph, and configures it; an FFmpeg result code.
int BuildFilterGraph(Lane& lane, const char* source, const char* sink, const std::string& args,
                     const std::string& chain) {
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  int r =
      avfilter_graph_create_filter(&lane.bufSrc, avfilter_get_by_name(source), "in", args.c_str(), nullptr, lane.graph);
  if (r >= 0)
    r = avfilter_graph_create_filter(&lane.sink, avfilter_get_by_name(sink), "out", nullptr, nullptr, lane.graph);
  if (r >= 0 && !(outputs && inputs)) r = AVERROR(ENOMEM);
  if (r >= 0) {
    outputs->name = av_strdup("in");
    outputs->filter_ctx = lane.bufSrc;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = lane.sink;
    r = avfilter_graph_parse_ptr(lane.graph, chain.c_str(), &inputs, &outputs, nullptr);
  }
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (r >= 0) r = avfilter_graph_config(lane.graph, nullptr);
  return r;
}

// A lane reading `source`, its times starting at the source's start.
template <typename Source>
std::unique_ptr<Lane> NewLane(const std::shared_ptr<Source>& source) {
  auto lane = std::make_unique<Lane>();
  lane->source = source;
  lane->in = source->impl().fmt;
  lane->inSt = source->impl().stream;
  lane->dec = source->impl().dec;
  lane->startTs = lane->in->start_time == AV_NOPTS_VALUE
                      ? 0
                      : av_rescale_q(lane->in->start_time, AV_TIME_BASE_Q, lane->inSt->time_base);
  return lane;
}

}  // namespace

namespace {

// (Re)builds a video lane's graph for pictures of width x height in `format`.
int BuildVideoGraph(Lane& lane, const std::string& chain, int width, int height, int format, AVRational sar) {
  avfilter_graph_free(&lane.graph);
  lane.graph = avfilter_graph_alloc();
  if (!lane.graph) return AVERROR(ENOMEM);
  // Threads as the ffmpeg command line leaves them (auto): scaling and the
  // other slice-threaded filters use every core, as the codecs do.
  lane.graph->nb_threads = 0;
  if (!sar.num || !sar.den) sar = AVRational{1, 1};
  const std::string args = "video_size=" + std::to_string(width) + "x" + std::to_string(height) +
                           ":pix_fmt=" + std::to_string(format) + ":time_base=" + RatioText(lane.inSt->time_base) +
                           ":pixel_aspect=" + RatioText(sar);
  const int r = BuildFilterGraph(lane, "buffer", "buffersink", args, chain);
  if (r >= 0) {
    lane.graphWidth = width;
    lane.graphHeight = height;
    lane.graphFormat = format;
  }
  return r;
}

}  // namespace

bool Encoder::Impl::AddVideoLane() {
  const AVCodec* codec = FindEncoder(param.VFourCC, "video");
  if (!codec) return false;
  auto lane = NewLane(video);
  const VideoProcessing& vp = video->processing;
  const AVRational sar = PixelAspectOf(*lane->inSt, lane->dec->sample_aspect_ratio);
  const VideoPlan plan = PlanVideo(
      {lane->dec->width, lane->dec->height, SourceFrameRate(video->Info()), sar, DisplayMatrixOf(*lane->inSt)}, vp,
      param, CodecFactsOf(*codec));
  if (!plan.error.empty()) {
    SetError(plan.error);
    return false;
  }
  const int r = BuildVideoGraph(*lane, plan.filters, lane->dec->width, lane->dec->height, lane->dec->pix_fmt, sar);
  if (r < 0) {
    SetError("video filter set-up failed (" + plan.filters + "): " + AvError(r));
    return false;
  }
  // A picture of another size or layout later in the file gets a graph of its
  // own with the same output; pushing it into this one would write past its buffers.
  lane->rebuild = [vp, p = param, plan](Lane& l, const AVFrame& f) {
    const AVRational frameSar = PixelAspectOf(*l.inSt, f.sample_aspect_ratio);
    const std::string c = VideoFilterChain(vp, p, f.width, f.height, frameSar, plan);
    if (c.empty()) return AVERROR(EINVAL);
    return BuildVideoGraph(l, c, f.width, f.height, f.format, frameSar);
  };

  lane->enc = avcodec_alloc_context3(codec);
  if (!lane->enc) {
    SetError("out of memory");
    return false;
  }
  lane->enc->width = av_buffersink_get_w(lane->sink);
  lane->enc->height = av_buffersink_get_h(lane->sink);
  lane->enc->pix_fmt = static_cast<AVPixelFormat>(av_buffersink_get_format(lane->sink));
  lane->enc->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(lane->sink);
  lane->enc->framerate = plan.rate;
  lane->enc->time_base = av_inv_q(plan.rate);
  if (param.VideoBitrate > 0) lane->enc->bit_rate = param.VideoBitrate;
  if (codec->id == AV_CODEC_ID_MJPEG) lane->enc->color_range = AVCOL_RANGE_JPEG;
  if (!OpenEncoder(*lane, codec)) return false;
  lane->outSt->avg_frame_rate = plan.rate;
  lane->outSt->sample_aspect_ratio = lane->enc->sample_aspect_ratio;
  lanes.push_back(std::move(lane));
  return true;
}

namespace {

// (Re)builds an audio lane's graph for sound of `rate` Hz in `format` and
// `layout`; an FFmpeg result code.
int BuildAudioGraph(Lane& lane, int rate, int format, const AVChannelLayout& layout) {
  const char* formatName = av_get_sample_fmt_name(static_cast<AVSampleFormat>(format));
  if (!formatName || rate <= 0 || layout.nb_channels <= 0) return AVERROR(EINVAL);
  avfilter_graph_free(&lane.graph);
  lane.graph = avfilter_graph_alloc();
  if (!lane.graph) return AVERROR(ENOMEM);
  lane.graph->nb_threads = 1;
  lane.audioShape.Set(rate, format, layout);
  char layoutName[64] = {};
  av_channel_layout_describe(&lane.audioShape.layout(), layoutName, sizeof layoutName);
  const std::string args = "time_base=" + RatioText(lane.inSt->time_base) + ":sample_rate=" + std::to_string(rate) +
                           ":sample_fmt=" + formatName + ":channel_layout=" + layoutName;
  return BuildFilterGraph(lane, "abuffer", "abuffersink", args, lane.audioChain);
}

// The graph that cuts the sound of every graph of the lane into frames of
// `frameSize` samples (0: as they come).
int BuildChunkGraph(Lane& lane, const std::string& args, int frameSize) {
  lane.chunks = avfilter_graph_alloc();
  if (!lane.chunks) return AVERROR(ENOMEM);
  lane.chunks->nb_threads = 1;
  int r = avfilter_graph_create_filter(&lane.chunkSrc, avfilter_get_by_name("abuffer"), "in", args.c_str(), nullptr,
                                       lane.chunks);
  if (r >= 0)
    r = avfilter_graph_create_filter(&lane.chunkSink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                     lane.chunks);
  if (r >= 0) r = avfilter_link(lane.chunkSrc, 0, lane.chunkSink, 0);
  if (r >= 0) r = avfilter_graph_config(lane.chunks, nullptr);
  if (r >= 0 && frameSize > 0) av_buffersink_set_frame_size(lane.chunkSink, static_cast<unsigned>(frameSize));
  return r;
}

}  // namespace

bool Encoder::Impl::AddAudioLane() {
  const AVCodec* codec = FindEncoder(param.AFourCC, "audio");
  if (!codec) return false;
  auto lane = NewLane(audio);
  const AudioProcessing& ap = audio->processing;

  int rate = param.SampleRate > 0       ? param.SampleRate
             : ap.format.sampleRate > 0 ? ap.format.sampleRate
                                        : lane->dec->sample_rate;
  if (ap.flvRates && codec->id != AV_CODEC_ID_AAC) {
    static const int flvRates[] = {44100, 22050, 11025, 0};
    rate = Nearest(flvRates, rate);
  }
  rate = Nearest(codec->supported_samplerates, rate);
  int channels = param.Channels > 0       ? param.Channels
                 : ap.format.channels > 0 ? ap.format.channels
                                          : lane->dec->ch_layout.nb_channels;
  channels = std::clamp(channels, 1, 2);
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  AVSampleFormat sfmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  if (codec->sample_fmts)
    for (const AVSampleFormat* p = codec->sample_fmts; *p != AV_SAMPLE_FMT_NONE; ++p)
      if (*p == lane->dec->sample_fmt) sfmt = *p;

  char layoutName[64] = {};
  av_channel_layout_describe(&layout, layoutName, sizeof layoutName);

  std::string chain;
  auto add = [&](const std::string& f) { chain += (chain.empty() ? "" : ",") + f; };
  if (ap.volume.percent != 100) add("volume=" + std::to_string(ap.volume.percent / 100.0));
  add("aresample=" + std::to_string(rate));
  add(std::string("aformat=sample_fmts=") + av_get_sample_fmt_name(sfmt) + ":sample_rates=" + std::to_string(rate) +
      ":channel_layouts=" + layoutName);

  lane->audioChain = chain;
  int r = BuildAudioGraph(*lane, lane->dec->sample_rate, lane->dec->sample_fmt, lane->dec->ch_layout);
  if (r < 0) {
    SetError("audio filter set-up failed (" + chain + "): " + AvError(r));
    av_channel_layout_uninit(&layout);
    return false;
  }

  lane->enc = avcodec_alloc_context3(codec);
  if (!lane->enc) {
    av_channel_layout_uninit(&layout);
    SetError("out of memory");
    return false;
  }
  lane->enc->sample_rate = rate;
  lane->enc->sample_fmt = sfmt;
  av_channel_layout_copy(&lane->enc->ch_layout, &layout);
  av_channel_layout_uninit(&layout);
  lane->enc->time_base = AVRational{1, rate};
  if (param.AudioBitrate > 0) lane->enc->bit_rate = param.AudioBitrate;
  if (!OpenEncoder(*lane, codec)) return false;
  const bool fixedSize = !(codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) && lane->enc->frame_size > 0;
  const std::string chunkArgs = "time_base=" + RatioText(av_buffersink_get_time_base(lane->sink)) +
                                ":sample_rate=" + std::to_string(rate) + ":sample_fmt=" + av_get_sample_fmt_name(sfmt) +
                                ":channel_layout=" + layoutName;
  r = BuildChunkGraph(*lane, chunkArgs, fixedSize ? lane->enc->frame_size : 0);
  if (r < 0) {
    SetError("audio filter set-up failed: " + AvError(r));
    return false;
  }
  lanes.push_back(std::move(lane));
  return true;
}

// ---- The run ---------------------------------------------------------------

bool Encoder::Impl::Write(Lane& lane, AVPacket* p) {
  p->stream_index = lane.outSt->index;
  // Where a join in the source makes times step back, they are moved on by
  // the least amount, as the ffmpeg command does; muxers refuse them otherwise.
  if (!(out->oformat->flags & AVFMT_NOTIMESTAMPS) && p->dts != AV_NOPTS_VALUE) {
    if (lane.lastMuxDts != AV_NOPTS_VALUE) {
      const int64_t least = lane.lastMuxDts + !(out->oformat->flags & AVFMT_TS_NONSTRICT);
      if (p->dts < least) {
        if (p->pts != AV_NOPTS_VALUE && p->pts >= p->dts) p->pts = std::max(p->pts, least);
        p->dts = least;
      }
    }
    lane.lastMuxDts = p->dts;
  }
  int r = av_interleaved_write_frame(out, p);
  if (r < 0) {
    SetError("writing the output failed: " + AvError(r));
    return false;
  }
  return true;
}

bool Encoder::Impl::Encode(Lane& lane, AVFrame* in) {
  int r = avcodec_send_frame(lane.enc, in);
  if (r < 0 && r != AVERROR_EOF) {
    SetError(std::string("encoding failed: ") + AvError(r));
    return false;
  }
  for (;;) {
    r = avcodec_receive_packet(lane.enc, pkt);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
    if (r < 0) {
      SetError(std::string("encoding failed: ") + AvError(r));
      return false;
    }
    av_packet_rescale_ts(pkt, lane.enc->time_base, lane.outSt->time_base);
    if (!Write(lane, pkt)) return false;
  }
}

// Takes what the graph gives out into the encoder. `last`: the graph's end
// is the end of the lane, so the encoder is drained too.
bool Encoder::Impl::PullFiltered(Lane& lane, bool last) {
  // Sound reaches the encoder through the chunks.
  if (lane.chunks && !MoveToChunks(lane, last)) return false;
  AVFilterContext* const sink = lane.chunks ? lane.chunkSink : lane.sink;
  const AVRational sinkTb = av_buffersink_get_time_base(sink);
  for (;;) {
    int r = av_buffersink_get_frame(sink, filtered);
    if (r == AVERROR(EAGAIN)) return true;
    if (r == AVERROR_EOF) return last ? Encode(lane, nullptr) : true;
    if (r < 0) {
      SetError("filtering failed: " + AvError(r));
      return false;
    }
    if (filtered->pts != AV_NOPTS_VALUE) {
      filtered->pts = av_rescale_q(filtered->pts, sinkTb, lane.enc->time_base);
      if (lane.chunks) {
        // Sound is never dropped: where a join makes its times step back, it
        // goes on where the sound before it ended.
        if (lane.lastOutEnd != AV_NOPTS_VALUE) filtered->pts = std::max(filtered->pts, lane.lastOutEnd);
        lane.lastOutEnd = filtered->pts +
                          av_rescale_q(filtered->nb_samples, AVRational{1, filtered->sample_rate}, lane.enc->time_base);
      }
      if (lane.lastOutPts != AV_NOPTS_VALUE && filtered->pts <= lane.lastOutPts) {
        av_frame_unref(filtered);
        continue;
      }
      lane.lastOutPts = filtered->pts;
    }
    filtered->pict_type = AV_PICTURE_TYPE_NONE;
    bool ok = Encode(lane, filtered);
    av_frame_unref(filtered);
    if (!ok) return false;
    if (lane.inSt->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) ++lane.frames;
  }
}

// Ends the graph where `in` starts, hands on what it still holds, and builds
// a new one for `in`'s picture, as the ffmpeg command does.
bool Encoder::Impl::RebuildFilter(Lane& lane, const AVFrame& in) {
  if (std::string tooLarge = PictureSizeError(in.width, in.height); !tooLarge.empty()) {
    SetError("the source changes to a picture too large: " + tooLarge);
    return false;
  }
  int r = av_buffersrc_close(lane.bufSrc, in.pts, AV_BUFFERSRC_FLAG_PUSH);
  if (r < 0 || !PullFiltered(lane, false)) {
    if (r < 0) SetError("filtering failed: " + AvError(r));
    return false;
  }
  r = lane.rebuild(lane, in);
  if (r < 0) {
    SetError("video filter set-up failed for a picture of " + std::to_string(in.width) + "x" +
             std::to_string(in.height) + ": " + AvError(r));
    return false;
  }
  return true;
}

// Ends the audio graph where `in` starts, hands on what it still holds, and
// builds a new one for `in`'s sound.
bool Encoder::Impl::RebuildAudioFilter(Lane& lane, const AVFrame& in) {
  int r = av_buffersrc_close(lane.bufSrc, in.pts, AV_BUFFERSRC_FLAG_PUSH);
  if (r < 0 || !PullFiltered(lane, false)) {
    if (r < 0) SetError("filtering failed: " + AvError(r));
    return false;
  }
  r = BuildAudioGraph(lane, in.sample_rate, in.format, in.ch_layout);
  if (r < 0) {
    SetError("audio filter set-up failed for sound of " + std::to_string(in.sample_rate) + " Hz and " +
             std::to_string(in.ch_layout.nb_channels) + " channels: " + AvError(r));
    return false;
  }
  return true;
}

// Hands what an audio lane's graph gives on to its chunks. `last`: the
// graph's end is the end of the lane, so the chunks are ended too.
bool Encoder::Impl::MoveToChunks(Lane& lane, bool last) {
  const AVRational from = av_buffersink_get_time_base(lane.sink);
  const AVRational to = av_buffersink_get_time_base(lane.chunkSink);
  for (;;) {
    int r = av_buffersink_get_frame(lane.sink, filtered);
    if (r == AVERROR(EAGAIN) || (r == AVERROR_EOF && !last)) return true;
    const bool end = r == AVERROR_EOF;
    if (end) {
      r = lane.chunkEnd == AV_NOPTS_VALUE ? av_buffersrc_add_frame_flags(lane.chunkSrc, nullptr, 0)
                                          : av_buffersrc_close(lane.chunkSrc, lane.chunkEnd, AV_BUFFERSRC_FLAG_PUSH);
    } else if (r >= 0) {
      if (filtered->pts != AV_NOPTS_VALUE) {
        filtered->pts = av_rescale_q(filtered->pts, from, to);
        lane.chunkEnd = filtered->pts + av_rescale_q(filtered->nb_samples, AVRational{1, filtered->sample_rate}, to);
      }
      r = av_buffersrc_add_frame_flags(lane.chunkSrc, filtered, 0);
      av_frame_unref(filtered);
    }
    if (r < 0) {
      SetError("filtering failed: " + AvError(r));
      return false;
    }
    if (end) return true;
  }
}

// Pushes a decoded frame (null: the end) through the graph into the encoder.
bool Encoder::Impl::Filter(Lane& lane, AVFrame* in) {
  int r;
  if (in) {
    int64_t ts = in->best_effort_timestamp;
    in->pts = ts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : ts - lane.startTs;
    if (lane.rebuild &&
        (in->width != lane.graphWidth || in->height != lane.graphHeight || in->format != lane.graphFormat) &&
        !RebuildFilter(lane, *in))
      return false;
    if (lane.chunks && !lane.audioShape.Matches(*in) && !RebuildAudioFilter(lane, *in)) return false;
    if (in->pts != AV_NOPTS_VALUE) {
      int64_t duration = in->pkt_duration;
      if (duration <= 0 && lane.inSt->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        const AVRational fr = lane.inSt->avg_frame_rate.num > 0 ? lane.inSt->avg_frame_rate : lane.inSt->r_frame_rate;
        if (fr.num > 0 && fr.den > 0) duration = av_rescale_q(1, av_inv_q(fr), lane.inSt->time_base);
      } else if (duration <= 0 && in->sample_rate > 0) {
        duration = av_rescale_q(in->nb_samples, AVRational{1, in->sample_rate}, lane.inSt->time_base);
      }
      lane.inputEnd = std::max(lane.inputEnd, in->pts + std::max<int64_t>(duration, 0));
    }
    r = av_buffersrc_add_frame_flags(lane.bufSrc, in, 0);
  } else if (lane.inputEnd != AV_NOPTS_VALUE) {
    // The end time lets the frame-rate filter give out the last frame too.
    r = av_buffersrc_close(lane.bufSrc, lane.inputEnd, AV_BUFFERSRC_FLAG_PUSH);
  } else {
    r = av_buffersrc_add_frame_flags(lane.bufSrc, nullptr, 0);
  }
  if (r < 0) {
    SetError("filtering failed: " + AvError(r));
    return false;
  }
  return PullFiltered(lane, in == nullptr);
}

// One packet from `reader`'s demuxer, handed to the lane of its stream (the
// lanes of one file share its demuxer); at the end of the input, every lane
// on that demuxer is told and `reader` is drained.
bool Encoder::Impl::Step(Lane& reader) {
  Lane* fed = &reader;
  if (!reader.demuxDone) {
    int r = av_read_frame(reader.in, pkt);
    if (r == AVERROR(EAGAIN)) return true;
    if (r < 0) {
      // The end, or damage past which nothing more can be read.
      for (const auto& l : lanes) {
        if (l->in != reader.in || l->demuxDone) continue;
        l->demuxDone = true;
        if (!l->copy()) avcodec_send_packet(l->dec, nullptr);
      }
    } else if (!(fed = LaneOf(reader.in, pkt->stream_index))) {
      av_packet_unref(pkt);
      return true;
    } else {
      Lane& lane = *fed;
      int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
      if (ts != AV_NOPTS_VALUE) lane.nextTime = static_cast<double>(ts - lane.startTs) * av_q2d(lane.inSt->time_base);
      if (lane.copy()) {
        if (start > 0.0 && lane.nextTime + 1e-6 < start) {
          av_packet_unref(pkt);
          return true;
        }
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= lane.startTs;
        if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= lane.startTs;
        av_packet_rescale_ts(pkt, lane.inSt->time_base, lane.outSt->time_base);
        pkt->pos = -1;
        if (lane.inSt->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) ++lane.frames;
        return Write(lane, pkt);  // takes the packet's data
      }
      r = avcodec_send_packet(lane.dec, pkt);
      av_packet_unref(pkt);
      if (r < 0 && r != AVERROR(EAGAIN)) return true;  // a damaged packet: skip it, as players do
    }
  }
  Lane& lane = *fed;
  if (lane.copy()) {
    if (lane.demuxDone) lane.done = true;
    return true;
  }
  for (;;) {
    int r = avcodec_receive_frame(lane.dec, frame);
    if (r == AVERROR(EAGAIN)) return true;
    if (r == AVERROR_EOF || (r < 0 && lane.demuxDone)) {
      lane.done = true;
      return Filter(lane, nullptr);
    }
    if (r < 0) return true;  // a broken frame; go on with the next packet
    int64_t ts = frame->best_effort_timestamp;
    double t =
        ts == AV_NOPTS_VALUE ? lane.nextTime : static_cast<double>(ts - lane.startTs) * av_q2d(lane.inSt->time_base);
    bool ok = true;
    if (start <= 0.0 || t + 1e-6 >= start) ok = Filter(lane, frame);
    av_frame_unref(frame);
    if (!ok) return false;
  }
}

Lane* Encoder::Impl::LaneOf(AVFormatContext* in, int streamIndex) const {
  for (const auto& l : lanes)
    if (l->in == in && l->inSt->index == streamIndex) return l.get();
  return nullptr;
}

void Encoder::Impl::ReportProgress(bool force) {
  if (!callback) return;
  double pos = 0.0;
  int64_t frames = 0;
  for (const auto& l : lanes) {
    pos = std::max(pos, l->nextTime);
    frames += l->frames;
  }
  int code = 0;
  if (length > 0.0) {
    code = static_cast<int>((pos - start) / length * 10000.0);
  } else {
    // No usable duration (captures often state none): go by bytes read.
    AVIOContext* pb = lanes.front()->in->pb;
    int64_t size = pb ? avio_size(pb) : -1;
    if (size > 0) code = static_cast<int>(static_cast<double>(avio_tell(pb)) / static_cast<double>(size) * 10000.0);
  }
  code = std::clamp(code, 0, 9999);
  const auto now = Clock::now();
  if (!force && (code / 100 == lastPercentCode / 100 || now - lastProgress < kProgressInterval)) return;
  lastPercentCode = code;
  lastProgress = now;
  EncodeProgress info;
  info.position = pos;
  info.frames = frames;
  info.bytesWritten = out && out->pb ? avio_tell(out->pb) : 0;
  callback(kEncoderChannelProgress, code, &info);
}

void Encoder::Impl::Run() {
  bool ok = true;
  for (;;) {
    {
      std::unique_lock lk(pauseMu);
      if (paused && !abort) {
        parked = true;
        pauseCv.notify_all();
        pauseCv.wait(lk, [&] { return !paused || abort.load(); });
        parked = false;
      }
    }
    if (abort) break;
    Lane* next = nullptr;
    for (const auto& l : lanes)
      if (!l->done && (!next || l->nextTime < next->nextTime)) next = l.get();
    if (!next) break;
    if (!Step(*next)) {
      ok = false;
      break;
    }
    ReportProgress(false);
  }
  {
    std::lock_guard lk(pauseMu);
    stepping = false;
  }
  pauseCv.notify_all();
  if (abort) {
    CloseOutput(false);
    FreeRun();
    return;
  }
  if (ok) {
    int r = av_write_trailer(out);
    if (r < 0) {
      SetError("finishing the output failed: " + AvError(r));
      ok = false;
    }
  }
  if (ok && out->pb) {
    avio_flush(out->pb);
    if (out->pb->error < 0) {
      SetError("writing the output failed: " + AvError(out->pb->error));
      ok = false;
    }
  }
  if (abort) {
    // Stopped while finishing: a stop never leaves an output behind.
    CloseOutput(false);
    FreeRun();
    return;
  }
  if (ok) ok = PlaceOutput();
  CloseOutput(ok);
  FreeRun();
  EncoderCallback cb = callback;
  state = ok ? EncoderState::Finished : EncoderState::Idle;
  if (cb) cb(kEncoderChannelEnd, ok ? kEncoderEndFinished : kEncoderEndFailed, nullptr);
}

void Encoder::Impl::CloseOutput(bool keep) {
  if (out) {
    if (out->pb) {
      av_freep(&out->pb->buffer);
      avio_context_free(&out->pb);
    }
    avformat_free_context(out);
    out = nullptr;
  }
  // An unnamed file goes with its descriptor; a named one is removed.
  if (!keep && !unnamed && !temp.empty()) ::unlink(temp.c_str());
  temp.clear();
  outFd.reset();
  unnamed = false;
}

void Encoder::Impl::FreeRun() {
  lanes.clear();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  av_frame_free(&filtered);
}

}  // namespace media
