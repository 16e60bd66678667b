// The HTTP download engine: one worker thread per task, libcurl underneath.
// It resumes from the end of the output file, tries three times, reports its
// progress through the status callback and makes the task's thumbnail once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/DownloadEngine.h"
#include "platform/WorkerThread.h"

struct HttpEngineOptions {
  long connectTimeoutSec = 60;  // libcurl has no limit of its own
  long lowSpeedTimeSec = 60;    // a body that sends nothing for this long fails the attempt
  int stopWaitMs = 3000;        // Stop waits this long, then leaves the worker behind
  std::string thumbFolder;      // empty: AppFolder + "Thumbnail/"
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
  // True when Stop gave up waiting and left the worker to end on its own.
  bool LeftBehind() const { return leftBehind_; }

  struct State;

 private:
  std::shared_ptr<State> st_;
  platform::WorkerThread worker_;
  bool started_ = false;
  bool leftBehind_ = false;
};
