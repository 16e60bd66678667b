// Building blocks shared by every part of the library: the steady clock, the
// tunable time limits, a stop signal that every blocking wait also watches,
// worker threads with a bounded stop, and the receive buffer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Socket.h"
#include "platform/WorkerThread.h"

namespace tidepull {

// Milliseconds of a steady 64-bit clock; never wraps, never jumps.
std::uint64_t NowMs();

// Time limits of the library. Tests shorten them; nothing else changes them.
struct Timings {
  int statusPeriodMs = 2000;      // one status per session this often
  int stopBackstopMs = 120000;    // a thread not ended by then is detached
  int retryPauseMs = 1000;        // pause between connect tries
  int receiveTimeoutMs = 120000;  // per wait of a receive, send or connect
  int startDeadlineMs = 60000;    // from connecting to the first media, all reconnections included
  int snifferWakeMs = 10000;      // sniffer pass without new data this often
  bool setReceiveBuffer = true;   // SO_RCVBUF 0x40000 on the client socket
};
Timings& GetTimings();

// Level-triggered stop: once signalled it stays signalled. Its descriptor can
// be put in a poll set beside a socket.
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  bool Valid() const { return waker_.valid(); }
  void Signal();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  int Fd() const { return waker_.fd(); }
  // Waits up to `ms` (negative: forever); true when the stop came.
  bool WaitFor(int ms) const;

 private:
  platform::Waker waker_;  // never drained, so it stays readable once woken
  std::atomic<bool> set_{false};
};

// A thread with a stop signal. Stop() signals and waits up to the backstop;
// a thread still running after that is detached, and whatever its function
// captured (shared_ptr) stays alive until it ends. Never killed.
class Worker {
 public:
  Worker() = default;
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // 0, or non-zero when the signal or the thread cannot be created.
  int Start(std::function<void(const StopSignal&)> body);
  // True when the thread ended (or never ran); false when it was detached.
  bool Stop();
  bool Running() const { return thread_.Running(); }
  const StopSignal* Signal() const { return stop_.get(); }

 private:
  std::shared_ptr<StopSignal> stop_;  // shared with the thread: a detached one may still look at it
  platform::WorkerThread thread_;
};

// A byte buffer with a read and a write position; unread bytes lie between.
class IoBuffer {
 public:
  // 0, or 9 when the storage cannot be had.
  int Allocate(std::size_t size);
  void Release();
  std::size_t Capacity() const { return cap_; }
  std::uint8_t* ReadPtr() { return data_.get() + rpos_; }
  std::uint8_t* WritePtr() { return data_.get() + wpos_; }
  std::size_t Unread() const { return wpos_ - rpos_; }
  std::size_t Free() const { return cap_ - wpos_; }
  void Consume(std::size_t n) { rpos_ += n; }
  void Produce(std::size_t n) { wpos_ += n; }
  void Empty() { rpos_ = wpos_ = 0; }
  // Moves the unread bytes to the start.
  void Compact();
  // 0, or 1 (nothing copied) when the bytes do not fit.
  int Append(const void* bytes, std::size_t n);

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t cap_ = 0, rpos_ = 0, wpos_ = 0;
};

inline std::uint32_t ReadBe32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint32_t ReadBe24(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
inline std::uint16_t ReadBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline void PutBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void PutBe24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 16);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v);
}

}  // namespace tidepull
