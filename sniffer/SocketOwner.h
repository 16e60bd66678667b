// Who made a request: the kernel's socket diagnostics name the owner of the
// TCP socket with exactly the request's two ends, without privilege.
#pragma once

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
  // socket exists or the kernel cannot say (a closed connection's remains
  // and half-made server sockets have no owner). Not thread-safe.
  std::optional<uid_t> Lookup(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport);

 private:
  platform::UniqueFd fd_;
  std::uint32_t seq_ = 0;
};

}  // namespace ravelock
