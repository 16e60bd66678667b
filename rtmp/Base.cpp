/*
 * Implements the shared clock, stop signal, worker threads and byte buffer. Worker::Start gives
 * the thread body a shared StopSignal, and Worker::Stop sets its flag, wakes its descriptor and
 * waits a bounded time. IoBuffer needs Allocate before bytes go in; they enter at wpos_ and leave
 * at rpos_.
 */
#include "rtmp/Base.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

namespace tidepull {

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

Timings& GetTimings() {
  static Timings timings;
  return timings;
}

void StopSignal::Signal() {
  // The flag is set before the wake, so a waiter that wakes up finds it set.
  set_.store(true, std::memory_order_release);
  waker_.wake();
}

bool StopSignal::WaitFor(int ms) const {
  if (IsSet()) return true;
  if (!Valid()) return false;
  const std::uint64_t end = ms < 0 ? 0 : NowMs() + static_cast<std::uint64_t>(ms);
  for (;;) {
    int wait = -1;
    if (ms >= 0) {
      const std::uint64_t now = NowMs();
      if (now >= end) return IsSet();
      wait = static_cast<int>(end - now);
    }
    pollfd p{Fd(), POLLIN, 0};
    const int r = poll(&p, 1, wait);
    if (r > 0 || IsSet()) return true;
    // An interrupted poll loops and recomputes the wait from the fixed end time, so interruptions
    // do not extend it.
    if (r < 0 && errno != EINTR) return IsSet();
  }
}

int Worker::Start(std::function<void(const StopSignal&)> body) {
  if (thread_.Running()) return 0;
  std::shared_ptr<StopSignal> stop;
  try {
    stop = std::make_shared<StopSignal>();
  } catch (const std::bad_alloc&) {
    return 1;
  }
  if (!stop->Valid()) return 1;
  stop_ = stop;  // set before the thread runs: its body may ask for the signal
  if (!thread_.Start([stop, body = std::move(body)] { body(*stop); })) {
    stop_.reset();
    return 1;
  }
  return 0;
}

bool Worker::Stop() {
  if (!thread_.Running()) return true;
  stop_->Signal();
  return thread_.Stop(std::chrono::milliseconds(GetTimings().stopBackstopMs), "Tidepull worker");
}

int IoBuffer::Allocate(std::size_t size) {
  // Existing storage is kept, whatever size is asked for.
  if (data_) return 0;
  data_.reset(new (std::nothrow) std::uint8_t[size]);
  if (!data_) return 9;
  cap_ = size;
  rpos_ = wpos_ = 0;
  return 0;
}

void IoBuffer::Release() {
  data_.reset();
  cap_ = rpos_ = wpos_ = 0;
}

void IoBuffer::Compact() {
  if (rpos_ == 0) return;
  const std::size_t n = Unread();
  if (n) std::memmove(data_.get(), data_.get() + rpos_, n);
  rpos_ = 0;
  wpos_ = n;
}

int IoBuffer::Append(const void* bytes, std::size_t n) {
  // Free counts the space after wpos_ only. With capacity 10, rpos_ 4 and wpos_ 10 nothing fits
  // until Compact frees 4 bytes.
  if (n > Free()) return 1;
  if (n) std::memcpy(data_.get() + wpos_, bytes, n);
  wpos_ += n;
  return 0;
}

}  // namespace tidepull
