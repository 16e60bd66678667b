// Who made a request: the kernel's socket diagnostics name the owner of the
// TCP socket with exactly the request's two ends, and the listening sockets
// on a port, without privilege.
#pragma once

#include <linux/inet_diag.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "platform/Fd.h"

namespace ravelock {

class SocketOwner {
 public:
  SocketOwner();

  // The user id owning this machine's TCP socket from src:sport to dst:dport
  // (addresses in network order, ports in host order); none when no such
  // socket exists or the kernel cannot say (a closed socket, its
  // connection's remains and half-made server sockets have no owner). Not
  // thread-safe.
  std::optional<uid_t> Lookup(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport);

  // Whether `user` has a TCP socket listening on addr:port (address in
  // network order), bound to that address or to every address (IPv4 or
  // dual-stack IPv6); none when the kernel cannot say. Not thread-safe.
  std::optional<bool> Listens(uid_t user, std::uint32_t addr, std::uint16_t port);

 private:
  // Sends one question (`flags` adds to the request flag); false when it could not go.
  bool Ask(inet_diag_req_v2 req, std::uint16_t flags);
  // One datagram of the answer; the socket is dropped when none came in time.
  ssize_t Receive(char* buf, std::size_t size);

  platform::UniqueFd fd_;
  std::uint32_t seq_ = 0;
};

}  // namespace ravelock
