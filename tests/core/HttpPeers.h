// Real HTTP peers on loopback for the engine tests and benchmarks: nginx with
// a temporary configuration (true Range answers) and the fault server script.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/TestUtil.h"

extern char** environ;

namespace coretest {

inline int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool PortAnswers(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A child process ended with SIGKILL when the object goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Kill(); }
  // Starts argv; when `readPort`, reads one line of its standard output.
  bool Start(const std::vector<std::string>& args, std::string* firstLine = nullptr) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (firstLine) {
      if (::pipe2(fds, O_CLOEXEC) != 0) return false;
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    }
    const int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (firstLine) ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      if (firstLine) ::close(fds[0]);
      return false;
    }
    if (firstLine) {
      std::string line;
      char c;
      while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
      ::close(fds[0]);
      *firstLine = line;
    }
    return true;
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// nginx on a free loopback port with the configuration `config(port)`
// written to dir/name; kept until `child` goes.
inline bool StartNginx(const TempDir& dir, const std::string& name, const std::function<std::string(int)>& config,
                       Child& child, int& port) {
  for (int tries = 0; tries < 5; ++tries) {
    port = FreePort();
    WriteFile(dir / name, config(port));
    child.Kill();
    if (!child.Start({"nginx", "-q", "-p", dir.path(), "-c", dir / name, "-e", dir / (name + ".error.log")}))
      return false;
    for (int i = 0; i < 500; ++i) {
      if (PortAnswers(port)) return true;
      if (!child.Running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return false;
}

// The settings every test nginx shares: one process in the foreground,
// everything inside the test's folder.
inline std::string NginxHead(const TempDir& dir, const std::string& name) {
  return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir / (name + ".pid") + ";\nerror_log " +
         dir / (name + ".error.log") + ";\nevents { worker_connections 64; }\n";
}

// nginx serving `dir.path() + "www/"` over HTTP.
class Nginx {
 public:
  // `extra` goes into the server block (locations for benchmarks).
  explicit Nginx(const TempDir& dir, std::string extra = {}) : dir_(dir), extra_(std::move(extra)) {}
  bool Start() {
    std::filesystem::create_directories(dir_ / "www");
    std::filesystem::create_directories(dir_ / "tmp");
    const std::string tmp = dir_ / "tmp";
    return StartNginx(
        dir_, "nginx.conf",
        [&](int port) {
          return NginxHead(dir_, "nginx.conf") +
                 "http {\n  log_format t '$request $status \"$http_range\" \"$http_x_quarrow_own\"';\n"
                 "  access_log " +
                 dir_ / "access.log" +
                 " t;\n"
                 "  client_body_temp_path " +
                 tmp + ";\n  proxy_temp_path " + tmp + ";\n  fastcgi_temp_path " + tmp + ";\n  uwsgi_temp_path " + tmp +
                 ";\n  scgi_temp_path " + tmp +
                 ";\n  sendfile on;\n"
                 "  server { listen 127.0.0.1:" +
                 std::to_string(port) + "; root " + dir_ / "www" + "; " + extra_ + " }\n}\n";
        },
        child_, port_);
  }
  int Port() const { return port_; }
  std::string AccessLog() const { return ReadFile(dir_ / "access.log"); }
  std::string Www(const std::string& name) const { return dir_ / ("www/" + name); }

 private:
  const TempDir& dir_;
  std::string extra_;
  Child child_;
  int port_ = 0;
};

// The fault server script; its request log is one JSON line per request.
class FaultServer {
 public:
  explicit FaultServer(const TempDir& dir) : log_(dir / "faults.log") {}
  bool Start() {
    std::string line;
    const std::string script = std::string(QW_SOURCE_DIR) + "/tests/core/http_fault_server.py";
    // The system interpreter starts fastest; any python3 on the path will do.
    const std::string python = Exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    if (!child_.Start({python, script, log_}, &line)) return false;
    port_ = std::atoi(line.c_str());
    return port_ > 0;
  }
  int Port() const { return port_; }
  std::string Log() const { return ReadFile(log_); }

 private:
  std::string log_;
  Child child_;
  int port_ = 0;
};

// The fault server's content, byte i = (i * 31 + 7) % 251; a later version
// v of its file adds v.
inline std::string Pattern(std::size_t from, std::size_t to, std::size_t version = 0) {
  std::string s;
  s.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) s.push_back(static_cast<char>((i * 31 + 7 + version) % 251));
  return s;
}

inline std::string RandomBytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace coretest
