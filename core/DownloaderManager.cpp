#include "core/DownloaderManager.h"

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "common/Guid.h"
#include "core/HttpDownloader.h"
#include "core/RtmpDownloader.h"
#include "platform/UiPost.h"
#include "rtmp/Tidepull.h"

// Carries statuses from any thread to one manager while it lives. Engines and
// their helper threads hold the relay, never the manager. Lock order:
// Tidepull's lock, then the relay's, then the manager's queue lock. Never
// call Tidepull while holding it.
class TDownLoaderManager::StatusRelay {
 public:
  explicit StatusRelay(TDownLoaderManager* manager) : manager_(manager) {}
  void Queue(const TDownloadStatus& status) {
    std::lock_guard lock(mutex_);
    if (manager_) manager_->QueueStatus(status);
  }
  void QueueRtmp(const RtmpDownloadStatus& status) {
    std::lock_guard lock(mutex_);
    if (manager_) manager_->QueueRtmpStatus(status);
  }
  void Detach() {
    std::lock_guard lock(mutex_);
    manager_ = nullptr;
  }

 private:
  std::mutex mutex_;
  TDownLoaderManager* manager_;
};

namespace {

// Tidepull's status callback carries no context, and Tidepull runs one
// downloader per process: its statuses go to the relay of the manager that
// started it.
std::mutex gTidepullMutex;
std::shared_ptr<TDownLoaderManager::StatusRelay> gTidepullRelay;

}  // namespace

void RtmpDownloadCallback(const RtmpDownloadStatus* status) {
  if (!status) return;
  try {
    std::shared_ptr<TDownLoaderManager::StatusRelay> relay;
    {
      std::lock_guard lock(gTidepullMutex);
      relay = gTidepullRelay;
    }
    if (relay) relay->QueueRtmp(*status);
  } catch (...) {
    // A status that cannot be queued goes no further.
  }
}

TDownloadStatus RtmpStatusToDownloadStatus(const RtmpDownloadStatus& s) {
  Guid g;
  std::copy(std::begin(s.guid), std::end(s.guid), g.bytes.begin());
  TDownloadStatus st = taskrec::MakeStatus(GuidToString(g), s.code);
  st.percent = s.percent;
  st.speed = static_cast<std::int32_t>(std::min<std::uint32_t>(s.speed, INT32_MAX));
  st.total = 0;
  st.live = s.duration == -1 ? 1 : 0;
  return st;
}

TDownLoaderManager::TDownLoaderManager(std::string downloadFolder, std::string /*thumbFolder*/)
    : relay_(std::make_shared<StatusRelay>(this)), downloadFolder_(std::move(downloadFolder)) {
  {
    std::lock_guard lock(gTidepullMutex);
    gTidepullRelay = relay_;
  }
  if (pzInitRTMPDownloader(&RtmpDownloadCallback) != 0) {
    relay_->Detach();
    std::lock_guard lock(gTidepullMutex);
    if (gTidepullRelay == relay_) gTidepullRelay.reset();
    throw std::runtime_error("pzInitRTMPDownloader Fail!");
  }
  rtmpInitialised_ = true;
}

TDownLoaderManager::~TDownLoaderManager() { Shutdown(); }

EngineStatusSink TDownLoaderManager::StatusSink() const {
  return [relay = relay_](const TDownloadStatus& status) { relay->Queue(status); };
}

std::vector<TDownloadStatus> TDownLoaderManager::Shutdown() {
  if (shutDown_) return {};
  shutDown_ = true;
  // Engines still report while they stop; their last statuses are kept.
  for (auto& e : engines_)
    if (e) e->RequestStop();
  for (auto& e : engines_) {
    try {
      e.reset();
    } catch (...) {
      // The next engine is freed all the same.
    }
  }
  engines_.clear();
  relay_->Detach();
  {
    std::lock_guard lock(gTidepullMutex);
    if (gTidepullRelay == relay_) gTidepullRelay.reset();
  }
  if (rtmpInitialised_) pzUninitRTMPDownloader();
  rtmpInitialised_ = false;
  std::lock_guard lock(lock_);
  std::vector<TDownloadStatus> left;
  left.swap(queue_);
  progressAt_.clear();
  thumbRequests_.clear();
  return left;
}

bool TDownLoaderManager::Start(std::string_view id, std::string_view path, bool startLater,
                               const TSnifferReport& report) {
  if (shutDown_) return false;
  const bool found = FindEngine(id) >= 0;
  std::error_code ec;
  if (!downloadFolder_.empty()) std::filesystem::create_directories(downloadFolder_, ec);
  if (found) return false;
  TSnifferReport copy = report;
  TerminateFields(copy);
  const std::string_view proto = taskrec::Trim(FieldView(copy.szProtocol));
  if (taskrec::EqualNoCase(proto, "HTTP")) {
    HttpEngineOptions options;
    options.memory = MemoryOf(id);
    options.folder = std::exchange(startFolder_, -1);
    engines_.push_back(std::make_unique<THttpDownloader>(std::string(id), StatusSink(), startLater, std::string(path),
                                                         copy, std::move(options)));
  } else if (taskrec::EqualNoCase(proto, "RTMP")) {
    engines_.push_back(std::make_unique<TRtmpDownloader>(std::string(id), StatusSink(), std::string(path), copy.rtmp));
  }
  return true;
}

bool TDownLoaderManager::Start(std::string_view id, std::string_view path, bool startLater,
                               const TSnifferReport& report, std::int64_t recordedTotal, int checkedFolder) {
  TSnifferReport copy = report;
  TerminateFields(copy);
  if (!shutDown_ && FindEngine(id) < 0 && taskrec::EqualNoCase(taskrec::Trim(FieldView(copy.szProtocol)), "HTTP"))
    MemoryOf(id)->SeedTotal(recordedTotal);
  // Handed to the engine the call below makes (the overridable call keeps
  // its form); a Start that makes none leaves it unused.
  startFolder_ = checkedFolder;
  const bool started = Start(id, path, startLater, report);
  startFolder_ = -1;
  return started;
}

std::shared_ptr<HttpTaskResumeAndFailure> TDownLoaderManager::MemoryOf(std::string_view id) {
  auto& m = httpMemory_[std::string(id)];
  if (!m) m = std::make_shared<HttpTaskResumeAndFailure>();
  return m;
}

std::string TDownLoaderManager::FailureReason(std::string_view id) const {
  const TDownLoadBase* engine = EngineAt(FindEngine(id));
  return engine ? engine->Failure() : std::string();
}

bool TDownLoaderManager::Stop(std::string_view id) {
  for (auto it = engines_.begin(); it != engines_.end(); ++it) {
    if (*it && (*it)->GetTaskID() == id) {
      (*it)->Stop();
      it->reset();
      engines_.erase(it);
      break;
    }
  }
  return true;
}

int TDownLoaderManager::FindEngine(std::string_view id) const {
  for (int i = static_cast<int>(engines_.size()) - 1; i >= 0; --i)
    if (engines_[i] && engines_[i]->GetTaskID() == id) return i;
  return -1;
}

TDownLoadBase* TDownLoaderManager::EngineAt(int index) const {
  return index >= 0 && index < EngineCount() ? engines_[index].get() : nullptr;
}

bool TDownLoaderManager::EnqueueLocked(const TDownloadStatus& status) {
  std::string id(FieldView(status.id));
  if (status.code == dscDownloading) {
    const auto at = progressAt_.find(id);
    if (at != progressAt_.end()) {
      queue_[at->second] = status;
    } else {
      queue_.push_back(status);
      progressAt_.emplace(std::move(id), queue_.size() - 1);
    }
  } else {
    queue_.push_back(status);
    progressAt_.erase(id);
  }
  const bool post = !drainPosted_;
  drainPosted_ = true;
  return post;
}

void TDownLoaderManager::QueueStatus(const TDownloadStatus& status) {
  bool post;
  {
    std::lock_guard lock(lock_);
    post = EnqueueLocked(status);
  }
  if (post) platform::PostMessageTo(this, WM_DOWNLOAD_STATUS);
}

void TDownLoaderManager::QueueRtmpStatus(const RtmpDownloadStatus& status) {
  const TDownloadStatus st = RtmpStatusToDownloadStatus(status);
  bool post, postThumb = false;
  {
    std::lock_guard lock(lock_);
    post = EnqueueLocked(st);
    const std::string_view id = FieldView(st.id);
    if (status.bytesWritten > 204800 &&
        std::find(thumbRequests_.begin(), thumbRequests_.end(), id) == thumbRequests_.end()) {
      postThumb = thumbRequests_.empty();
      thumbRequests_.emplace_back(id);
    }
  }
  if (postThumb) platform::PostMessageTo(this, WM_DOWNLOAD_THUMBNAIL);
  if (post) platform::PostMessageTo(this, WM_DOWNLOAD_STATUS);
}

bool TDownLoaderManager::event(QEvent* e) {
  if (e->type() != platform::MessageEvent::eventType()) return QObject::event(e);
  const int msg = static_cast<platform::MessageEvent*>(e)->message;
  if (msg == WM_DOWNLOAD_STATUS)
    DrainStatuses();
  else if (msg == WM_DOWNLOAD_THUMBNAIL)
    HandleThumbnailRequests();
  return true;
}

void TDownLoaderManager::DrainStatuses() {
  // Only what was queued when the drain began: engines that keep reporting
  // meanwhile cannot hold the window here. A local list also keeps a handler
  // that runs a nested event loop from seeing a record twice.
  std::vector<TDownloadStatus> drain;
  {
    std::lock_guard lock(lock_);
    drain.swap(queue_);
    progressAt_.clear();
    drainPosted_ = false;
  }
  for (const TDownloadStatus& st : drain) {
    try {
      if (OnStatus) OnStatus(st);
    } catch (...) {
      // One failing record does not stop the others.
    }
  }
}

void TDownLoaderManager::HandleThumbnailRequests() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(lock_);
    ids.swap(thumbRequests_);
  }
  for (const std::string& id : ids) {
    if (auto* rtmp = dynamic_cast<TRtmpDownloader*>(EngineAt(FindEngine(id)))) rtmp->MakeThumbnail();
  }
}
