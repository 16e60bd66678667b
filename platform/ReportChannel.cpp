/*
 * Makes a socket pair on which the kernel keeps message boundaries, and moves whole records over
 * it. One send is one record, so nothing is framed or reassembled here. ReceiveExact builds on
 * ReceiveMessage and turns its several outcomes into a plain yes or no.
 */
#include "platform/ReportChannel.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform {

std::optional<ReportChannelPair> MakeReportChannel() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return std::nullopt;
  ReportChannelPair pair;
  pair.ours.reset(sv[0]);
  pair.theirs.reset(sv[1]);
  return pair;
}

bool IsSeqPacketSocket(int fd) {
  if (fd < 0) return false;
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) return false;
  len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return false;
  return true;
}

bool SendExact(int fd, const void* data, std::size_t size, int* error) {
  ssize_t n;
  do {
    n = ::send(fd, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(size)) return true;
  if (error) *error = n < 0 ? errno : 0;
  return false;
}

Received ReceiveMessage(int fd, void* buffer, std::size_t capacity) {
  Received r;
  for (;;) {
    iovec iov{buffer, capacity};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // recvmsg rather than recv, because msg_flags is what tells that a message was cut to the
    // buffer; the part that did not fit is gone after this call.
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.kind = errno == EAGAIN || errno == EWOULDBLOCK ? Received::kNone : Received::kError;
      return r;
    }
    r.kind = n == 0 ? Received::kEmpty : Received::kMessage;
    r.size = static_cast<std::size_t>(n);
    r.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    return r;
  }
}

bool ReceiveExact(int fd, void* out, std::size_t size) {
  // One byte more than wanted, so a longer message shows as truncated.
  std::unique_ptr<unsigned char[]> buf(new unsigned char[size + 1]);
  const Received r = ReceiveMessage(fd, buf.get(), size + 1);
  // With size 16 the buffer holds 17 bytes: a 17-byte message fails on r.size, a 20-byte one
  // arrives as 17 with truncated set. `out` is written only after these checks, so a refusal
  // leaves it as it was.
  if (r.kind != Received::kMessage || r.truncated || r.size != size) return false;
  std::memcpy(out, buf.get(), size);
  return true;
}

}  // namespace platform
