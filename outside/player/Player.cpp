#include "outside/player/Player.h"

#include "outside/media/Convert.h"
#include "outside/media/ConvertImpl.h"
#include "outside/player/AudioOutput.h"
#include "outside/player/VideoView.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <QEvent>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace player {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Sound is decoded this far ahead of the clock, so the device never starves.
constexpr double kAudioLead = 0.3;
// Longest single wait of a decoding thread, so stop, seek and pause are
// always seen promptly.
constexpr auto kMaxWait = std::chrono::milliseconds(20);
// A picture is shown at least this often (media seconds) even when every
// frame comes late, so a decoder slower than the clock still moves it.
constexpr double kMaxPictureGap = 0.5;

std::string ToPath(const QString& path) { return path.toStdString(); }

// Turns decoded sound into the output's interleaved 16-bit samples. The
// resampler is built for the rate, layout and sample format of the frames it
// is given and built again when they change (files joined from clips change
// them), so it never reads a frame as another shape than it has.
class SoundConverter {
 public:
  explicit SoundConverter(AudioFormatSpec out) : out_(out) { av_channel_layout_default(&outLayout_, out.channels); }
  ~SoundConverter() {
    Reset();
    av_channel_layout_uninit(&outLayout_);
  }
  SoundConverter(const SoundConverter&) = delete;
  SoundConverter& operator=(const SoundConverter&) = delete;

  // Appends `frame` in the output format to `pcm`; what the resampler held
  // for sound of another shape is appended first.
  void Convert(const AVFrame& frame, std::vector<uint8_t>& pcm) {
    if (swr_ && !in_.Matches(frame)) {
      Drain(pcm);
      Reset();
    }
    if (!swr_) {
      in_.Set(frame.sample_rate, frame.format, frame.ch_layout);
      // The layout is only read, though this FFmpeg's signature lacks const.
      if (swr_alloc_set_opts2(&swr_, &outLayout_, AV_SAMPLE_FMT_S16, out_.sampleRate,
                              const_cast<AVChannelLayout*>(&in_.layout()), static_cast<AVSampleFormat>(frame.format),
                              frame.sample_rate, 0, nullptr) < 0 ||
          swr_init(swr_) < 0) {
        Reset();
        return;
      }
    }
    Run(const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples, pcm);
  }

  // Appends what the resampler still holds: at the end, or before a change.
  void Drain(std::vector<uint8_t>& pcm) {
    if (swr_) Run(nullptr, 0, pcm);
  }

  // Forgets what the resampler holds (after a seek it belongs elsewhere).
  void Reset() {
    swr_free(&swr_);
    in_.Clear();
  }

 private:
  // The destination is sized as FFmpeg asks: swr_get_out_samples bounds what
  // one call gives, av_samples_get_buffer_size its bytes.
  void Run(const uint8_t** in, int count, std::vector<uint8_t>& pcm) {
    const int most = swr_get_out_samples(swr_, count);
    if (most <= 0) return;
    const int bytes = av_samples_get_buffer_size(nullptr, out_.channels, most, AV_SAMPLE_FMT_S16, 0);
    if (bytes <= 0) return;
    const size_t at = pcm.size();
    pcm.resize(at + static_cast<size_t>(bytes));
    uint8_t* out[1] = {pcm.data() + at};
    const int got = swr_convert(swr_, out, most, in, count);
    pcm.resize(at + static_cast<size_t>(std::max(got, 0)) * out_.channels * 2);
  }

  AudioFormatSpec out_;
  AVChannelLayout outLayout_{};
  SwrContext* swr_ = nullptr;
  media::SoundShape in_;  // what `swr_` was built for
};

}  // namespace

// The state the decoding threads share with the user-interface thread.
struct Shared {
  std::mutex m;
  std::condition_variable cv;
  bool stopping = false;
  bool paused = false;
  // Each seek gets a new generation; a thread that sees a newer one drops
  // what it holds and starts at the target.
  uint64_t generation = 0;
  double seekTarget = 0.0;
  // The media clock: `base` seconds at `anchor` on `clock`, frozen while
  // paused.
  std::function<SteadyClock::time_point()> clock = SteadyClock::now;
  double base = 0.0;
  SteadyClock::time_point anchor = SteadyClock::now();
  bool videoDone = false;
  bool audioDone = false;
  double lastVideoTime = 0.0;
  double audioEnd = 0.0;  // media time at which the sound handed on runs out

  double NowLocked() const {
    if (paused) return base;
    return base + std::chrono::duration<double>(clock() - anchor).count();
  }
};

struct Player::Impl {
  Player* owner = nullptr;
  QPointer<QWidget> panel;
  QPointer<VideoView> view;
  QTimer ticker;
  QString path;
  double duration = 0.0;
  int volume = 100;
  bool loaded = false;
  bool endSignalled = false;
  QSize videoSize;

  std::unique_ptr<media::VideoFrameSource> video;
  std::shared_ptr<media::AudioFrameSource> audio;
  std::unique_ptr<AudioOutput> output;
  Shared shared;
  std::thread videoThread;
  std::thread audioThread;

  // The newest decoded picture, handed to the user-interface thread, and
  // what became of the pictures.
  mutable std::mutex frameMutex;
  QImage pendingFrame;
  double pendingTime = 0.0;
  bool framePosted = false;
  Player::VideoCounts counts;

  void PostFrame(QImage image, double time);
  void ShowPending();
  void VideoLoop();
  void AudioLoop();
  void StopThreads();
  void EnsureView();
};

void Player::Impl::EnsureView() {
  if (!panel) return;
  if (!view) {
    view = new VideoView(panel);
    view->setGeometry(panel->rect());
    view->show();
  }
}

void Player::Impl::PostFrame(QImage image, double time) {
  std::lock_guard<std::mutex> lock(frameMutex);
  pendingFrame = std::move(image);
  pendingTime = time;
  ++counts.converted;
  if (framePosted) return;
  framePosted = true;
  QMetaObject::invokeMethod(
      owner, [this] { ShowPending(); }, Qt::QueuedConnection);
}

void Player::Impl::ShowPending() {
  QImage image;
  {
    std::lock_guard<std::mutex> lock(frameMutex);
    image = std::move(pendingFrame);
    pendingFrame = QImage();
    framePosted = false;
    if (!image.isNull()) {
      ++counts.shown;
      counts.pictureTime = pendingTime;
    }
  }
  if (image.isNull()) return;
  EnsureView();
  if (view) view->setFrame(std::move(image));
}

void Player::Impl::VideoLoop() {
  uint64_t myGeneration = UINT64_MAX;
  media::VideoFrame frame;
  const double rate = video->Stream().frameRate;
  const double step = rate > 0 ? 1.0 / rate : 0.04;
  double previous = -1.0;   // the time of the frame before
  double lastShown = -1.0;  // and of the last one converted
  for (;;) {
    double target = 0.0;
    bool seekNow = false;
    {
      std::unique_lock<std::mutex> lock(shared.m);
      if (shared.stopping) return;
      if (shared.generation != myGeneration) {
        myGeneration = shared.generation;
        target = shared.seekTarget;
        seekNow = true;
      } else if (shared.paused || shared.videoDone) {
        shared.cv.wait_for(lock, kMaxWait * 5);
        continue;
      }
    }
    bool have;
    if (seekNow) {
      // The start needs no seek: the first frame is simply the next one.
      have = target <= 0.0 && !video->HasFrame() ? video->NextFrame() : video->Seek(target);
    } else {
      have = video->NextFrame();
    }
    if (!have) {
      std::lock_guard<std::mutex> lock(shared.m);
      if (shared.generation == myGeneration) shared.videoDone = true;
      continue;
    }
    double t = video->FrameTime();
    // The frame's length, from its neighbour where the times say it.
    const double length = previous >= 0 && t > previous && t - previous <= 1.0 ? t - previous : step;
    previous = t;
    double late = 0.0;
    // Wait for the frame's turn; a seek shows its frame at once.
    while (!seekNow) {
      std::unique_lock<std::mutex> lock(shared.m);
      if (shared.stopping || shared.generation != myGeneration) break;
      double ahead = t - shared.NowLocked();
      if (ahead <= 0.0) {
        late = -ahead;
        break;
      }
      auto wait = std::min<SteadyClock::duration>(
          kMaxWait * 5, std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(ahead)));
      shared.cv.wait_for(lock, wait);
    }
    {
      std::lock_guard<std::mutex> lock(shared.m);
      if (shared.stopping) return;
      if (shared.generation != myGeneration) continue;
      shared.lastVideoTime = t;
    }
    // A frame later than its length is dropped before its conversion and
    // turn, as ffplay drops it: showing it would only put the picture
    // further behind the sound.
    if (late > length && t - lastShown < kMaxPictureGap) {
      std::lock_guard<std::mutex> lock(frameMutex);
      ++counts.dropped;
      continue;
    }
    lastShown = t;
    if (!video->GetFrame(media::PixelFormat::BGRA, frame)) continue;
    QImage image(frame.pixels.data(), frame.width, frame.height, frame.stride, QImage::Format_RGB32);
    PostFrame(image.copy(), t);
  }
}

void Player::Impl::AudioLoop() {
  media::StreamSource::Impl& s = audio->impl();
  const AudioFormatSpec spec = output ? output->format() : AudioFormatSpec{};
  AVPacket* packet = av_packet_alloc();
  AVFrame* decoded = av_frame_alloc();
  SoundConverter converter(spec);
  uint64_t myGeneration = UINT64_MAX;
  double skipBefore = -1.0;
  bool draining = false;
  std::vector<uint8_t> pcm;

  auto finish = [&] {
    av_frame_free(&decoded);
    av_packet_free(&packet);
  };

  for (;;) {
    {
      std::unique_lock<std::mutex> lock(shared.m);
      if (shared.stopping) break;
      if (shared.generation != myGeneration) {
        myGeneration = shared.generation;
        skipBefore = shared.seekTarget;
        lock.unlock();
        if (output) output->clear();
        int64_t ts = static_cast<int64_t>(std::llround(skipBefore / av_q2d(s.stream->time_base)));
        if (s.stream->start_time != AV_NOPTS_VALUE) ts += s.stream->start_time;
        av_seek_frame(s.fmt, s.stream->index, ts, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(s.dec);
        converter.Reset();
        draining = false;
        continue;
      }
      if (shared.paused || shared.audioDone) {
        shared.cv.wait_for(lock, kMaxWait * 5);
        continue;
      }
    }
    int r = avcodec_receive_frame(s.dec, decoded);
    if (r == AVERROR(EAGAIN)) {
      if (draining) continue;
      int rr = av_read_frame(s.fmt, packet);
      if (rr < 0) {
        avcodec_send_packet(s.dec, nullptr);
        draining = true;
        continue;
      }
      if (packet->stream_index == s.stream->index) avcodec_send_packet(s.dec, packet);
      av_packet_unref(packet);
      continue;
    }
    if (r < 0) {
      // The resampler's last samples are the end of the sound.
      pcm.clear();
      if (output) converter.Drain(pcm);
      if (!pcm.empty()) output->write(pcm.data(), pcm.size());
      std::lock_guard<std::mutex> lock(shared.m);
      if (shared.generation == myGeneration) shared.audioDone = true;
      continue;
    }
    double t = decoded->best_effort_timestamp == AV_NOPTS_VALUE
                   ? 0.0
                   : static_cast<double>(decoded->best_effort_timestamp -
                                         (s.stream->start_time == AV_NOPTS_VALUE ? 0 : s.stream->start_time)) *
                         av_q2d(s.stream->time_base);
    double length = decoded->sample_rate > 0 ? static_cast<double>(decoded->nb_samples) / decoded->sample_rate : 0.0;
    if (t + length <= skipBefore) {
      av_frame_unref(decoded);
      continue;
    }
    pcm.clear();
    if (output) converter.Convert(*decoded, pcm);
    av_frame_unref(decoded);
    // Hold the samples back until their turn comes near.
    for (;;) {
      std::unique_lock<std::mutex> lock(shared.m);
      if (shared.stopping || shared.generation != myGeneration) break;
      double ahead = t - shared.NowLocked() - kAudioLead;
      if (ahead <= 0.0 && !shared.paused) break;
      shared.cv.wait_for(lock, kMaxWait);
    }
    if (output && !pcm.empty()) output->write(pcm.data(), pcm.size());
    std::lock_guard<std::mutex> lock(shared.m);
    if (shared.generation == myGeneration) shared.audioEnd = t + length;
  }
  finish();
}

void Player::Impl::StopThreads() {
  {
    std::lock_guard<std::mutex> lock(shared.m);
    shared.stopping = true;
  }
  shared.cv.notify_all();
  if (videoThread.joinable()) videoThread.join();
  if (audioThread.joinable()) audioThread.join();
}

Player::Player(QObject* parent) : QObject(parent), impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->ticker.setInterval(250);
  connect(&impl_->ticker, &QTimer::timeout, this, [this] {
    Impl& d = *impl_;
    if (!d.loaded) return;
    double now = playedTime();
    bool done;
    {
      std::lock_guard<std::mutex> lock(d.shared.m);
      done = (!d.video || d.shared.videoDone) && (!d.audio || d.shared.audioDone) && !d.shared.paused;
      // The sound handed on plays out before the end is called.
      if (d.audio && d.shared.NowLocked() < d.shared.audioEnd) done = false;
    }
    if (!done) {
      emit positionChanged(now);
      return;
    }
    pause();
    if (!d.endSignalled) {
      d.endSignalled = true;
      emit ended();
    }
  });
}

Player::~Player() { stop(); }

void Player::setVideoWidget(QWidget* panel) {
  Impl& d = *impl_;
  if (d.panel == panel) return;
  delete d.view.data();
  d.panel = panel;
  d.EnsureView();
}

bool Player::play(const QString& path, QString* error, const PlayerOptions& options) {
  stop();
  Impl& d = *impl_;
  auto fail = [&](const QString& why) {
    if (error) *error = why;
    d.video.reset();
    d.audio.reset();
    d.output.reset();
    return false;
  };
  std::error_code ec;
  std::filesystem::path file(ToPath(path));
  // Opening a FIFO or a device would block where no deadline reaches.
  if (!std::filesystem::is_regular_file(file, ec)) return fail(QStringLiteral("not a regular file"));

  media::OpenOptions open;
  open.protocols = "file";
  open.openTimeout = options.openTimeout;
  open.abort = options.abort;
  std::string why;
  std::unique_ptr<media::MediaFile> media = media::MediaFile::Open(media::LocalAddress(file), open, &why);
  if (!media) return fail(QString::fromStdString(why));
  const media::MediaInfo info = media->Info();
  double duration = media::SourceDuration(info);
  if (info.HasVideo()) {
    d.video = media::VideoFrameSource::Open(std::move(media), {}, &why);
    if (!d.video && !info.HasAudio()) return fail(QString::fromStdString(why));
  }
  if (info.HasAudio() && options.audio) {
    d.audio = media::AudioFrameSource::Open(file, false, &why);
    if (!d.audio && !d.video) return fail(QString::fromStdString(why));
  }
  if (!d.video && !d.audio) return fail(QStringLiteral("no video or sound to play"));

  if (d.audio) {
    const int rate = d.audio->Stream().sampleRate, channels = d.audio->Stream().channels;
    d.output = options.audioOutput ? options.audioOutput(rate, channels) : AudioOutput::OpenDefault(rate, channels);
    if (d.output) d.output->setVolume(d.volume);
  }
  d.path = path;
  d.duration = std::isfinite(duration) && duration > 0 ? duration : 0.0;
  d.videoSize = d.video ? QSize(d.video->Width(), d.video->Height()) : QSize();
  {
    std::lock_guard<std::mutex> lock(d.shared.m);
    d.shared.stopping = false;
    d.shared.paused = false;
    d.shared.generation++;
    d.shared.seekTarget = 0.0;
    d.shared.clock = options.clock ? options.clock : SteadyClock::now;
    d.shared.base = 0.0;
    d.shared.anchor = d.shared.clock();
    d.shared.videoDone = false;
    d.shared.audioDone = false;
    d.shared.lastVideoTime = 0.0;
    d.shared.audioEnd = 0.0;
  }
  {
    std::lock_guard<std::mutex> lock(d.frameMutex);
    d.counts = {};
  }
  d.loaded = true;
  d.endSignalled = false;
  if (d.video) d.videoThread = std::thread([&d] { d.VideoLoop(); });
  if (d.audio) d.audioThread = std::thread([&d] { d.AudioLoop(); });
  if (d.output) d.output->start();
  d.EnsureView();
  d.ticker.start();
  return true;
}

bool Player::pause() {
  Impl& d = *impl_;
  if (!d.loaded) return false;
  {
    std::lock_guard<std::mutex> lock(d.shared.m);
    if (d.shared.paused) return false;
    d.shared.base = d.shared.NowLocked();
    d.shared.paused = true;
  }
  d.shared.cv.notify_all();
  if (d.output) d.output->suspend();
  return true;
}

bool Player::resume() {
  Impl& d = *impl_;
  if (!d.loaded) return false;
  bool atEnd = d.endSignalled;
  {
    std::lock_guard<std::mutex> lock(d.shared.m);
    if (!d.shared.paused) return false;
    d.shared.paused = false;
    d.shared.anchor = d.shared.clock();
  }
  d.shared.cv.notify_all();
  if (d.output) d.output->resume();
  // Playing again after the end starts from the beginning.
  if (atEnd) seek(0.0);
  return true;
}

int Player::isActive() const {
  const Impl& d = *impl_;
  if (!d.loaded) return kIdle;
  std::lock_guard<std::mutex> lock(impl_->shared.m);
  return impl_->shared.paused ? kPaused : kPlaying;
}

bool Player::seek(double seconds) {
  Impl& d = *impl_;
  if (!d.loaded) return false;
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  if (d.duration > 0) seconds = std::min(seconds, d.duration);
  {
    std::lock_guard<std::mutex> lock(d.shared.m);
    d.shared.generation++;
    d.shared.seekTarget = seconds;
    d.shared.base = seconds;
    d.shared.anchor = d.shared.clock();
    d.shared.videoDone = false;
    d.shared.audioDone = false;
    d.shared.lastVideoTime = seconds;
    d.shared.audioEnd = seconds;
  }
  d.shared.cv.notify_all();
  d.endSignalled = false;
  emit positionChanged(seconds);
  return true;
}

double Player::playedTime() const {
  const Impl& d = *impl_;
  if (!d.loaded) return 0.0;
  std::lock_guard<std::mutex> lock(impl_->shared.m);
  double now = impl_->shared.NowLocked();
  // Past the last picture and with no sound left, time stands at the end.
  if (d.duration > 0) now = std::min(now, d.duration);
  return now;
}

double Player::duration() const { return impl_->duration; }

void Player::stop() {
  Impl& d = *impl_;
  d.ticker.stop();
  d.StopThreads();
  if (d.output) d.output->stop();
  d.output.reset();
  d.video.reset();
  d.audio.reset();
  d.loaded = false;
  d.endSignalled = false;
  {
    std::lock_guard<std::mutex> lock(d.frameMutex);
    d.pendingFrame = QImage();
  }
  if (d.view) d.view->setFrame(QImage());
}

void Player::setVolume(int percent) {
  Impl& d = *impl_;
  d.volume = std::clamp(percent, 0, 100);
  if (d.output) d.output->setVolume(d.volume);
}

int Player::volume() const { return impl_->volume; }
QString Player::path() const { return impl_->path; }
bool Player::hasVideo() const { return impl_->video != nullptr; }
bool Player::hasAudio() const { return impl_->audio != nullptr; }
QSize Player::videoSize() const { return impl_->videoSize; }
Player::VideoCounts Player::videoCounts() const {
  std::lock_guard<std::mutex> lock(impl_->frameMutex);
  return impl_->counts;
}
bool Player::audioDevice() const { return impl_->output && impl_->output->isDevice(); }

}  // namespace player
