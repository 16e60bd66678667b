#include "sniffer/SocketOwner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace ravelock {
namespace {

// The kernel answers at once; a late answer is one we stop waiting for.
constexpr int kAnswerWaitMs = 200;
// A connection request not yet accepted (the kernel's TCP_NEW_SYN_RECV).
constexpr std::uint8_t kNewSynRecv = 12;

int OpenDiag() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  timeval tv{0, kAnswerWaitMs * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

SocketOwner::SocketOwner() : fd_(OpenDiag()) {}

std::optional<uid_t> SocketOwner::Lookup(std::uint32_t src, std::uint16_t sport, std::uint32_t dst,
                                         std::uint16_t dport) {
  if (!fd_) fd_.reset(OpenDiag());
  if (!fd_) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket, by its exact ends
  msg.nlh.nlmsg_seq = ++seq_;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(sport);
  msg.req.id.idiag_dport = htons(dport);
  msg.req.id.idiag_src[0] = src;
  msg.req.id.idiag_dst[0] = dst;
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // No answer in time: a later one must not be taken for the next question.
      fd_.reset();
      return std::nullopt;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq_) continue;                             // an answer to an earlier question
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error: no such socket
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (d->idiag_state == TCP_TIME_WAIT || d->idiag_state == kNewSynRecv) return std::nullopt;
      // A dual-stack socket answers with the IPv4 address mapped into IPv6.
      const int at = d->idiag_family == AF_INET6 ? 3 : 0;
      if (d->id.idiag_sport != htons(sport) || d->id.idiag_dport != htons(dport) || d->id.idiag_src[at] != src ||
          d->id.idiag_dst[at] != dst)
        return std::nullopt;
      return static_cast<uid_t>(d->idiag_uid);
    }
  }
}

}  // namespace ravelock
