// Small pieces shared by the socket-based layers: Unix addresses, peer
// credentials, a wake-up descriptor for service threads, random names.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Fd.h"

namespace platform {

// "@name" lies in the abstract namespace, anything else is a path.
// False when the name is empty or too long.
bool UnixAddress(std::string_view name, sockaddr_un* addr, socklen_t* len);

// accept4 with close-on-exec; when descriptors have run out it waits a
// little first, so a listener that stays readable does not spin.
int AcceptCloseOnExec(int listenFd);

// Effective uid of the process at the other end of a connected Unix socket.
std::optional<uid_t> PeerUid(int fd);
bool PeerIsSameUser(int fd);

// Send and receive time-outs on a socket.
void SetSocketTimeouts(int fd, std::chrono::milliseconds send, std::chrono::milliseconds receive);

// Waits up to `timeout` (negative: forever) for POLLIN on fd; false on time-out.
bool WaitReadable(int fd, std::chrono::milliseconds timeout);

// `bytes` random bytes from the kernel as lower-case hex.
std::string RandomHex(size_t bytes);

// An eventfd that wakes a service thread out of poll().
class Waker {
 public:
  Waker();
  bool valid() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  void wake();
  void drain();

 private:
  UniqueFd fd_;
};

// The loop of a service thread: waits for `fd` or the waker and calls
// `round(fdReadable)` after each wake-up, until `stopping` is set.
void ServiceLoop(Waker& waker, const std::atomic<bool>& stopping, int fd, const std::function<void(bool)>& round);

// Short file-name form of any text: its safe characters (at most 32) and a
// 64-bit hash of the whole text, so different texts give different names.
std::string NameKey(std::string_view name);

}  // namespace platform
