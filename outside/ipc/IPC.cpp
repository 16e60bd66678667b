/*
 * Server and client handles each share a Pipe with its worker thread, which keeps its own
 * reference while it runs. A server pipe starts with listenFd and swaps it for connFd on accept; a
 * client pipe has connFd from the start. Messages are received on the worker thread, while sends
 * go straight to the socket from the caller's thread. The mutex guards the descriptor swap and the
 * peer-gone state, cv wakes senders waiting for an accept, and the waker gets the thread out of
 * poll for a stop or a new crash handler.
 */
#include "outside/ipc/IPC.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Fd.h"
#include "platform/Socket.h"
#include "platform/WorkerThread.h"

// One SOCK_SEQPACKET connection per pipe, so every message arrives whole and
// alone. A server listens under a random abstract name, takes the first peer
// of its own user and then stops listening. Each pipe has one thread that
// polls the socket and a wake-up descriptor and calls the receive callback.

using namespace std::chrono_literals;
using platform::UniqueFd;

namespace {

constexpr auto kSendTimeout = 5000ms;
constexpr auto kAcceptWait = 5000ms;

struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  UniqueFd listenFd;  // server only, until a client is taken
  UniqueFd connFd;    // open until the pipe is destroyed, so senders never see a reused number
  // Covers the gap in which the client has left the backlog but connFd is not set yet; a sender
  // that saw neither would give up.
  bool accepting = false;
  bool peerGone = false;
  std::function<void()> onPeerGone;  // client only
  bool notified = false;
  std::atomic<bool> stopping{false};
  platform::Waker waker;
  IPCReceiveCallback callback;
  std::string name;
  platform::WorkerThread thread;
  std::vector<char> buffer;

  // Reads one message and hands it to the callback; false when the peer is gone.
  bool receiveOne() {
    int fd = connFd.get();
    for (;;) {
      // With MSG_PEEK and MSG_TRUNC a zero-length read returns the full size of the next record
      // and leaves it queued, so the buffer can be sized exactly before the real read.
      ssize_t size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      if (size < 0 && errno == EINTR) continue;
      if (size < 0 && errno == EAGAIN) return true;
      if (size <= 0) return false;  // end of stream (a zero-length record reads the same) or error
      buffer.resize(static_cast<size_t>(size));
      ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got != size) return false;
      // Called without mu held, so the callback may itself send on this pipe.
      if (!stopping && callback) callback(buffer.data(), static_cast<std::uint32_t>(size));
      return true;
    }
  }

  void acceptOne() {
    {
      std::lock_guard lk(mu);
      accepting = true;
    }
    UniqueFd fd(platform::AcceptCloseOnExec(listenFd.get()));
    bool ok = fd && platform::PeerIsSameUser(fd.get());
    if (ok) platform::SetSocketTimeouts(fd.get(), kSendTimeout, 0ms);
    {
      // The flag is cleared and connFd set under one lock, so no waiting sender sees both unset
      // for an accepted client. A refused peer leaves listenFd open for the next one.
      std::lock_guard lk(mu);
      accepting = false;
      if (ok) {
        connFd = std::move(fd);
        listenFd.reset();  // one client only: later connections are refused
      }
    }
    cv.notify_all();
  }

  void notifyIfDue() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      if (!peerGone || !onPeerGone || notified) return;
      notified = true;
      // The handler is copied out and called after the lock is released, so it can register
      // another handler without deadlock.
      fn = onPeerGone;
    }
    if (!stopping) fn();
  }

  static void run(std::shared_ptr<Pipe> self) {
    while (!self->stopping) {
      // poll ignores a negative descriptor. Once the peer is gone the slot stays -1, so a closed
      // socket does not make the loop spin, yet the waker can still bring in a late crash handler.
      pollfd fds[2] = {{self->waker.fd(), POLLIN, 0}, {-1, POLLIN, 0}};
      {
        std::lock_guard lk(self->mu);
        if (self->connFd && !self->peerGone)
          fds[1].fd = self->connFd.get();
        else if (self->listenFd)
          fds[1].fd = self->listenFd.get();
      }
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (self->stopping) break;
      if (fds[0].revents & POLLIN) self->waker.drain();
      // Any event bit counts, since poll reports POLLHUP and POLLERR unasked; the read then finds
      // out whether the peer has gone.
      if (fds[1].revents) {
        if (fds[1].fd == self->listenFd.get()) {
          self->acceptOne();
        } else if (!self->receiveOne()) {
          std::lock_guard lk(self->mu);
          self->peerGone = true;
        }
      }
      self->notifyIfDue();
    }
  }

  // The thread's function holds a reference to the Pipe that owns the thread. Moving it into run()
  // drops that reference when the loop ends, which breaks the cycle.
  bool start(std::shared_ptr<Pipe> self) {
    return thread.Start([self = std::move(self)]() mutable { Pipe::run(std::move(self)); });
  }

  void stop() {
    // The flag must be set before the wake, or the thread could wake, see no stop and go back to
    // polling.
    stopping = true;
    waker.wake();
    cv.notify_all();
    thread.Stop(platform::WorkerThread::kNoLimit, "message pipe");
  }
};

// Empty messages are refused because the receiver would take a zero-length record for end of
// stream.
bool SizeAllowed(const void* data, std::uint32_t size) { return data && size > 0 && size <= kIPCMaxMessage; }

int SendOne(int fd, const void* data, std::uint32_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t r = ::send(fd, data, size, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    return r == static_cast<ssize_t>(size) ? 0 : -1;
  }
}

std::string Utf8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as
    // F0 9F 98 80. A surrogate without its partner becomes U+FFFD.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    else if (c >= 0xD800 && c < 0xE000)
      c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

struct IPCServer {
  std::shared_ptr<Pipe> pipe;
};
struct IPCClient {
  std::shared_ptr<Pipe> pipe;
};

IPCServer* IPCCreateServer(IPCReceiveCallback callback) {
  auto pipe = std::make_shared<Pipe>();
  if (!pipe->waker.valid()) return nullptr;
  pipe->callback = std::move(callback);
  for (int attempt = 0; attempt < 4 && !pipe->listenFd; ++attempt) {
    std::string name = "@ipc-" + std::to_string(::getpid()) + "-" + platform::RandomHex(16);
    sockaddr_un addr;
    socklen_t len;
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd || !platform::UnixAddress(name, &addr, &len)) return nullptr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) continue;  // taken: draw again
    if (::listen(fd.get(), 1) != 0) return nullptr;
    pipe->listenFd = std::move(fd);
    pipe->name = name;
  }
  if (!pipe->listenFd) return nullptr;
  // Started last, because the thread reads the callback without a lock.
  if (!pipe->start(pipe)) return nullptr;
  return new IPCServer{std::move(pipe)};
}

std::string IPCGetPipeNameUtf8(IPCServer* server) { return server ? server->pipe->name : std::string(); }

std::u16string IPCGetPipeName(IPCServer* server) {
  std::string name = IPCGetPipeNameUtf8(server);
  return std::u16string(name.begin(), name.end());  // "@ipc-<pid>-<hex>" is plain ASCII
}

int IPCSendMessageToClient(IPCServer* server, const void* data, std::uint32_t size) {
  if (!server || !SizeAllowed(data, size)) return -1;
  Pipe& p = *server->pipe;
  int fd = -1;
  {
    // A client that has connected but is not yet accepted gets the message
    // once it is, rather than losing it.
    std::unique_lock lk(p.mu);
    auto deadline = std::chrono::steady_clock::now() + kAcceptWait;
    while (!p.connFd && !p.stopping) {
      bool pending = p.listenFd && platform::WaitReadable(p.listenFd.get(), 0ms);
      // With no client in the backlog or being accepted, the send fails at once instead of waiting
      // out the deadline.
      if (!p.accepting && !pending) return -1;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return -1;
      // Waiting releases mu, which acceptOne needs to store the connection. The 20 ms slices also
      // recheck the backlog.
      p.cv.wait_until(lk, std::min(deadline, now + 20ms));
    }
    if (!p.connFd) return -1;
    fd = p.connFd.get();
  }
  // Sent outside the lock, so a send that blocks on a full socket does not hold up the worker
  // thread.
  return SendOne(fd, data, size);
}

void IPCDestroyServer(IPCServer* server) {
  if (!server) return;
  server->pipe->stop();
  // Drops only the handle's reference; a worker still inside run() keeps the Pipe alive until it
  // returns.
  delete server;
}

IPCClient* IPCCreateClient(std::string_view pipeName, IPCReceiveCallback callback) {
  sockaddr_un addr;
  socklen_t len;
  if (!platform::UnixAddress(pipeName, &addr, &len)) return nullptr;
  auto pipe = std::make_shared<Pipe>();
  if (!pipe->waker.valid()) return nullptr;
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return nullptr;
  platform::SetSocketTimeouts(fd.get(), kSendTimeout, 0ms);  // also bounds a connect to a full backlog
  int r;
  do {
    // Succeeds once the connection is queued, possibly before the server has accepted it.
    r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
  } while (r != 0 && errno == EINTR);
  if (r != 0 || !platform::PeerIsSameUser(fd.get())) return nullptr;
  pipe->connFd = std::move(fd);
  pipe->callback = std::move(callback);
  pipe->name = std::string(pipeName);
  if (!pipe->start(pipe)) return nullptr;
  return new IPCClient{std::move(pipe)};
}

IPCClient* IPCCreateClient(std::u16string_view pipeName, IPCReceiveCallback callback) {
  // The temporary string lives until the call returns, and the callee copies the name it keeps.
  return IPCCreateClient(std::string_view(Utf8(pipeName)), std::move(callback));
}

void IPCSetCrashNotification(IPCClient* client, std::function<void()> onPeerGone) {
  if (!client) return;
  {
    std::lock_guard lk(client->pipe->mu);
    client->pipe->onPeerGone = std::move(onPeerGone);
    // Cleared so that a new handler still runs when an earlier one has already been called.
    client->pipe->notified = false;
  }
  client->pipe->waker.wake();  // a peer that went before this call still counts
}

int IPCSendMessageToServer(IPCClient* client, const void* data, std::uint32_t size) {
  if (!client || !SizeAllowed(data, size)) return -1;
  // No lock is needed: a client's connFd is set before its thread starts and is not replaced
  // afterwards.
  return SendOne(client->pipe->connFd.get(), data, size);
}

void IPCDestroyClient(IPCClient* client) {
  if (!client) return;
  client->pipe->stop();
  delete client;
}
