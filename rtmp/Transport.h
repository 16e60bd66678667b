// TCP transport of a session (IPv4) and name resolution. Every wait also
// watches the owner's stop signal.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "rtmp/Base.h"

namespace tidepull {

// Receive results.
inline constexpr int kRecvOk = 0;
inline constexpr int kRecvError = 1;    // error or closed; the socket is closed
inline constexpr int kRecvTimeout = 2;  // the socket stays open
inline constexpr int kRecvStopped = 8;  // the socket is closed

// 0 with the addresses in order, 8 when stopped, 1 when none was found or
// the deadline (a NowMs() value; 0 for none) passed.
int ResolveIPv4(const std::string& host, const StopSignal& stop, std::vector<in_addr>& out,
                std::uint64_t deadlineMs = 0);

class TcpTransport {
 public:
  TcpTransport() = default;
  ~TcpTransport() { Close(); }
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  // One try plus `retries` more, the retry pause apart. 0, 8 when stopped,
  // else the errno value of the last try (ETIMEDOUT once the deadline, a
  // NowMs() value or 0 for none, passed).
  int Connect(const in_addr& addr, std::uint16_t port, int retries, const StopSignal& stop,
              std::uint64_t deadlineMs = 0);
  void Close();
  bool IsOpen() const;
  // Sends every byte: 0, or 1 on error, time-out or stop. Sends are serialised.
  int Send(const std::uint8_t* data, std::size_t size, const StopSignal& stop, int timeoutMs);
  // exact 0: one receive into the buffer's free space; exact n: until n bytes
  // arrived. Appends to the buffer; `got` counts the bytes. The time-out
  // applies to each wait; the deadline (a NowMs() value, 0 for none) to the
  // whole call, which then gives 2.
  int Recv(IoBuffer& buffer, const StopSignal& stop, int timeoutMs, std::size_t exact, std::size_t* got = nullptr,
           std::uint64_t deadlineMs = 0);

 private:
  int TryOnce(const in_addr& addr, std::uint16_t port, const StopSignal& stop, std::uint64_t deadlineMs);
  mutable std::mutex mu_;  // guards fd_ changes and serialises sends
  int fd_ = -1;
};

}  // namespace tidepull
