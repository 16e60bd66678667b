// Thread base with a counted pause, an abort request and a done state.
// Its diagnostic lines go to standard output.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace netscoop {

class BaseThread {
 public:
  enum State { Idle = 0, Running = 1, Paused = 2, Ended = 3 };

  BaseThread();
  virtual ~BaseThread();
  BaseThread(const BaseThread&) = delete;
  BaseThread& operator=(const BaseThread&) = delete;

  // 1 started, 0 when active already or the thread could not be made.
  // `startPaused` starts it with one pause already counted.
  int Start(bool startPaused = false);
  int Pause();
  int Resume();
  bool IsActive() const;
  int Abort();
  // true when the thread had ended within `timeout` (a negative one waits without limit).
  bool Wait(std::chrono::milliseconds timeout);

  State state() const { return state_.load(); }

 protected:
  virtual void Run();
  bool aborted() const { return abort_.load(); }
  bool paused() const { return state_.load() == Paused; }
  // Sleeps up to `timeout`, waking at once on abort or a pause change.
  void Nap(std::chrono::milliseconds timeout);
  // Must be called at the start of every derived destructor, so Run never
  // sees a half-destroyed object.
  void Shutdown();

 private:
  void ThreadFunc();

  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> abort_{false};
  bool done_ = true;
  int pauseCount_ = 0;
  std::atomic<State> state_{Idle};
  bool shutDown_ = false;
};

}  // namespace netscoop
