/*
 * Carries a signal into an event loop: the handler writes one byte to a socket pair, and the loop
 * sees the other end become readable. The handler takes no argument of ours, so the write end is
 * passed through a global.
 */
#include "platform/TerminationSignal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace platform {
namespace {

// The handler may only touch this: an async-signal-safe write.
std::atomic<int> g_writeFd{-1};

void OnTerminateSignal(int) {
  const int fd = g_writeFd.load();
  const char c = 1;
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(fd, &c, 1);
  }
}

}  // namespace

std::unique_ptr<TerminationSignal> TerminationSignal::Install() {
  if (g_writeFd.load() >= 0) return nullptr;  // one at a time
  int sv[2];
  // Non-blocking on both ends: a full buffer cannot hang the handler, and Consume returns at once
  // when nothing is pending.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return nullptr;
  // Set before the handlers go in, so the first signal already finds it.
  g_writeFd = sv[1];
  std::signal(SIGTERM, OnTerminateSignal);
  std::signal(SIGINT, OnTerminateSignal);
  return std::unique_ptr<TerminationSignal>(new TerminationSignal(sv[0], sv[1]));
}

TerminationSignal::~TerminationSignal() {
  // Handlers first, descriptors last, so that a later signal does not write to a closed or reused
  // number.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  g_writeFd = -1;
  ::close(writeFd_);
  ::close(readFd_);
}

void TerminationSignal::Consume() {
  char c;
  [[maybe_unused]] const ssize_t n = ::read(readFd_, &c, 1);
}

}  // namespace platform
