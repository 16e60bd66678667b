// A stand-in for the sniffer program. It records how it was started, then
// runs the commands of the file named by FAKE_SNIFFER_SCRIPT, one a line:
//   send <protocol> <url>   one whole report
//   size <n> <protocol>     a message of n bytes (a report cut or padded)
//   nonul                   a report whose character arrays hold no NUL
//   empty                   a message of no bytes
//   wait <file>             until the file exists (at most 10 s)
//   mark <text>             a line in the log
//   say <text>              "<text> pid <pid>" on standard error
//   sleep <ms> | hang | exit <code>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Records.h"

namespace {

TSnifferReport Report(const std::string& proto, const std::string& url) {
  auto r = MakeZeroed<TSnifferReport>();
  SetField(r.szProtocol, proto);
  SetField(r.szProcoHead, "http://");
  SetField(r.szHost, "127.0.0.1");
  SetField(r.szUrl, url);
  SetField(r.szFileExt, ".flv");
  return r;
}

void Send(const void* data, std::size_t n) { ::send(3, data, n, MSG_NOSIGNAL); }

}  // namespace

int main(int argc, char** argv) {
  // Never outlives the test that started it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const char* log = std::getenv("FAKE_SNIFFER_LOG");
  if (log) {
    std::ostringstream line;
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    line << "start " << now << " pid " << getpid() << " argv";
    for (int i = 1; i < argc; ++i) line << " [" << argv[i] << "]";
    int type = 0;
    socklen_t len = sizeof type;
    const bool isSocket = getsockopt(3, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
    line << " fd3 " << (isSocket && type == SOCK_SEQPACKET ? "seqpacket" : "other");
    sockaddr_un addr{};
    socklen_t alen = sizeof addr;
    getpeername(3, reinterpret_cast<sockaddr*>(&addr), &alen);
    line << " peer " << (alen <= sizeof(sa_family_t) ? "unnamed" : "named");
    ucred cred{};
    socklen_t clen = sizeof cred;
    getsockopt(3, SOL_SOCKET, SO_PEERCRED, &cred, &clen);
    line << " peerpid " << cred.pid;
    int open = 0;
    for (int fd = 4; fd < 1024; ++fd)
      if (fcntl(fd, F_GETFD) >= 0) ++open;
    line << " others " << open << "\n";
    std::ofstream(log, std::ios::app) << line.str();
  }
  const char* script = std::getenv("FAKE_SNIFFER_SCRIPT");
  std::ifstream in(script ? script : "");
  std::string cmdLine;
  while (std::getline(in, cmdLine)) {
    std::istringstream cmd(cmdLine);
    std::string op;
    cmd >> op;
    if (op == "send") {
      std::string proto, url;
      cmd >> proto >> url;
      const TSnifferReport r = Report(proto, url);
      Send(&r, sizeof r);
    } else if (op == "size") {
      std::size_t n = 0;
      std::string proto;
      cmd >> n >> proto;
      std::vector<unsigned char> buf(n, 0);
      const TSnifferReport r = Report(proto, "/sized.flv");
      std::memcpy(buf.data(), &r, std::min(n, sizeof r));
      Send(buf.data(), n);
    } else if (op == "nonul") {
      TSnifferReport r;
      std::memset(&r, 'x', sizeof r);
      std::memcpy(r.szProtocol, "HTTP", 5);
      r.rtmp.cbOptionInfo = 1 << 30;
      Send(&r, sizeof r);
    } else if (op == "empty") {
      Send("", 0);
    } else if (op == "wait") {
      std::string file;
      cmd >> file;
      for (int i = 0; i < 1000 && access(file.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (op == "mark") {
      std::string text;
      cmd >> text;
      if (log) std::ofstream(log, std::ios::app) << "mark " << text << "\n";
    } else if (op == "say") {
      std::string text;
      cmd >> text;
      const std::string line = text + " pid " + std::to_string(getpid()) + "\n";
      if (::write(2, line.data(), line.size()) < 0) return 3;
    } else if (op == "sleep") {
      int ms = 0;
      cmd >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (op == "hang") {
      for (;;) pause();
    } else if (op == "exit") {
      int code = 0;
      cmd >> code;
      return code;
    }
  }
  return 0;
}
