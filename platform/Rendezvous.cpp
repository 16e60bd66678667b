/*
 * Hands one message from one process to another over a Unix SOCK_SEQPACKET socket, which keeps
 * message boundaries, so a single send matches a single recv. Both ends check the peer's user
 * before any data moves, and the sender reports success only after the receiver's one-byte answer.
 */
#include "platform/Rendezvous.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Socket.h"

namespace platform {
namespace {

constexpr char kAck = 1;

}  // namespace

RendezvousResult RendezvousSend(const std::string& path, const void* data, std::size_t size,
                                std::chrono::milliseconds ackTimeout) {
  RendezvousResult result;
  sockaddr_un addr;
  socklen_t len;
  // Failures up to and including connect keep the default kNoListener.
  if (path.empty() || !UnixAddress(path, &addr, &len)) return result;
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return result;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return result;
  if (!PeerIsSameUser(fd.get())) {
    result.kind = RendezvousResult::kOtherUser;
    return result;
  }
  SetSocketTimeouts(fd.get(), ackTimeout, ackTimeout);
  const ssize_t n = ::send(fd.get(), data, size, MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(size)) {
    result.kind = RendezvousResult::kSendFailed;
    result.error = n < 0 ? errno : 0;
    return result;
  }
  char ack = 0;
  // A receiver that closes without answering makes recv return 0, which also counts as no
  // acknowledgement.
  if (!WaitReadable(fd.get(), ackTimeout) || ::recv(fd.get(), &ack, 1, 0) != 1) {
    result.kind = RendezvousResult::kNoAck;
    return result;
  }
  result.kind = RendezvousResult::kSent;
  return result;
}

UniqueFd RendezvousListen(const std::string& path) {
  sockaddr_un addr;
  socklen_t len;
  if (!UnixAddress(path, &addr, &len)) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  // A socket file left by an earlier listener would make bind fail with EADDRINUSE.
  if (path.front() != '@') ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd.get(), 4) != 0) return {};
  return fd;
}

// The timeout applies to each step anew, so waiting for a sender and then for its message can take
// about twice as long.
std::optional<std::string> RendezvousTakeOne(int listenFd, std::size_t max, std::chrono::milliseconds timeout) {
  if (!WaitReadable(listenFd, timeout)) return std::nullopt;
  UniqueFd fd(AcceptCloseOnExec(listenFd));
  if (!fd || !PeerIsSameUser(fd.get())) return std::nullopt;
  SetSocketTimeouts(fd.get(), timeout, timeout);
  std::string message(max, '\0');
  if (!WaitReadable(fd.get(), timeout)) return std::nullopt;
  const ssize_t n = ::recv(fd.get(), message.data(), message.size(), 0);
  if (n < 0) return std::nullopt;
  message.resize(static_cast<std::size_t>(n));
  // Without a delivered acknowledgement the message is dropped, as the sender was not told that it
  // arrived.
  if (::send(fd.get(), &kAck, 1, MSG_NOSIGNAL) != 1) return std::nullopt;
  return message;
}

}  // namespace platform
