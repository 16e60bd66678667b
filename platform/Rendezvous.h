// A rendezvous socket: a program that takes hand-overs listens on a
// SOCK_SEQPACKET path in the per-user runtime folder (named after the window
// other programs looked for); a sender connects, checks that the listener
// runs as the same user, sends one message and waits for a one-byte
// acknowledgement. Plain blocking calls with bounded waits: any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/Fd.h"

namespace platform {

struct RendezvousResult {
  enum Kind {
    kNoListener,  // nobody listens at the path: start the program instead
    kSent,        // delivered and acknowledged
    kOtherUser,   // the listener belongs to another user: nothing was sent
    kSendFailed,  // `error` holds errno (0 for a short send)
    kNoAck,       // sent, but no acknowledgement in time
  } kind = kNoListener;
  int error = 0;
};

// Sends `size` bytes as one message and waits up to `ackTimeout` for the
// acknowledgement (the same limit bounds the send).
RendezvousResult RendezvousSend(const std::string& path, const void* data, std::size_t size,
                                std::chrono::milliseconds ackTimeout);

// The listening side: binds `path` (a stale file there is replaced) and
// listens. Invalid on failure.
UniqueFd RendezvousListen(const std::string& path);

// Waits up to `timeout` for one sender of the same user, takes its message
// (at most `max` bytes) and acknowledges it with one byte.
std::optional<std::string> RendezvousTakeOne(int listenFd, std::size_t max, std::chrono::milliseconds timeout);

}  // namespace platform
