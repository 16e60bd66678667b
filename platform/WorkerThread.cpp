/*
 * Runs a body on a thread and reports its end through a shared Done record, which gives the owner
 * something it can wait on with a limit; std::thread::join has none.
 */
#include "platform/WorkerThread.h"

#include <cstdio>
#include <system_error>

namespace platform {

WorkerThread::~WorkerThread() {
  if (thread_.joinable()) thread_.detach();
}

bool WorkerThread::Start(std::function<void()> body) {
  if (thread_.joinable() || !body) return false;
  // A fresh record for each start, owned by thread and owner together: a detached thread can still
  // announce its end after the WorkerThread is gone.
  auto done = std::make_shared<Done>();
  try {
    thread_ = std::thread([done, body = std::move(body)]() mutable {
      body();
      body = nullptr;  // release what it captured before announcing the end
      std::lock_guard<std::mutex> lock(done->mu);
      done->done = true;
      done->cv.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  }
  done_ = std::move(done);
  return true;
}

bool WorkerThread::WaitDone(std::chrono::milliseconds limit) const {
  if (!done_) return true;
  std::unique_lock<std::mutex> lock(done_->mu);
  return done_->cv.wait_for(lock, limit, [this] { return done_->done; });
}

bool WorkerThread::Stop(std::chrono::milliseconds limit, const std::string& what, const LogFn& log) {
  if (!thread_.joinable()) return true;
  // A thread cannot join itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return false;
  }
  // A negative limit goes straight to join. After WaitDone the body has already returned, so the
  // join is short.
  if (limit < std::chrono::milliseconds(0) || WaitDone(limit)) {
    thread_.join();
    return true;
  }
  thread_.detach();
  if (!leftBehind_) {
    leftBehind_ = true;
    const std::string line =
        what + ": worker thread still running after " + std::to_string(limit.count()) + " ms; left to end on its own";
    if (log)
      log(line);
    else
      std::fprintf(stderr, "%s\n", line.c_str());
  }
  return false;
}

}  // namespace platform
