#include "rtmp/Transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

namespace tidepull {

namespace {

// A name lookup in flight; it must outlive the request even when the caller
// gives up on it.
struct Lookup {
  std::string name;
  addrinfo hints{};
  gaicb cb{};
  ~Lookup() {
    if (cb.ar_result) freeaddrinfo(cb.ar_result);
  }
};

void Abandon(std::unique_ptr<Lookup> lookup) {
  if (gai_cancel(&lookup->cb) != EAI_NOTCANCELED) return;
  // Still running: let a helper wait for it, then free it.
  try {
    std::thread([l = std::move(lookup)]() mutable {
      gaicb* list[1] = {&l->cb};
      while (gai_error(&l->cb) == EAI_INPROGRESS) gai_suspend(list, 1, nullptr);
    }).detach();
  } catch (...) {
    // No thread: leaking the small request is the only safe choice.
  }
}

}  // namespace

int ResolveIPv4(const std::string& host, const StopSignal& stop, std::vector<in_addr>& out, std::uint64_t deadlineMs) {
  out.clear();
  if (host.empty()) return 1;
  in_addr numeric{};
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
    out.push_back(numeric);
    return 0;
  }
  auto lookup = std::make_unique<Lookup>();
  lookup->name = host;
  lookup->hints.ai_family = AF_INET;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->cb.ar_name = lookup->name.c_str();
  lookup->cb.ar_request = &lookup->hints;
  gaicb* list[1] = {&lookup->cb};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return 1;
  for (;;) {
    if (stop.IsSet()) {
      Abandon(std::move(lookup));
      return kRecvStopped;
    }
    if (deadlineMs != 0 && NowMs() >= deadlineMs) {
      Abandon(std::move(lookup));
      return 1;
    }
    const int e = gai_error(&lookup->cb);
    if (e != EAI_INPROGRESS) {
      if (e != 0) return 1;
      break;
    }
    timespec slice{0, 20 * 1000 * 1000};
    gai_suspend(list, 1, &slice);
  }
  for (addrinfo* a = lookup->cb.ar_result; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) out.push_back(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
  }
  return out.empty() ? 1 : 0;
}

bool TcpTransport::IsOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_ >= 0;
}

void TcpTransport::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    fd_ = -1;
  }
}

int TcpTransport::TryOnce(const in_addr& addr, std::uint16_t port, const StopSignal& stop, std::uint64_t deadlineMs) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return errno ? errno : 1;
  if (GetTimings().setReceiveBuffer) {
    const int size = 0x40000;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);  // a failure is harmless
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = addr;
  int err = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {stop.Fd(), POLLIN, 0}};
      std::uint64_t end = NowMs() + static_cast<std::uint64_t>(GetTimings().receiveTimeoutMs);
      if (deadlineMs != 0) end = std::min(end, deadlineMs);
      for (;;) {
        const std::uint64_t now = NowMs();
        if (now >= end) {
          err = ETIMEDOUT;
          break;
        }
        const int r = poll(p, 2, static_cast<int>(end - now));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          err = errno;
          break;
        }
        if (r == 0) {
          err = ETIMEDOUT;
          break;
        }
        if (p[1].revents || stop.IsSet()) {
          close(fd);
          return kRecvStopped;
        }
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        break;
      }
    }
  }
  if (err != 0) {
    close(fd);
    return err;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  return 0;
}

int TcpTransport::Connect(const in_addr& addr, std::uint16_t port, int retries, const StopSignal& stop,
                          std::uint64_t deadlineMs) {
  Close();
  int r = 1;
  for (int attempt = 0; attempt <= retries; ++attempt) {
    if (attempt > 0 && stop.WaitFor(GetTimings().retryPauseMs)) return kRecvStopped;
    if (stop.IsSet()) return kRecvStopped;
    if (deadlineMs != 0 && NowMs() >= deadlineMs) return ETIMEDOUT;
    r = TryOnce(addr, port, stop, deadlineMs);
    if (r == 0 || r == kRecvStopped) return r;
  }
  return r;
}

int TcpTransport::Send(const std::uint8_t* data, std::size_t size, const StopSignal& stop, int timeoutMs) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return 1;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = send(fd_, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return 1;
    pollfd p[2] = {{fd_, POLLOUT, 0}, {stop.Fd(), POLLIN, 0}};
    int r;
    do {
      r = poll(p, 2, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0 || p[1].revents || stop.IsSet()) return 1;
    if (p[0].revents & (POLLERR | POLLNVAL)) return 1;
  }
  return 0;
}

int TcpTransport::Recv(IoBuffer& buffer, const StopSignal& stop, int timeoutMs, std::size_t exact, std::size_t* got,
                       std::uint64_t deadlineMs) {
  std::size_t total = 0;
  if (got) *got = 0;
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd = fd_;
  }
  if (fd < 0) return kRecvError;
  for (;;) {
    if (stop.IsSet()) {
      Close();
      return kRecvStopped;
    }
    std::size_t want = buffer.Free();
    if (exact) want = std::min(want, exact - total);
    if (want == 0) return kRecvError;
    const ssize_t n = recv(fd, buffer.WritePtr(), want, MSG_DONTWAIT);
    if (n > 0) {
      buffer.Produce(static_cast<std::size_t>(n));
      total += static_cast<std::size_t>(n);
      if (got) *got = total;
      if (!exact || total >= exact) return kRecvOk;
      continue;
    }
    if (n == 0) {
      Close();
      return kRecvError;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      Close();
      return kRecvError;
    }
    int wait = timeoutMs;
    if (deadlineMs != 0) {
      const std::uint64_t now = NowMs();
      if (now >= deadlineMs) return kRecvTimeout;
      wait = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(timeoutMs), deadlineMs - now));
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
    int r;
    do {
      r = poll(p, 2, wait);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      Close();
      return kRecvError;
    }
    if (p[1].revents || stop.IsSet()) {
      Close();
      return kRecvStopped;
    }
    if (r == 0) return kRecvTimeout;
  }
}

}  // namespace tidepull
