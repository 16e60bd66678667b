/*
 * Judges a file in steps of rising cost: a stat, an open through the media layer, then one decoded
 * frame. ProbeFlv holds all of these to a single deadline and sorts an early end into cancelled or
 * timed out. The batch calls it file by file on a worker thread, which fills the two result lists
 * and emits the signals. Caller and worker share the abort flag, which ends both the running probe
 * and the loop.
 */
#include "core/FlvProbe.h"

#include <sys/stat.h>

TFlvProbeResult ProbeFlv(const std::string& path, std::chrono::milliseconds timeout, media::AbortFlag abort) {
  TFlvProbeResult result;
  // A FIFO or device would block inside open(), where no deadline reaches.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    result.error = "not a regular file with content";
    return result;
  }
  // Taken before the open, so time spent opening is subtracted from what decoding may use.
  const auto deadline = media::Clock::now() + timeout;
  media::OpenOptions options;
  options.protocols = "file";
  options.openTimeout = timeout;
  options.abort = abort;
  // A set flag wins over an expired clock, so a cancelled probe is not reported as a timeout.
  // Without a flag the answer is TimedOut.
  auto outcomeOfInterrupt = [&] {
    return abort && abort->load() ? TFlvProbeResult::Cancelled : TFlvProbeResult::TimedOut;
  };
  std::string error;
  auto file = media::MediaFile::Open(media::LocalAddress(path), options, &error);
  if (!file) {
    const bool interrupted = error == "interrupted" || (abort && abort->load()) || media::Clock::now() >= deadline;
    result.outcome = interrupted ? outcomeOfInterrupt() : TFlvProbeResult::Failed;
    result.error = error;
    return result;
  }
  const media::MediaInfo& info = file->Info();
  result.hasVideo = info.HasVideo();
  result.hasAudio = info.HasAudio();
  // Negative and NaN durations both fail the comparison and become 0, the value for unknown.
  result.duration = info.duration > 0 ? info.duration : 0.0;
  if (!result.hasVideo) {
    result.outcome = TFlvProbeResult::NoVideo;
    return result;
  }
  // A header alone opens; only a decoded frame shows the video is there.
  file->SetDeadline(deadline);
  auto video = media::VideoFrameSource::Open(std::move(file), {}, &error);
  if (!video || !video->NextFrame()) {
    const bool interrupted = (abort && abort->load()) || media::Clock::now() >= deadline;
    result.outcome = interrupted ? outcomeOfInterrupt() : TFlvProbeResult::Failed;
    result.error = video ? "no video frame" : error;
    return result;
  }
  result.outcome = TFlvProbeResult::Decodable;
  return result;
}

TFlvProbeBatch::TFlvProbeBatch(TFileInfoNodeArray files, std::function<std::string(const TFileInfoNode&)> pathOf,
                               std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent), files_(std::move(files)), pathOf_(std::move(pathOf)), timeout_(timeout) {}

TFlvProbeBatch::~TFlvProbeBatch() {
  Cancel();
  if (thread_.joinable()) thread_.join();
}

void TFlvProbeBatch::Start() {
  // The thread stays joinable after its work ends, until the destructor joins it, so a batch runs
  // at most once.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    const int total = int(files_.size());
    for (int i = 0; i < total; ++i) {
      if (abort_->load()) break;
      const TFileInfoNode& node = files_[size_t(i)];
      const std::string path = pathOf_ ? pathOf_(node) : node.Path();
      TFlvProbeResult r = path.empty() ? TFlvProbeResult{} : ProbeFlv(path, timeout_, abort_);
      // A cancelled file goes into neither list, since nothing was learned about it.
      if (r.outcome == TFlvProbeResult::Decodable)
        kept_.push_back(node);
      else if (r.outcome != TFlvProbeResult::Cancelled)
        refused_.push_back({node, std::move(r)});
      emit Progress(i + 1, total);
    }
    emit Finished(abort_->load());
  });
}

void TFlvProbeBatch::Cancel() { abort_->store(true); }
