#include "rtmp/Base.h"

#include <poll.h>
#include <sys/eventfd.h>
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

StopSignal::StopSignal() { fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

StopSignal::~StopSignal() {
  if (fd_ >= 0) close(fd_);
}

void StopSignal::Signal() {
  set_.store(true, std::memory_order_release);
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    // Never read back, so the descriptor stays readable from now on.
    ssize_t r;
    do { r = write(fd_, &one, sizeof one); } while (r < 0 && errno == EINTR);
  }
}

bool StopSignal::WaitFor(int ms) const {
  if (IsSet()) return true;
  if (fd_ < 0) return false;
  const std::uint64_t end = ms < 0 ? 0 : NowMs() + static_cast<std::uint64_t>(ms);
  for (;;) {
    int wait = -1;
    if (ms >= 0) {
      const std::uint64_t now = NowMs();
      if (now >= end) return IsSet();
      wait = static_cast<int>(end - now);
    }
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, wait);
    if (r > 0 || IsSet()) return true;
    if (r < 0 && errno != EINTR) return IsSet();
  }
}

int Worker::Start(std::function<void(const StopSignal&)> body) {
  if (thread_.joinable()) return 0;
  std::shared_ptr<Shared> shared;
  try {
    shared = std::make_shared<Shared>();
  } catch (const std::bad_alloc&) {
    return 1;
  }
  if (!shared->stop.Valid()) return 1;
  shared_ = shared;  // set before the thread runs: its body may ask for the signal
  try {
    thread_ = std::thread([shared, body = std::move(body)]() mutable {
      body(shared->stop);
      body = nullptr;  // drop what it captured before announcing the end
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->done = true;
      shared->cv.notify_all();
    });
  } catch (...) {
    shared_.reset();
    return 1;
  }
  return 0;
}

bool Worker::Stop() {
  if (!thread_.joinable()) return true;
  shared_->stop.Signal();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return false;
  }
  bool done;
  {
    std::unique_lock<std::mutex> lock(shared_->mu);
    done = shared_->cv.wait_for(lock, std::chrono::milliseconds(GetTimings().stopBackstopMs),
                                [&] { return shared_->done; });
  }
  // The signal stays with the worker: a detached thread may still look at it.
  if (done) {
    thread_.join();
    return true;
  }
  thread_.detach();
  return false;
}

int IoBuffer::Allocate(std::size_t size) {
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
  if (n > Free()) return 1;
  if (n) std::memcpy(data_.get() + wpos_, bytes, n);
  wpos_ += n;
  return 0;
}

}  // namespace tidepull
