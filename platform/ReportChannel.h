// The report channel between Quarrow and the sniffer program: an AF_UNIX
// SOCK_SEQPACKET socket pair made for each start of the child, whose end is
// handed over as descriptor 3. One record per message; no other process can
// reach it. Plain calls on a descriptor: any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>

#include "platform/Fd.h"

namespace platform {

// The descriptor number the child finds its end under.
inline constexpr int kReportChannelFd = 3;

// Both ends, close-on-exec (the spawn hands `theirs` over on its own).
struct ReportChannelPair {
  UniqueFd ours;
  UniqueFd theirs;
};
std::optional<ReportChannelPair> MakeReportChannel();

// True when `fd` is an AF_UNIX SOCK_SEQPACKET socket: the child's check of
// what it was given.
bool IsSeqPacketSocket(int fd);

// Sends `size` bytes as one message, never raising SIGPIPE. True only when
// the whole message went; otherwise *error (when given) holds errno, or 0 for
// a short send.
bool SendExact(int fd, const void* data, std::size_t size, int* error = nullptr);

// One message taken without waiting.
struct Received {
  enum Kind {
    kMessage,  // `size` bytes in the buffer; `truncated` when the message was longer
    kEmpty,    // a zero-length message, or the other end closed (tell them apart by POLLHUP)
    kNone,     // nothing waiting
    kError,    // the socket failed: close it
  } kind = kNone;
  std::size_t size = 0;
  bool truncated = false;
};
Received ReceiveMessage(int fd, void* buffer, std::size_t capacity);

// Takes one message that must be exactly `size` bytes: true only then. A
// longer or shorter message is consumed and refused.
bool ReceiveExact(int fd, void* out, std::size_t size);

}  // namespace platform
