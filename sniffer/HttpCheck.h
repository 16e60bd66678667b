// The HTTP candidate check: asks the server for the candidate's headers and
// decides from Content-Type (and Content-Length) whether it serves media.
#pragma once

#include "common/Records.h"
#include "platform/WorkerThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ravelock {

// `value` is trimmed and lower-cased; big: Content-Length above 204800.
// True when accepted, with the extension in `ext`.
bool ExtFromContentType(std::string_view value, bool big, std::string& ext);

struct HttpCheckOptions {
  int workers = 8;
  std::size_t queueMax = 256;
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

// One check per candidate on a bounded pool of workers.
class HttpCheckPool {
 public:
  using ReportFn = std::function<void(const TSnifferReport&)>;
  HttpCheckPool(HttpCheckOptions options, ReportFn report);
  ~HttpCheckPool();

  // False (and counted) when the queue is full or the pool is shut down.
  bool Submit(const TSnifferReport& r);
  // Stops taking candidates, cancels the checks in progress and waits up to
  // `bound` for the workers. False when one did not end in time (it is then
  // left detached; the caller ends the process).
  bool Shutdown(std::chrono::milliseconds bound);

  std::uint64_t drops() const { return drops_.load(); }

 private:
  void Work();
  void Check(TSnifferReport r);

  HttpCheckOptions options_;
  ReportFn report_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TSnifferReport> queue_;
  std::vector<std::unique_ptr<platform::WorkerThread>> workers_;
  bool stopping_ = false;
  std::atomic<bool> cancel_{false};
  std::atomic<std::uint64_t> drops_{0};
};

}  // namespace ravelock
