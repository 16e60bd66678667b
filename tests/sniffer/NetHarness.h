// Test helpers for end-to-end runs: a network namespace of the test's own,
// free ports, child processes and small servers.
#pragma once

#include <sys/types.h>

#include "common/Records.h"
#include "platform/Process.h"

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testnet {

// Moves this process into a new network namespace with lo up. Call before
// any thread is started. False with the reason when it cannot be made.
bool EnterOwnNetns(std::string* why);
// The same for a benchmark: prints why it is skipped when the namespace cannot be made.
bool EnterOwnNetnsForBench();

// The address this machine's host name resolves to (clients bind to it, so the
// requests are "this machine's").
std::string HostAddress();

// A port nobody listens on at this moment. A server given it later may find
// it taken: start it through a helper that retries (StartNginx), or bind port
// 0 directly (ListenTcpFree).
int FreePort(const std::string& addr, int type = 1 /*SOCK_STREAM*/);
sockaddr_in Ipv4(const std::string& addr, int port);
// A listening TCP socket on addr:port.
int ListenTcp(const std::string& addr, int port);
// A listening TCP socket on a port the system picks; the port in `port`.
int ListenTcpFree(const std::string& addr, int& port);
// A TCP connection to addr:port, from `from` when given; -1 on failure.
int ConnectTcp(const std::string& addr, int port, const std::string& from = "");
bool WaitForPort(const std::string& addr, int port, std::chrono::milliseconds bound);

// A request sent from `from` (port `fromPort`, 0: any) over a TCP connection
// that stays open until the object goes, so the socket that made it is still
// there when the sniffer asks the kernel who owns it. With `uid` set, the
// connection is made and held by a child process running as that user (no
// groups).
class HeldRequest {
 public:
  HeldRequest(const std::string& addr, int port, const std::string& request, const std::string& from,
              std::optional<uid_t> uid = std::nullopt, int fromPort = 0);
  ~HeldRequest();
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;
  // The whole request went out.
  bool sent() const { return sent_; }
  // Sends more on the same connection; true once it all went out.
  bool Send(const std::string& more);

 private:
  int fd_ = -1;
  pid_t child_ = -1;
  int hold_ = -1;  // the child sends what comes here, and holds its connection until it closes
  int done_ = -1;  // one byte from the child per whole send
  bool sent_ = false;
};

// "GET <path> HTTP/1.1" with a Host header and `headers` (each "Name: value").
std::string GetRequest(const std::string& host, const std::string& path, const std::vector<std::string>& headers = {});

// Quarrow's end of the report channel: a SOCK_SEQPACKET pair whose other
// end goes to the sniffer.
class ReportPipe {
 public:
  ReportPipe();
  ~ReportPipe();
  ReportPipe(const ReportPipe&) = delete;
  ReportPipe& operator=(const ReportPipe&) = delete;
  int senderEnd() const { return theirs_; }
  // Whole records until `want` arrived, `bound` passed or the sender closed.
  std::vector<TSnifferReport> Read(std::size_t want, std::chrono::milliseconds bound);

 private:
  int ours_ = -1, theirs_ = -1;
};

// A temporary folder removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

// Runs a program to its end (bounded); its exit code, or -1.
int RunProgram(const std::string& program, const std::vector<std::string>& args,
               std::chrono::milliseconds bound = std::chrono::seconds(30));
// The same, with what the program wrote to its standard error in `said`
// (its last lines, trimmed), so that a reason for a failure can quote it.
int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string* said,
               std::chrono::milliseconds bound = std::chrono::seconds(30));

// A child that is killed and reaped when the object goes.
class Child {
 public:
  Child() = default;
  explicit Child(platform::ChildProcess p) : p_(std::move(p)) {}
  Child(Child&&) = default;
  Child& operator=(Child&&) = default;
  ~Child();
  platform::ChildProcess* operator->() { return &*p_; }
  bool valid() const { return p_.has_value() && p_->valid(); }

 private:
  std::optional<platform::ChildProcess> p_;
};

Child StartProgram(const std::string& program, const std::vector<std::string>& args, bool quiet = true);

// nginx serving `root` on addr:port with a private config; the access log
// records each request line with the own-traffic header's value.
struct Nginx {
  Child process;
  std::string accessLog;
  int port = 0;
};
// `extra` goes inside the server block. Port 0: a free one, another one tried
// when it was taken before nginx could bind it.
std::optional<Nginx> StartNginx(const TempDir& dir, const std::string& addr, const std::string& root,
                                const std::string& extra = "", int port = 0);

// Two network namespaces of the test's own joined by a veth pair: this
// machine ("here", which the calling thread enters) and another host on its
// link ("there"). Both are removed at destruction.
class TwoHosts {
 public:
  TwoHosts() = default;
  ~TwoHosts();
  TwoHosts(const TwoHosts&) = delete;
  TwoHosts& operator=(const TwoHosts&) = delete;
  // False with the reason when the namespaces cannot be made.
  bool Make(std::string* why);
  // Runs `f` with the calling thread in the other host's namespace; sockets
  // and children made there stay there.
  bool There(const std::function<void()>& f);
  // A raw link-layer socket on the other host's end of the link.
  int RawSocketThere();
  int thereIfIndex() const { return thereIndex_; }
  std::array<std::uint8_t, 6> hereMac() const { return hereMac_; }
  std::array<std::uint8_t, 6> thereMac() const { return thereMac_; }
  const std::string hereAddr = "10.213.0.1", thereAddr = "10.213.0.2", broadcast = "10.213.0.255";

 private:
  std::string here_, there_;
  int hereFd_ = -1, thereFd_ = -1, thereIndex_ = 0;
  std::array<std::uint8_t, 6> hereMac_{}, thereMac_{};
};

// An Ethernet II frame holding one IPv4 TCP segment with `payload`
// (addresses dotted, header checksum set).
std::vector<std::uint8_t> TcpFrame(const std::array<std::uint8_t, 6>& dstMac, const std::array<std::uint8_t, 6>& srcMac,
                                   const std::string& src, const std::string& dst, int sport, int dport,
                                   const std::string& payload);

// Sends one UDP datagram to 127.0.0.9 every 100 ms until stopped, so that
// capture sees traffic.
class TrafficTicker {
 public:
  TrafficTicker();
  ~TrafficTicker();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace testnet
