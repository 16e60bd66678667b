// The user's connections as they are opened. The capture hands frames over
// in blocks, and a short request's connection is often closed by the time
// its request is read: its socket is then in TIME_WAIT, which keeps no owner,
// or gone. So every connection request (SYN) this machine sends is seen the
// moment it leaves, and the socket that sent it is asked for its owner at
// once, while it is still there.
#pragma once

#include "platform/WorkerThread.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace ravelock {

class OpeningWatch {
 public:
  // Remembers the connections `user`'s sockets open.
  explicit OpeningWatch(uid_t user);
  ~OpeningWatch();
  OpeningWatch(const OpeningWatch&) = delete;
  OpeningWatch& operator=(const OpeningWatch&) = delete;

  // False with the reason when the watch cannot be made (it needs the
  // capture capability, as the capture does).
  bool Start(std::string* why);
  // Bounded: a look-up still waiting for the kernel is left to end.
  void Stop();

  // Whether a socket of the user's at src:sport opened a connection to
  // dst:dport with the initial sequence number `isn` (addresses in network
  // order, ports and `isn` in host order). Any thread.
  bool OpenedByUser(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport,
                    std::uint32_t isn) const;
  // Looks at the connection requests sent so far at once (the watch's own
  // thread does so as they come; tests call it to be sure).
  void TakeWaiting();

 private:
  struct State;
  std::shared_ptr<State> state_;
  platform::WorkerThread thread_;
};

}  // namespace ravelock
