// Capture keeping up, against tcpdump on the same device at the same time:
// a bounded 1 GiB HTTP transfer over loopback, then a burst of small UDP
// datagrams. Capture runs as in the sniffer program (Netscoop's threads
// copying every frame into the sniffer's queue, its worker decoding).
// Prints packets seen, kernel drops reported by tcpdump and CPU time of both.
// Runs in a network namespace of its own (root).
#include "capture/Netscoop.h"
#include "rtmp/Tidepull.h"
#include "sniffer/ParseNetPackage.h"
#include "tests/sniffer/NetHarness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace testnet;
using namespace std::chrono_literals;

namespace {

std::atomic<std::uint64_t> gSeen{0};
ravelock::TParseNetPackage* gParser = nullptr;

bool gCountOnly = false;

void OnPacket(void*, const CapturePacketHeader* h, const std::uint8_t* b) {
  ++gSeen;
  if (!gCountOnly) gParser->EnqueuePacket(*h, b);
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ProcCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14) ut = std::stoull(field);
    if (i == 15) st = std::stoull(field);
  }
  return static_cast<double>(ut + st) / sysconf(_SC_CLK_TCK);
}

struct Tcpdump {
  Child child;
  std::string errFile;
};

Tcpdump StartTcpdump(const TempDir& dir, const std::string& name) {
  Tcpdump t;
  t.errFile = dir.file(name + ".err");
  t.child = StartProgram("/bin/sh", {"-c", "exec tcpdump -i lo -n -w /dev/null 2>'" + t.errFile + "'"}, false);
  return t;
}

struct TcpdumpStats {
  unsigned long long captured = 0, dropped = 0;
  double cpu = 0;
};

TcpdumpStats StopTcpdump(Tcpdump& t) {
  TcpdumpStats s;
  s.cpu = ProcCpuSeconds(t.child->pid());
  t.child->kill(SIGINT);
  t.child->waitFor(5s);
  const std::string err = ReadFile(t.errFile);
  if (err.find("captured") == std::string::npos) std::printf("tcpdump said: %s\n", err.c_str());
  std::smatch m;
  if (std::regex_search(err, m, std::regex(R"((\d+) packets captured)"))) s.captured = std::stoull(m[1]);
  if (std::regex_search(err, m, std::regex(R"((\d+) packets dropped by kernel)"))) s.dropped = std::stoull(m[1]);
  return s;
}

void SendUdp(int count) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9);
  inet_pton(AF_INET, "127.0.0.9", &sa.sin_addr);
  char payload[100] = {0};
  for (int i = 0; i < count; ++i) sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  close(fd);
}

void Phase(const char* name, const TempDir& dir, const std::function<void()>& load) {
  Tcpdump td = StartTcpdump(dir, name);
  std::this_thread::sleep_for(1000ms);
  if (!td.child.valid() || !td.child->running()) std::printf("tcpdump did not start\n");
  const std::uint64_t seen0 = gSeen.load();
  const std::uint64_t drops0 = gParser->drops();
  const double cpu0 = CpuSeconds();
  const double td0 = ProcCpuSeconds(td.child->pid());
  const auto t0 = std::chrono::steady_clock::now();
  load();
  std::this_thread::sleep_for(1500ms);  // both drain
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  const std::uint64_t seen = gSeen.load() - seen0;
  TcpdumpStats s = StopTcpdump(td);
  s.cpu -= td0;
  std::printf("%s (%.1f s)\n", name, secs);
  std::printf("  ours:    %llu packets seen, %llu dropped by the queue bound, CPU %.2f s\n",
              static_cast<unsigned long long>(seen), static_cast<unsigned long long>(gParser->drops() - drops0), cpu);
  std::printf("  tcpdump: %llu packets captured, %llu dropped by kernel, CPU %.2f s\n", s.captured, s.dropped, s.cpu);
  std::printf("  seen ratio ours/tcpdump %.3f, CPU ratio ours/tcpdump %.2f (goal <= 1.5)\n",
              s.captured ? static_cast<double>(seen) / s.captured : 0.0, s.cpu > 0 ? cpu / s.cpu : 0.0);
  if (seen && s.captured)
    std::printf("  CPU per packet: ours %.2f us, tcpdump %.2f us\n", cpu * 1e6 / seen, s.cpu * 1e6 / s.captured);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--send-udp") {  // the sender, a child of its own
    SendUdp(std::atoi(argv[2]));
    return 0;
  }
  std::string why;
  if (!EnterOwnNetns(&why)) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  // "--count-only": capture alone, without the sniffer's queue and worker.
  gCountOnly = argc == 2 && std::string(argv[1]) == "--count-only";
  TempDir dir;
  const std::string root = dir.file("www");
  std::filesystem::create_directories(root);
  std::filesystem::resize_file((std::ofstream(root + "/big.bin"), root + "/big.bin"), 1ull << 30);
  auto nginx = StartNginx(dir, "127.0.0.2", root, "sendfile on;\n");
  if (!nginx) return 1;

  ravelock::ParserOptions o;
  o.lookupLocalAddress = true;
  o.rtmp.init = [](RtmpSniffCallback cb) { return pzInitRTMPSniffer(cb); };
  o.rtmp.feed = [](std::uint32_t src, std::uint32_t dst, const std::uint8_t* p, int len, int sp, int dp) {
    return pzFeedRTMPSniffer(src, dst, p, len, sp, dp);
  };
  o.rtmp.uninit = [] { return pzUninitRTMPSniffer(); };
  ravelock::TParseNetPackage parser(o);
  gParser = &parser;
  parser.StartWorker();
  if (CapturePackageInit(1, &OnPacket) != 0) return 1;
  StartCapturePackage();

  Phase("1 GiB HTTP transfer over loopback", dir, [&] {
    RunProgram("curl", {"-s", "-o", "/dev/null", "--max-time", "120",
                        "http://127.0.0.2:" + std::to_string(nginx->port) + "/big.bin"},
               std::chrono::seconds(130));
  });
  Phase("500000 UDP datagrams of 100 bytes", dir, [] {
    RunProgram("/proc/self/exe", {"--send-udp", "500000"}, std::chrono::seconds(120));
  });
  StopCapturePackage();
  CapturePackageUnInit();
  return 0;
}
