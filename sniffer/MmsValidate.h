// Windows Media candidates: one probe program per request, answering with
// one TValidatorResult over a message pipe.
#pragma once

#include "common/Records.h"
#include "outside/ipc/IPC.h"
#include "platform/Process.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ravelock {

using ::TValidatorResult;

struct MmsOptions {
  std::string probeProgram;                       // absolute path of the probe program
  std::chrono::milliseconds taskDeadline{60000};  // an unanswered probe is given up then
  std::size_t maxLive = 8;                        // probes running at once
  // The probe's own requests for its target (some of its protocols cannot
  // carry a marker) arrive while it runs or just after it answered.
  std::chrono::milliseconds ownLinger{10000};
};

class TMMSValidateMgr {
 public:
  using ReportFn = std::function<void(const TSnifferReport&)>;
  TMMSValidateMgr(ReportFn report, MmsOptions options);
  // Destroys every pipe (no answer is handled afterwards) and ends the probes.
  ~TMMSValidateMgr();

  // Worker thread: starts one probe for the request, unless its target is
  // being probed or was a moment ago (such a request is the probe's own).
  void Validate(const TSnifferReport& r);
  // A pipe's thread: one answer.
  int OnValidatorResult(const void* data, std::uint32_t size);

  std::size_t liveTasks();
  std::uint64_t dropped() const { return dropped_; }
  // Requests taken for a running probe's own.
  std::uint64_t ownRequests();

 private:
  struct Task {
    TSnifferReport report;
    IPCServer* server = nullptr;
    std::int32_t number = 0;
    std::optional<platform::ChildProcess> child;
    std::chrono::steady_clock::time_point deadline;
  };
  // Takes finished and expired tasks off the list (lock held); the caller
  // frees them without the lock, so a pipe thread waiting for it is never
  // joined while we hold it.
  std::vector<std::unique_ptr<Task>> TakeFinishedLocked();
  static void Free(std::vector<std::unique_ptr<Task>>& tasks);

  ReportFn report_;
  MmsOptions options_;
  std::mutex mu_;  // the manager lock; may be held while the report lock is taken
  std::int32_t lastNumber_ = 0;
  std::vector<std::unique_ptr<Task>> tasks_;
  std::vector<std::int32_t> finished_;
  std::vector<platform::ChildProcess> ending_;  // answered probes not yet reaped
  // Targets (lower-case) of probes that ended lately, with the time they ended.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> lately_;
  std::uint64_t own_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace ravelock
