// The HTTP download engine: one worker thread per task, libcurl underneath.
// It resumes from the end of the output file, asks again while answers add
// bytes and gives up after three that add none, reports its progress through
// the status callback and makes the task's thumbnail once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/DownloadEngine.h"
#include "platform/WorkerThread.h"

// What this run learnt of one HTTP task, kept by the engine manager across
// the task's engines (pause, start again) and shared with a running worker:
// the validators of the server's file that the bytes held came from, the file
// the engine left at the output path, and why the task's last download
// failed. A resume is checked against the first two, so that a file never
// joins two versions of the resource nor continues a file put in its place.
// Nothing of it is kept across restarts.
class HttpTaskResumeAndFailure {
 public:
  struct Validators {
    std::int64_t total = 0;    // its complete length; 0 when unknown
    std::string etag;          // weak or strong, as the server wrote it; else empty
    std::string lastModified;  // as the server wrote it
  };
  // The file an attempt left at the output path (or found there first), its
  // size and modification time then.
  struct LeftFile {
    bool known = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
  };
  Validators Get() const;
  void Set(Validators v);
  // The total the task list recorded, taken when this run knows none.
  void SeedTotal(std::int64_t total);
  LeftFile Left() const;
  void SetLeft(LeftFile f);
  // Why the task's last download failed; empty when it did not.
  std::string Failure() const;
  void SetFailure(std::string why);

 private:
  mutable std::mutex m_;
  Validators v_;
  LeftFile left_;
  std::string failure_;
};

struct HttpEngineOptions {
  long connectTimeoutSec = 60;                       // libcurl has no limit of its own
  long lowSpeedTimeSec = 60;                         // a body that sends nothing for this long fails the attempt
  int stopWaitMs = 3000;                             // Stop waits this long, then leaves the worker behind
  std::string thumbFolder;                           // empty: AppFolder + "Thumbnail/"
  std::shared_ptr<HttpTaskResumeAndFailure> memory;  // null: the engine keeps its own
  // The opened folder the output file is in, as a guard checked it; the
  // engine keeps a duplicate and opens the file only through it. -1: the
  // engine opens the output path's folder once, at its first attempt.
  int folder = -1;
};

// The speed sample, throttle and thumbnail decision per block, on an
// injected millisecond clock.
class HttpProgressMeter {
 public:
  struct Step {
    bool report = false;  // send 104 with speed and percent
    std::int32_t speed = 0;
    std::int32_t percent = 0;
    bool thumbnail = false;  // make the thumbnail now
  };
  void StartClock(std::int64_t nowMs) { lastSample_ = nowMs; }
  // Each attempt counts its own bytes against its offset and total.
  void BeginAttempt(std::int64_t offset, std::int64_t total) {
    offset_ = offset;
    total_ = total;
    bytesRead_ = 0;
  }
  // Sleep 20 ms before counting the next block.
  bool Throttle() const { return speed_ > 200; }
  Step OnBlock(std::int64_t n, std::int64_t nowMs);
  std::int64_t BytesRead() const { return bytesRead_; }
  std::int32_t Speed() const { return speed_; }

 private:
  std::int64_t lastSample_ = 0;
  std::int64_t sinceSample_ = 0;
  std::int64_t bytesRead_ = 0;
  std::int64_t offset_ = 0;
  std::int64_t total_ = 0;
  std::int32_t speed_ = 0;
  bool thumbRequested_ = false;
};

class THttpDownloader : public TDownLoadBase {
 public:
  THttpDownloader(std::string id, EngineStatusSink callback, bool startLater, std::string outputPath,
                  const TSnifferReport& report, HttpEngineOptions options = {});
  ~THttpDownloader() override;

  std::string GetTaskID() const override;
  void Start() override;
  // Cooperative: the transfer ends at its next block or progress tick. A
  // worker that outlives the bounded wait is left to finish on its own.
  void Stop() override;
  void RequestStop() override;

  bool Finished() const;
  // Why the download failed, once it sent dscFailed.
  std::string Failure() const override;
  // True when Stop gave up waiting and left the worker to end on its own.
  bool LeftBehind() const { return leftBehind_; }

  struct State;

 private:
  std::shared_ptr<State> st_;
  platform::WorkerThread worker_;
  bool started_ = false;
  bool leftBehind_ = false;
};
