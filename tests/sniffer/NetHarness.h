// Test helpers for end-to-end runs: a network namespace of the test's own,
// free ports, child processes and small servers.
#pragma once

#include "common/Records.h"
#include "platform/Process.h"

#include <netinet/in.h>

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

// The address this machine's host name resolves to (clients bind to it, so the
// requests are "this machine's").
std::string HostAddress();

int FreePort(const std::string& addr, int type = 1 /*SOCK_STREAM*/);
sockaddr_in Ipv4(const std::string& addr, int port);
// A listening TCP socket on addr:port.
int ListenTcp(const std::string& addr, int port);
// A TCP connection to addr:port, from `from` when given; -1 on failure.
int ConnectTcp(const std::string& addr, int port, const std::string& from = "");
bool WaitForPort(const std::string& addr, int port, std::chrono::milliseconds bound);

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
// `extra` goes inside the server block.
std::optional<Nginx> StartNginx(const TempDir& dir, const std::string& addr, const std::string& root,
                                const std::string& extra = "");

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
