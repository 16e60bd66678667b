/*
 * Runs one worker thread that can be paused, aborted and waited for. Start makes the thread;
 * ThreadFunc calls the virtual Run and then marks the end. The controls change the state under mu_
 * and signal cv_, which wakes a Run sleeping in Nap. Run has to poll paused() and aborted()
 * itself.
 */
#include "capture/BaseThread.h"

#include <cstdio>
#include <system_error>

namespace netscoop {

BaseThread::BaseThread() {
  std::printf("BaseThread::BaseThread() [0x%zx]...\r\n", reinterpret_cast<std::size_t>(this));
}

BaseThread::~BaseThread() { Shutdown(); }

void BaseThread::Shutdown() {
  {
    std::lock_guard lock(mu_);
    // A derived destructor calls this first and the base destructor again; the second call must do
    // nothing.
    if (shutDown_) return;
    shutDown_ = true;
  }
  Abort();
  Wait(std::chrono::milliseconds(-1));
  // Wait returns once done_ is set, when ThreadFunc may still be printing, so the join is still
  // needed.
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mu_);
    pauseCount_ = 0;
  }
  state_ = Idle;
  std::printf("BaseThread::~BaseThread() [0x%zx]\r\n", reinterpret_cast<std::size_t>(this));
}

bool BaseThread::IsActive() const {
  const State s = state_.load();
  return s == Running || s == Paused;
}

int BaseThread::Start(bool startPaused) {
  std::printf("BaseThread::Start() [0x%zx]...\r\n", reinterpret_cast<std::size_t>(this));
  std::unique_lock lock(mu_);
  if (IsActive()) {
    std::printf("BaseThread::Start Failed:IsActive.\r\n");
    return 0;
  }
  if (thread_.joinable()) {  // an earlier run has ended; collect it first
    lock.unlock();
    thread_.join();
    lock.lock();
  }
  const State previous = state_.load();
  abort_ = false;
  done_ = false;
  pauseCount_ = startPaused ? 1 : 0;
  // Set before the thread exists: ThreadFunc needs mu_ to write Ended, so even a Run that returns
  // at once is not overwritten here.
  state_ = startPaused ? Paused : Running;
  try {
    thread_ = std::thread(&BaseThread::ThreadFunc, this);
  } catch (const std::system_error&) {
    abort_ = true;
    done_ = true;
    state_ = previous;
    std::printf("BaseThread::Start() Failed.\r\n");
    return 0;
  }
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

int BaseThread::Pause() {
  std::lock_guard lock(mu_);
  if (!IsActive()) return pauseCount_;
  // Pauses nest: after two calls the first Resume leaves the count at 1 and the state Paused, the
  // second reaches 0 and sets Running.
  if (++pauseCount_ == 1) state_ = Paused;
  cv_.notify_all();
  return pauseCount_;
}

int BaseThread::Resume() {
  std::lock_guard lock(mu_);
  if (IsActive() && pauseCount_ > 0) {
    if (--pauseCount_ == 0) state_ = Running;
  }
  cv_.notify_all();
  return pauseCount_;
}

int BaseThread::Abort() {
  std::lock_guard lock(mu_);
  if (!IsActive()) return 0;
  std::printf("BaseThread::Abort() SyncSetEvent ...\r\n");
  abort_ = true;
  // Dropping the pauses lets a Run that waits while paused() go on and see the abort.
  pauseCount_ = 0;
  state_ = Running;
  cv_.notify_all();
  return 1;
}

bool BaseThread::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!IsActive() && done_) {
    std::printf("BaseThread::Wait() OK no active\r\n");
    return true;
  }
  std::printf("BaseThread::Wait() ...\r\n");
  if (timeout.count() < 0) {
    cv_.wait(lock, [&] { return done_; });
  } else if (!cv_.wait_for(lock, timeout, [&] { return done_; })) {
    return false;
  }
  lock.unlock();
  std::printf("BaseThread::Wait() OK\r\n");
  return true;
}

void BaseThread::Nap(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const State at = state_.load();
  // An abort raised before the call ends the nap at once; a nested pause does not, since the state
  // stays Paused.
  cv_.wait_for(lock, timeout, [&] { return abort_.load() || state_.load() != at; });
}

void BaseThread::Run() {
  while (!abort_.load()) Nap(std::chrono::milliseconds(10));
}

void BaseThread::ThreadFunc() {
  Run();
  {
    std::lock_guard lock(mu_);
    done_ = true;
    state_ = Ended;
    cv_.notify_all();
  }
  std::printf("BaseThread::thread_func() exit.\r\n");
}

}  // namespace netscoop
