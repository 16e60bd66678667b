/*
 * Helpers for Unix sockets and for threads that sleep in poll(). A service thread sits in
 * ServiceLoop, which polls a Waker's eventfd next to the descriptor it serves, so another thread
 * can get it out of an endless wait. The address, credential, time-out and naming functions keep
 * no state between calls and can be used on their own.
 */
#include "platform/Socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {

bool UnixAddress(std::string_view name, sockaddr_un* addr, socklen_t* len) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (name.empty() || name.size() >= sizeof addr->sun_path) return false;
  // A path ends at its first NUL, so an embedded one would name a different socket than the
  // caller's text.
  if (name.find('\0') != std::string_view::npos) return false;
  std::memcpy(addr->sun_path, name.data(), name.size());
  // The '@' gives way to the NUL that marks an abstract name. There each counted byte belongs to
  // the name, so the length stops at the last character: "@ab" counts 3 bytes of sun_path, while
  // the path "/ab" counts 4 with its closing NUL.
  if (name[0] == '@') {
    if (name.size() < 2) return false;
    addr->sun_path[0] = '\0';
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  } else {
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  }
  return true;
}

int AcceptCloseOnExec(int listenFd) {
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return fd;
}

std::optional<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

bool PeerIsSameUser(int fd) {
  auto uid = PeerUid(fd);
  return uid && *uid == ::geteuid();
}

void SetSocketTimeouts(int fd, std::chrono::milliseconds send, std::chrono::milliseconds receive) {
  auto tv = [](std::chrono::milliseconds ms) {
    timeval t{};
    t.tv_sec = static_cast<time_t>(ms.count() / 1000);
    // 1500 ms becomes 1 s and 500000 us. A zero timeval means no time-out to the kernel, not an
    // immediate return.
    t.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return t;
  };
  timeval s = tv(send), r = tv(receive);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
}

bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int ms = -1;
    if (timeout.count() >= 0) {
      // The time left is worked out again on each pass, so a poll cut short by signals does not
      // stretch the total wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t r = ::getrandom(raw.data() + got, bytes - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;  // no entropy source: fall through with what we have (never on Linux >= 3.17)
    }
    got += static_cast<size_t>(r);
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Waker::wake() {
  std::uint64_t one = 1;
  if (fd_ && ::write(fd_.get(), &one, sizeof one) < 0) {
    // a full counter still wakes the reader
  }
}

void Waker::drain() {
  std::uint64_t v;
  // One read returns the whole counter and sets it back to zero, so several wakes before it count
  // as one.
  if (fd_ && ::read(fd_.get(), &v, sizeof v) < 0) {
    // nothing pending
  }
}

void ServiceLoop(Waker& waker, const std::atomic<bool>& stopping, int fd, const std::function<void(bool)>& round) {
  pollfd fds[2] = {{waker.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  while (!stopping) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Whoever stops the loop must set the flag before calling wake(); the other way round, the
    // wake-up could be drained while the flag is still clear and the next poll would sleep on.
    if (stopping) break;
    // Drained before the round, so a wake that comes during the round stays pending and makes the
    // next poll return at once.
    if (fds[0].revents & POLLIN) waker.drain();
    round((fds[1].revents & POLLIN) != 0);
  }
}

std::string NameKey(std::string_view name) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  std::string out;
  for (unsigned char c : name) {
    if (out.size() >= 32) break;
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += safe ? static_cast<char>(c) : '_';
  }
  static const char digits[] = "0123456789abcdef";
  out += '.';
  // Highest four bits first and leading zeros kept, always 16 digits: a key is at most 32 + 1 + 16
  // = 49 characters long.
  for (int i = 60; i >= 0; i -= 4) out += digits[(h >> i) & 15];
  return out;
}

}  // namespace platform
