// A worker thread with a bounded stop. The owner asks the worker to stop its
// own way (a flag, a waker), then calls Stop(limit): the thread is joined when
// it ends in time, otherwise detached and left to end on its own. Threads are
// never killed, so whatever the body captured (hold state by shared_ptr) stays
// alive until the body returns, and the owner must drop its late results.
// Start, Stop and Running belong to the owner's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

class WorkerThread {
 public:
  // Where the one line about a detached thread goes; stderr when empty.
  using LogFn = std::function<void(const std::string&)>;

  WorkerThread() = default;
  // A thread still running here is detached without a wait: the owner is
  // expected to have called Stop.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs `body` on a new thread; false when no thread could be made (or one
  // runs already).
  bool Start(std::function<void()> body);

  // A limit that never runs out: Stop joins.
  static constexpr std::chrono::milliseconds kNoLimit{-1};

  // Waits up to `limit` for the body to return, then joins; true then (also
  // when no thread runs). Past the limit the thread is detached and `what`
  // logged once; false. Called on the worker itself (a handler that ends its
  // own owner) it detaches without a word; false.
  bool Stop(std::chrono::milliseconds limit, const std::string& what, const LogFn& log = {});

  // Waits up to `limit` for the body to return; the thread stays joinable.
  bool WaitDone(std::chrono::milliseconds limit) const;

  bool Running() const { return thread_.joinable(); }
  // Whether a Stop ever gave up on the thread.
  bool LeftBehind() const { return leftBehind_; }

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Done> done_;
  std::thread thread_;
  bool leftBehind_ = false;
};

}  // namespace platform
