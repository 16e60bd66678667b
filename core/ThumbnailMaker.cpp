#include "core/ThumbnailMaker.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "outside/media/Media.h"

namespace fs = std::filesystem;

// Everything the worker touches; kept alive by the worker itself so that a
// caller that gave up and went away leaves nothing dangling.
struct TGetThumbnailThd::State {
  fs::path video;
  fs::path image;
  media::AbortFlag abort = media::MakeAbortFlag();
  std::mutex mutex;
  std::condition_variable doneEvent;
  bool done = false;
  bool givenUp = false;
  bool written = false;

  // Renames the finished picture into place unless the caller gave up; under
  // the lock, so a give-up and the rename never cross.
  bool Place(const fs::path& temp, const fs::path& target) {
    std::lock_guard lock(mutex);
    if (givenUp) return false;
    if (std::rename(temp.c_str(), target.c_str()) != 0) return false;
    written = true;
    return true;
  }

  void GiveUpLocked() {
    givenUp = true;
    abort->store(true);
  }
};

namespace {

constexpr double kFrameAt = 3.0;

bool TakePicture(TGetThumbnailThd::State& s) {
  std::error_code ec;
  fs::file_status st = fs::status(s.video, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return false;

  media::OpenOptions options;
  options.protocols = "file";
  options.abort = s.abort;
  options.openTimeout = std::chrono::milliseconds(TGetThumbnailThd::kWaitMs);
  auto started = media::Clock::now();
  auto file = media::MediaFile::Open(media::LocalAddress(s.video), options);
  if (!file) return false;
  // Nobody takes the picture after the callers' limit.
  file->SetDeadline(started + std::chrono::milliseconds(TGetThumbnailThd::kWaitMs));
  auto source = media::VideoFrameSource::Open(std::move(file));
  if (!source) return false;

  media::SnapshotOptions snap;
  snap.place = [&s](const fs::path& temp, const fs::path& target) { return s.Place(temp, target); };
  if (source->Seek(kFrameAt) && source->Snapshot(s.image, snap)) return true;
  if (s.abort->load()) return false;
  return source->Seek(0.0) && source->Snapshot(s.image, snap);
}

void Run(const std::shared_ptr<TGetThumbnailThd::State>& s) {
  try {
    TakePicture(*s);  // frees the decoder before the done event
  } catch (...) {
    // Out of memory and the like: no picture, same as a failed decode.
  }
  {
    std::lock_guard lock(s->mutex);
    s->done = true;
  }
  s->doneEvent.notify_all();
}

}  // namespace

TGetThumbnailThd::TGetThumbnailThd(fs::path videoFile, fs::path imageFile) : state_(std::make_shared<State>()) {
  state_->video = std::move(videoFile);
  state_->image = std::move(imageFile);
  if (!thread_.Start([s = state_] { Run(s); })) {
    std::lock_guard lock(state_->mutex);
    state_->done = true;
  }
}

TGetThumbnailThd::~TGetThumbnailThd() {
  if (!thread_.Running()) return;
  bool done;
  {
    std::lock_guard lock(state_->mutex);
    done = state_->done;
    if (!done) state_->GiveUpLocked();
  }
  // A finished worker is only returning; a given-up one is left to end on its own.
  thread_.Stop(std::chrono::milliseconds(done ? kWaitMs : 0), "thumbnail maker");
}

bool TGetThumbnailThd::wait(int ms) {
  std::unique_lock lock(state_->mutex);
  return state_->doneEvent.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state_->done; });
}

bool TGetThumbnailThd::waitOrGiveUp(int ms) {
  std::unique_lock lock(state_->mutex);
  if (!state_->doneEvent.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state_->done; })) {
    state_->GiveUpLocked();
    return false;
  }
  return state_->written;
}

void TGetThumbnailThd::giveUp() {
  std::lock_guard lock(state_->mutex);
  if (!state_->done) state_->GiveUpLocked();
}

bool TGetThumbnailThd::written() const {
  std::lock_guard lock(state_->mutex);
  return state_->written;
}

bool MakeThumbnail(const fs::path& video, const fs::path& image) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(image, ec))) return false;
  TGetThumbnailThd thread(video, image);
  return thread.waitOrGiveUp(TGetThumbnailThd::kWaitMs);
}
