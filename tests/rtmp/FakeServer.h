// A scripted RTMP server on a loopback port for the session tests: each
// accepted connection runs the test's script on the server's thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "rtmp/Chunk.h"
#include "tests/rtmp/Loopback.h"
#include "tests/rtmp/Wire.h"

namespace fake {

using wire::Bytes;
using wire::operator+;

struct Message {
  std::uint32_t csid = 0;
  std::uint8_t type = 0;
  std::uint32_t ts = 0;
  std::uint32_t msid = 0;
  Bytes body;
};

// One accepted connection, which owns its descriptor. ReadExact, Read and WaitClosed share
// buffered_: bytes received beyond what one call needs stay there for the next, so handshake reads
// and message reads can follow each other without losing data.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { Close(); }
  // Clearing fd_ lets a script close early without the destructor closing the same number again,
  // which another thread may have been given by then.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // Drains buffered_ before touching the socket: for 1537 bytes with 1000 buffered it takes 1000,
  // fills, then takes 537. The timeout applies to each wait, not to the whole read, and on failure
  // the bytes already moved to out are gone from the buffer.
  bool ReadExact(Bytes& out, std::size_t n, int timeoutMs = 5000) {
    out.clear();
    while (out.size() < n) {
      if (!buffered_.empty()) {
        const std::size_t take = std::min(n - out.size(), buffered_.size());
        out.insert(out.end(), buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(take));
        buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(take));
        continue;
      }
      if (!Fill(timeoutMs)) return false;
    }
    return true;
  }
  bool Send(const Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the test process.
      const ssize_t n = send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    sent += b.size();
    return true;
  }
  // The server side of the handshake; keeps C1 and checks C2 against S1.
  bool Handshake() {
    Bytes c01;
    // C0 is one byte and C1 is 1536, read here as one block of 1537.
    if (!ReadExact(c01, 1537)) return false;
    c0 = c01[0];
    c1.assign(c01.begin() + 1, c01.end());
    // The fixed seed gives the same S1 in every run.
    std::mt19937 rng(7);
    s1.resize(1536);
    for (auto& x : s1) x = static_cast<std::uint8_t>(rng());
    // S0, S1 and S2 go out together, S2 being an echo of C1.
    if (!Send(Bytes{0x03} + s1 + c1)) return false;
    Bytes c2;
    if (!ReadExact(c2, 1536)) return false;
    c2Matches = c2 == s1;
    // From here on, sent counts only what follows the handshake.
    sent = 0;
    return true;
  }
  // Next message from the client (chunk size 128).
  bool Read(Message& m, int timeoutMs = 5000) {
    for (;;) {
      std::size_t consumed = 0;
      tidepull::RtmpMessage rm;
      const auto r = reader_.Next(buffered_.data(), buffered_.size(), consumed, rm);
      // Parsed bytes are dropped whatever the result, so the next round starts at the first unread
      // one.
      buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(consumed));
      if (r == tidepull::ChunkReader::kError) return false;
      if (r == tidepull::ChunkReader::kMessage) {
        m = {rm.csid, rm.type, rm.timestamp, rm.streamId, Bytes(rm.body, rm.body + rm.size)};
        return true;
      }
      if (!Fill(timeoutMs)) return false;
    }
  }
  // Reads until a message of `type` whose body starts with `prefix`.
  bool ReadUntil(Message& m, std::uint8_t type, const Bytes& prefix = {}, int timeoutMs = 5000) {
    // Messages that do not match are kept in others in order of arrival, so a script can still
    // look at them. An empty prefix matches any body of the right type.
    while (Read(m, timeoutMs)) {
      if (m.type == type && m.body.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), m.body.begin()))
        return true;
      others.push_back(m);
    }
    return false;
  }
  // True when the client closed the connection within the time.
  bool WaitClosed(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        std::uint8_t b[4096];
        const ssize_t n = recv(fd_, b, sizeof b, 0);
        // An orderly close gives 0 and a reset gives -1; both count as closed. Data that still
        // arrives is kept for later reads.
        if (n <= 0) return true;
        buffered_.insert(buffered_.end(), b, b + n);
      }
    }
    return false;
  }

  std::uint8_t c0 = 0;
  Bytes c1, s1;
  bool c2Matches = false;
  std::size_t sent = 0;
  std::vector<Message> others;

 private:
  // Does one wait and one receive. A timeout, a close and an error all return false alike.
  bool Fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    std::uint8_t b[65536];
    const ssize_t n = recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buffered_.insert(buffered_.end(), b, b + n);
    return true;
  }
  int fd_;
  Bytes buffered_;
  tidepull::ChunkReader reader_;
};

class Server {
 public:
  using Script = std::function<void(Conn&, int index)>;
  // Listening starts here, so port() is valid as soon as the object exists. Without
  // acceptConnections no thread runs: the kernel still completes connections from its backlog, but
  // nobody answers them.
  explicit Server(Script script, bool acceptConnections = true) : script_(std::move(script)) {
    int port = 0;
    fd_ = loopback::Listen(port);
    port_ = static_cast<std::uint16_t>(port);
    if (acceptConnections) thread_ = std::thread([this] { Loop(); });
  }
  // The accept thread is joined first because it alone adds to conns_; only then can the list be
  // walked. This waits for each script to return.
  ~Server() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string TcUrl(const std::string& app) const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + app; }
  int connections() const { return connections_.load(); }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counts from 0 in order of acceptance, so a script can act differently on a reconnect.
      const int index = connections_++;
      // Each connection has its own thread, so scripts of overlapping connections may run at the
      // same time and must guard what they share. The descriptor and index are copied because the
      // loop's locals change, and conn closes when the script returns.
      conns_.emplace_back([this, c, index] {
        Conn conn(c);
        script_(conn, index);
      });
    }
  }
  Script script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// Server-side message builders.
inline Bytes ControlMsg(std::uint8_t type, const Bytes& body) { return wire::Chunks(2, type, 0, 0, body); }
// The flag ok changes both the command name and the level, so the two always agree. The
// transaction number is fixed at 1, the one RTMP gives to connect.
inline Bytes ConnectResult(const char* code, bool ok = true) {
  return wire::Chunks(3, 20, 0, 0,
                      wire::Str(ok ? "_result" : "_error") + wire::Num(1) +
                          wire::Obj({{"fmsVer", wire::Str("FMS/3,0,1,123")}}) +
                          wire::Obj({{"level", wire::Str(ok ? "status" : "error")}, {"code", wire::Str(code)}}));
}
inline Bytes CreateStreamResult(double txn, double id) {
  return wire::Chunks(3, 20, 0, 0, wire::Str("_result") + wire::Num(txn) + wire::Null() + wire::Num(id));
}
inline Bytes OnStatus(std::uint32_t msid, const char* code) {
  return wire::Chunks(5, 20, msid, 0, wire::Status("onStatus", code));
}
// Unlike OnStatus this goes out as a data message, type 18, not as a command, type 20.
inline Bytes DataStatus(std::uint32_t msid, const char* code) {
  return wire::Chunks(
      5, 18, msid, 0,
      wire::Str("onPlayStatus") + wire::Obj({{"level", wire::Str("status")}, {"code", wire::Str(code)}}));
}
inline Bytes UserControl(std::uint16_t event, std::uint32_t value) {
  return ControlMsg(4, wire::Be(event, 2) + wire::Be(value, 4));
}

}  // namespace fake
