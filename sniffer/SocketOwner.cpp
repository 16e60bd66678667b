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
// The kernel fills a dump's datagram up to the largest read it has seen, at most this.
constexpr std::size_t kAnswerBytes = 32768;

// A listening socket's address covers `addr`: the address itself, or every
// address (an IPv6 one also takes IPv4 connections unless it is IPv6-only;
// counting it either way errs towards a listener).
bool Covers(const inet_diag_msg& d, std::uint32_t addr) {
  const auto* a = d.id.idiag_src;
  if (d.idiag_family == AF_INET) return a[0] == 0 || a[0] == addr;
  if (d.idiag_family != AF_INET6 || a[0] != 0 || a[1] != 0) return false;
  return (a[2] == 0 && a[3] == 0) || (a[2] == htonl(0xFFFF) && a[3] == addr);
}

int OpenDiag() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  timeval tv{0, kAnswerWaitMs * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

SocketOwner::SocketOwner() : fd_(OpenDiag()) {}

bool SocketOwner::Ask(inet_diag_req_v2 req, std::uint16_t flags) {
  if (!fd_) fd_.reset(OpenDiag());
  if (!fd_) return false;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  msg.nlh.nlmsg_seq = ++seq_;
  msg.req = req;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd_.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
         static_cast<ssize_t>(sizeof msg);
}

ssize_t SocketOwner::Receive(char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // No answer in time: a later one must not be taken for the next question.
    if (n <= 0) fd_.reset();
    return n;
  }
}

std::optional<uid_t> SocketOwner::Lookup(std::uint32_t src, std::uint16_t sport, std::uint32_t dst,
                                         std::uint16_t dport) {
  inet_diag_req_v2 req{};
  req.sdiag_family = AF_INET;
  req.idiag_states = ~0u;
  req.id.idiag_sport = htons(sport);
  req.id.idiag_dport = htons(dport);
  req.id.idiag_src[0] = src;
  req.id.idiag_dst[0] = dst;
  if (!Ask(req, 0)) return std::nullopt;  // one socket, by its exact ends

  alignas(nlmsghdr) char buf[kAnswerBytes];
  for (;;) {
    const ssize_t n = Receive(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq_) continue;                             // an answer to an earlier question
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error: no such socket
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // A closed connection's remains and a half-made server socket say uid 0
      // and no inode; the remains may carry the state FIN_WAIT2, not TIME_WAIT.
      if (d->idiag_inode == 0 || d->idiag_state == TCP_TIME_WAIT || d->idiag_state == kNewSynRecv) return std::nullopt;
      // A dual-stack socket answers with the IPv4 address mapped into IPv6.
      const int at = d->idiag_family == AF_INET6 ? 3 : 0;
      if (d->id.idiag_sport != htons(sport) || d->id.idiag_dport != htons(dport) || d->id.idiag_src[at] != src ||
          d->id.idiag_dst[at] != dst)
        return std::nullopt;
      return static_cast<uid_t>(d->idiag_uid);
    }
  }
}

std::optional<bool> SocketOwner::Listens(uid_t user, std::uint32_t addr, std::uint16_t port) {
  alignas(nlmsghdr) char buf[kAnswerBytes];
  for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    inet_diag_req_v2 req{};
    req.sdiag_family = family;
    req.idiag_states = 1u << TCP_LISTEN;
    req.id.idiag_sport = htons(port);  // the kernel leaves out listeners on other ports
    if (!Ask(req, NLM_F_DUMP)) return std::nullopt;
    bool found = false, done = false;
    while (!done) {
      const ssize_t n = Receive(buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          fd_.reset();  // the rest of this dump must not meet the next question
          return std::nullopt;
        }
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (d->idiag_state == TCP_LISTEN && d->idiag_uid == user && d->id.idiag_sport == htons(port) &&
            Covers(*d, addr))
          found = true;
      }
    }
    if (found) return true;
  }
  return false;
}

}  // namespace ravelock
