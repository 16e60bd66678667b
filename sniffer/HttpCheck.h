// The HTTP candidate check: asks the server for the candidate's headers and
// decides from Content-Type (and Content-Length) whether it serves media.
#pragma once

#include "common/Records.h"
#include "platform/WorkerThread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ravelock {

// `value` is trimmed and lower-cased; big: Content-Length above 204800.
// True when accepted, with the extension in `ext`.
bool ExtFromContentType(std::string_view value, bool big, std::string& ext);

// Keeps a flood of requests from becoming a flood of checks: one address
// (with the same referer and user agent) is checked at most once per window,
// and checks start at a bounded rate (a token bucket). Not thread-safe.
class CheckThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::chrono::milliseconds window{10000};
    double perSecond = 20;  // sustained checks a second
    double burst = 40;      // checks that may start at once
  };
  explicit CheckThrottle(Options options) : options_(options), tokens_(options.burst) {}

  enum class Verdict { Check, Repeat, OverRate };
  Verdict Admit(const std::string& key, Clock::time_point now);
  std::size_t remembered() const { return seen_.size(); }

 private:
  Options options_;
  double tokens_;
  Clock::time_point refilled_{};
  bool started_ = false;
  // Keys checked within the window, oldest first, and the same keys for look-up.
  std::deque<std::pair<Clock::time_point, std::string>> order_;
  std::unordered_map<std::string, Clock::time_point> seen_;
};

// The throttle's key: the address, the referer and the user agent.
std::string CheckKey(const TSnifferReport& r);

struct HttpCheckOptions {
  int workers = 8;
  std::size_t queueMax = 256;
  CheckThrottle::Options throttle;
  long connectTimeoutMs = 15000;
  long totalTimeoutMs = 30000;
  std::size_t headerBufferSize = 1300;  // raw response headers that do not fit are not read
};

struct ProbeResult {
  bool accepted = false;
  std::string ext;  // set when Content-Type decided
};

// `cancel` aborts a transfer in progress when it becomes true.
ProbeResult ProbeHttpUrl(const std::string& url, std::string_view referer, std::string_view userAgent, int tag,
                         const HttpCheckOptions& options, const std::atomic<bool>* cancel);

// One check per candidate on a bounded pool of workers. What the workers use
// lives in a shared part that each worker holds, so a worker left behind by
// Shutdown may outlive the pool; its result is then dropped.
class HttpCheckPool {
 public:
  using ReportFn = std::function<void(const TSnifferReport&)>;
  HttpCheckPool(HttpCheckOptions options, ReportFn report);
  ~HttpCheckPool();

  // False (and counted) when the queue is full, the pool is shut down, the
  // same address was checked a moment ago or checks come too fast.
  bool Submit(const TSnifferReport& r);
  // Stops taking candidates, cancels the checks in progress and waits up to
  // `bound` for the workers. False when one did not end in time (it is then
  // left detached, and reports nothing).
  bool Shutdown(std::chrono::milliseconds bound);

  std::uint64_t drops() const;
  std::uint64_t repeats() const;
  std::uint64_t overRate() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::vector<std::unique_ptr<platform::WorkerThread>> workers_;
};

}  // namespace ravelock
