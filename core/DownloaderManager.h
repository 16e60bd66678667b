// The engine manager: creates and frees the download engines and carries
// every status they report, from whatever thread, to the user-interface
// thread in order. A status goes engine -> StatusSink() -> QueueStatus ->
// DrainStatuses -> OnStatus (the task manager's HandleStatus). A progress
// report that finds its task's last queued status to be a progress report
// too takes its place, so an engine that reports faster than the window
// handles cannot grow the queue; every other status keeps its place.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/DownloadEngine.h"

class HttpTaskResumeAndFailure;

inline constexpr int WM_DOWNLOAD_STATUS = 1034;
inline constexpr int WM_DOWNLOAD_THUMBNAIL = 1036;

class TDownLoaderManager : public QObject {
  Q_OBJECT

 public:
  // Lives on the calling (user-interface) thread. Starts Tidepull's
  // downloader; throws std::runtime_error("pzInitRTMPDownloader Fail!") when
  // it cannot. The thumbnail folder is not kept (engines derive their own).
  TDownLoaderManager(std::string downloadFolder, std::string thumbFolder);
  ~TDownLoaderManager() override;

  // False when an engine with that ID exists; true otherwise, also when the
  // protocol makes no engine. The download folder is made on every call.
  virtual bool Start(std::string_view id, std::string_view path, bool startLater, const TSnifferReport& report);
  // The same, with the resource's complete length that the task list
  // recorded (0 when unknown): an HTTP resume is checked against it; and
  // the opened folder a guard checked `path` in (-1: none), through which
  // an HTTP engine opens its file. The caller keeps the descriptor.
  bool Start(std::string_view id, std::string_view path, bool startLater, const TSnifferReport& report,
             std::int64_t recordedTotal, int checkedFolder = -1);
  // Why the task's last download failed, as its engine (still here) says;
  // empty when it did not.
  std::string FailureReason(std::string_view id) const;
  // Stops and frees the first engine with that ID. Always true.
  virtual bool Stop(std::string_view id);
  // The folder later Start calls make; running engines keep their paths.
  void SetDownloadFolder(std::string folder) { downloadFolder_ = std::move(folder); }
  // Index of the last engine with that ID, -1 when none.
  int FindEngine(std::string_view id) const;
  TDownLoadBase* EngineAt(int index) const;
  int EngineCount() const { return static_cast<int>(engines_.size()); }

  // Carries statuses to this manager while it lives (defined in the .cpp).
  class StatusRelay;
  // The sink every engine of this manager reports through: it queues the
  // status while the manager lives and drops it after Shutdown. Any thread.
  EngineStatusSink StatusSink() const;

  // Any thread.
  void QueueStatus(const TDownloadStatus& status);
  // Tidepull's status thread.
  void QueueRtmpStatus(const RtmpDownloadStatus& status);

  // Stops every engine, shuts Tidepull down, detaches the sinks and gives
  // back the statuses that were still queued (in order). Idempotent.
  std::vector<TDownloadStatus> Shutdown();

  // Fired on the user-interface thread, once per status, in queue order;
  // a task's progress reports may be merged into its latest one.
  std::function<void(const TDownloadStatus&)> OnStatus;

 protected:
  bool event(QEvent* e) override;

 private:
  // Queues under lock_; true when a drain must be posted.
  bool EnqueueLocked(const TDownloadStatus& status);
  void DrainStatuses();
  void HandleThumbnailRequests();

  std::shared_ptr<StatusRelay> relay_;
  std::vector<std::unique_ptr<TDownLoadBase>> engines_;
  // Each HTTP task's validators, left file and last failure, across its engines.
  std::unordered_map<std::string, std::shared_ptr<HttpTaskResumeAndFailure>> httpMemory_;
  std::shared_ptr<HttpTaskResumeAndFailure> MemoryOf(std::string_view id);
  std::string downloadFolder_;
  int startFolder_ = -1;  // the checked folder of the Start under way
  std::mutex lock_;       // the queue and the thumbnail requests, nothing else
  std::vector<TDownloadStatus> queue_;
  // Tasks whose last queued status is a progress report, and where it is.
  std::unordered_map<std::string, std::size_t> progressAt_;
  bool drainPosted_ = false;                // one drain message at a time
  std::vector<std::string> thumbRequests_;  // each task once
  bool rtmpInitialised_ = false;
  bool shutDown_ = false;
};

// Tidepull's status callback: hands the status to the manager that started
// Tidepull, or drops it.
void RtmpDownloadCallback(const RtmpDownloadStatus* status);

// The record that QueueRtmpStatus makes from Tidepull's status.
TDownloadStatus RtmpStatusToDownloadStatus(const RtmpDownloadStatus& s);
