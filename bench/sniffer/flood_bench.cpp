// Ravelock's memory and processor time against floods on the loopback device
// of a namespace of its own (root): small frames to port 1935 from every
// source port, connection requests (SYN) from every source port, one request
// repeated, and many distinct requests. Prints the resident and peak memory
// and the processor time each flood cost, the checks the repeated request
// caused, and the resident memory once the flows have expired.
#include "tests/sniffer/QuarrowSide.h"

#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

using namespace testnet;
using namespace std::chrono_literals;

namespace {

long StatusKiB(pid_t pid, const char* field) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = text.find(field);
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + std::string(field).size());
}

// User and system time of all the process's threads so far, in seconds.
double CpuSeconds(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15 of the line
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double gCpuBefore = 0;

void Print(const char* when, pid_t pid) {
  const double cpu = CpuSeconds(pid);
  std::printf("%-52s resident %6.1f MiB, peak %6.1f MiB, processor %5.2f s\n", when, StatusKiB(pid, "VmRSS:") / 1024.0,
              StatusKiB(pid, "VmHWM:") / 1024.0, cpu - gCpuBefore);
  gCpuBefore = cpu;
}

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

}  // namespace

int main() {
  setenv("QW_BIN_DIR", QW_BIN_DIR, 0);
  if (!EnterOwnNetnsForBench()) return 0;
  TempDir dir;
  const std::string root = dir.file("www");
  std::filesystem::create_directories(root);
  WriteFile(root + "/x.flv", std::string(1000, 'x'));
  auto nginx = StartNginx(dir, "127.0.0.2", root);
  if (!nginx) return 1;
  QuarrowSide q;
  if (!q.UsePrivateCopy() || !q.HoldLock() || !q.Start() || !q.WaitCaptureReady(10s)) return 1;
  const pid_t pid = q.process()->pid();
  std::this_thread::sleep_for(500ms);
  Print("ready", pid);

  const int raw = socket(AF_PACKET, SOCK_RAW, 0);
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
  if (raw < 0 || bind(raw, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) return 1;
  const std::array<std::uint8_t, 6> none{};
  auto send = [&](const std::vector<std::uint8_t>& f) {
    for (int tries = 0; tries < 100 && ::send(raw, f.data(), f.size(), 0) < 0; ++tries)
      std::this_thread::sleep_for(1ms);  // the device's queue is full: let it drain
  };

  // 131,070 small frames to port 1935 from 65,535 source ports.
  for (int round = 0; round < 2; ++round)
    for (int port = 1; port <= 65535; ++port)
      send(TcpFrame(none, none, "127.0.0.5", "127.0.0.3", port, 1935, std::string(40, 'r')));
  std::this_thread::sleep_for(2s);
  Print("after 131,070 frames to port 1935", pid);

  // 65,535 connection requests to port 1935, no socket behind any.
  for (int port = 1; port <= 65535; ++port) {
    auto syn = TcpFrame(none, none, "127.0.0.5", "127.0.0.3", port, 1935, "");
    syn[14 + 20 + 13] = 0x02;  // SYN
    send(syn);
  }
  std::this_thread::sleep_for(2s);
  Print("after 65,535 connection requests to port 1935", pid);

  // One request, 20,000 times.
  const std::string request =
      "GET /x.flv HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(nginx->port) + "\r\nUser-Agent: Flood/1\r\n\r\n";
  for (int i = 0; i < 20000; ++i) send(TcpFrame(none, none, "127.0.0.5", "127.0.0.2", 40000, nginx->port, request));
  std::this_thread::sleep_for(3s);
  Print("after one request 20,000 times", pid);
  std::printf("  checks of that request: %d\n", CountOf(ReadFile(nginx->accessLog), "GET /x.flv"));

  // 100,000 distinct requests.
  for (int i = 0; i < 100000; ++i) {
    const std::string distinct = "GET /x.flv?n=" + std::to_string(i) +
                                 " HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(nginx->port) +
                                 "\r\nUser-Agent: Flood/2\r\n\r\n";
    send(TcpFrame(none, none, "127.0.0.5", "127.0.0.2", 40001, nginx->port, distinct));
  }
  std::this_thread::sleep_for(3s);
  Print("after 100,000 distinct requests", pid);
  std::printf("  checks of those requests: %d\n", CountOf(ReadFile(nginx->accessLog), "GET /x.flv?n="));
  close(raw);

  std::this_thread::sleep_for(32s);  // young flows expire after 30 s
  Print("35 s later (flows expired)", pid);
  std::printf("queue bound 64 MiB; goal: peak under the bound plus 64 MiB\n");
  return 0;
}
