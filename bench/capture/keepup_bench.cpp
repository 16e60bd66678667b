// Capture keeping up, against tcpdump on the same device at the same time and
// with the same ring size: a bulk HTTP transfer over loopback, then a burst of
// small UDP datagrams, each phase repeated. Ground truth is the device's own
// packet counter. Capture runs as in the sniffer program (the capture
// threads copying every frame into the sniffer's queue, its worker decoding);
// "--count-only" leaves the queue out.
// Prints, per phase, the medians of the packets each side missed, our kernel
// drops and the CPU time of both. Runs in a network namespace of its own (root).
#include "capture/CaptureManager.h"
#include "rtmp/Tidepull.h"
#include "sniffer/ParseNetPackage.h"
#include "tests/sniffer/NetHarness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

using namespace testnet;
using namespace std::chrono_literals;

namespace {

// 16 << 10 is 16384, in KiB the way tcpdump's -B option takes it, so the ring is 16 MiB.
constexpr int kRingKiB = 16 << 10;  // the capture layer's ring, given to tcpdump too
constexpr int kRepeats = 3;

// Atomic because the capture threads add to it while the main thread reads it. It is never reset:
// OneRun takes the difference of two readings.
std::atomic<std::uint64_t> gSeen{0};
// Points at a local of main and is set before capture.Init registers OnPacket, so the callback
// finds it filled. OneRun reads its drop counter even with --count-only.
ravelock::TParseNetPackage* gParser = nullptr;
bool gCountOnly = false;

// Counts the frame before handing it to the queue, so a frame the queue then drops still counts as
// seen. Queue drops therefore show up in their own figure and not as missed packets.
void OnPacket(void*, const CapturePacketHeader* h, const std::uint8_t* b) {
  ++gSeen;
  if (!gCountOnly) gParser->EnqueuePacket(*h, b);
}

// RUSAGE_SELF covers all threads of this process, capture and decoding included, but not its
// children, so curl and the UDP sender are not charged to our side.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads user and system time of another process in clock ticks and converts them to seconds: at
// 100 ticks per second, 250 + 50 ticks give 3.0 s. The process must not have been reaped yet, as
// its stat file goes away with it; the result is then 0.
double ProcCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself hold spaces or brackets, so
  // counting starts after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping ") " makes the first token field 3, the process state, which is why the loop starts
  // at 3 and finds the user time at 14 and the system time at 15.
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

// The loopback device's received-packet counter of this namespace: the same
// counter /sys/class/net/lo/statistics/rx_packets shows, read through
// /proc/self/net, which follows the reader's namespace.
unsigned long long LoopbackPackets() {
  std::ifstream in("/proc/self/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    // The heading lines of the table have no colon and are passed over here.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Interface names are padded on the left with spaces, which would spoil the comparison with
    // "lo".
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") continue;
    std::istringstream fields(line.substr(colon + 1));
    unsigned long long bytes = 0, packets = 0;
    fields >> bytes >> packets;
    return packets;
  }
  return 0;
}

struct Tcpdump {
  Child child;
  std::string errFile;
};

Tcpdump StartTcpdump(const TempDir& dir, const std::string& name) {
  Tcpdump t;
  t.errFile = dir.file(name + ".err");
  // exec makes tcpdump take over the shell's process, so the child's pid is tcpdump's own. Without
  // it the CPU reading and the SIGINT would go to the shell.
  t.child = StartProgram(
      "/bin/sh",
      {"-c", "exec tcpdump -i lo -n -s 65536 -B " + std::to_string(kRingKiB) + " -w /dev/null 2>'" + t.errFile + "'"},
      false);
  return t;
}

struct TcpdumpStats {
  unsigned long long captured = 0, dropped = 0;
  double cpu = 0;
};

// The CPU time has to be read before the process is ended and reaped. SIGINT makes tcpdump write
// its closing counts to standard error, and those lines are what the expressions below pick apart.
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

// The result of sendto is not looked at, because misses are measured against the device's counter
// and not against `count`.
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

// All figures share the type double so that Phase can pick any of them through one kind of member
// pointer.
struct Run {
  double truth = 0, oursMissed = 0, oursKernelDrops = 0, queueDrops = 0, oursCpu = 0;
  double tdMissed = 0, tdKernelDrops = 0, tdCpu = 0;
};

Run OneRun(netscoop::CapPackageManager& capture, const TempDir& dir, const std::string& name,
           const std::function<void()>& load) {
  Run r;
  capture.Start();
  capture.WaitReady(5s);
  Tcpdump td = StartTcpdump(dir, name);
  // tcpdump writes "listening on" once its capture is open; the wait for it lasts at most 100
  // turns of 20 ms, about 2 s.
  for (int i = 0; i < 100 && ReadFile(td.errFile).find("listening on") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  if (!td.child.valid() || !td.child->running()) std::printf("tcpdump did not start\n");
  std::this_thread::sleep_for(200ms);
  // These counters run on across repeats, so each run needs its own starting values, taken when
  // both captures are up and before the load begins.
  const std::uint64_t seen0 = gSeen.load();
  const std::uint64_t queue0 = gParser->drops();
  const std::uint64_t kernel0 = capture.KernelDrops();
  const unsigned long long truth0 = LoopbackPackets();
  const double cpu0 = CpuSeconds();
  const double td0 = ProcCpuSeconds(td.child->pid());
  load();
  // Both drain their rings: tcpdump hands a block over after up to 1000 ms.
  std::this_thread::sleep_for(1500ms);
  const unsigned long long truth = LoopbackPackets() - truth0;
  const double cpu = CpuSeconds() - cpu0;
  const std::uint64_t seen = gSeen.load() - seen0;
  TcpdumpStats s = StopTcpdump(td);
  capture.Stop();
  std::this_thread::sleep_for(200ms);  // the loop ends and counts its drops
  r.truth = static_cast<double>(truth);
  // Converted before subtracting: the counters are unsigned, and 1000 on the device against 1002
  // seen must give -2 instead of wrapping to a huge number.
  r.oursMissed = static_cast<double>(truth) - static_cast<double>(seen);
  r.oursKernelDrops = static_cast<double>(capture.KernelDrops() - kernel0);
  r.queueDrops = static_cast<double>(gParser->drops() - queue0);
  r.oursCpu = cpu;
  r.tdMissed = static_cast<double>(truth) - static_cast<double>(s.captured);
  r.tdKernelDrops = static_cast<double>(s.dropped);
  r.tdCpu = s.cpu - td0;
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void Phase(netscoop::CapPackageManager& capture, const TempDir& dir, const char* name,
           const std::function<void()>& load) {
  std::vector<Run> runs;
  for (int i = 0; i < kRepeats; ++i) runs.push_back(OneRun(capture, dir, name, load));
  // Each figure gets its own median over the runs, so the numbers printed in one row may stem from
  // different runs.
  auto med = [&](double Run::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    return Median(v);
  };
  const double truth = med(&Run::truth);
  std::printf("%s: medians of %d runs, %.0f packets on the device (its own counter)\n", name, kRepeats, truth);
  std::printf(
      "  ours:    %.0f missed (%.3f%%), %.0f dropped by the kernel, %.0f dropped by the queue bound, CPU %.3f s\n",
      med(&Run::oursMissed), truth ? 100 * med(&Run::oursMissed) / truth : 0.0, med(&Run::oursKernelDrops),
      med(&Run::queueDrops), med(&Run::oursCpu));
  std::printf("  tcpdump: %.0f missed (%.3f%%), %.0f dropped by the kernel, CPU %.3f s (ring %d KiB, -B)\n",
              med(&Run::tdMissed), truth ? 100 * med(&Run::tdMissed) / truth : 0.0, med(&Run::tdKernelDrops),
              med(&Run::tdCpu), kRingKiB);
  std::vector<double> ratios;
  // The ratio is formed inside each run, where both sides saw the same packets, and only then is
  // the median taken. A tcpdump time of zero ticks gives 0 instead of a division by zero.
  for (const auto& r : runs) ratios.push_back(r.tdCpu > 0 ? r.oursCpu / r.tdCpu : 0.0);
  std::printf("  missed ours - tcpdump: %+.0f (goal <= 0); CPU ratio ours/tcpdump %.2f (goal <= 1.5)\n",
              med(&Run::oursMissed) - med(&Run::tdMissed), Median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the namespace is set up, since the sender is started from inside it and
  // inherits it.
  if (argc == 3 && std::string(argv[1]) == "--send-udp") {  // the sender, a child of its own
    SendUdp(std::atoi(argv[2]));
    return 0;
  }
  if (!EnterOwnNetnsForBench()) return 0;
  gCountOnly = argc == 2 && std::string(argv[1]) == "--count-only";
  std::printf("ours: %s\n", gCountOnly ? "capture alone" : "capture, the sniffer's queue and its decoding");
  TempDir dir;
  const std::string root = dir.file("www");
  std::filesystem::create_directories(root);
  // The left side of the comma creates an empty file, then resize_file extends it to 1 GiB that
  // reads as zeros, with no data written by this program.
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
  netscoop::CaptureOutput quiet;
  quiet.trace = [](const std::string&) {};
  quiet.logStart = [](const std::string&) {};
  quiet.logLine = [](const std::string&) {};
  quiet.logEnd = [] {};
  netscoop::CapPackageManager capture(netscoop::MakePcapBackend(), quiet);
  if (capture.Init(0, &OnPacket) != 0) return 1;

  // curl gives up by itself after 120 s, before the 130 s limit of RunProgram is reached.
  Phase(capture, dir, "1 GiB HTTP transfer over loopback", [&] {
    RunProgram(
        "curl",
        {"-s", "-o", "/dev/null", "--max-time", "120", "http://127.0.0.2:" + std::to_string(nginx->port) + "/big.bin"},
        std::chrono::seconds(130));
  });
  Phase(capture, dir, "300000 UDP datagrams of 100 bytes", [] {
    RunProgram("/proc/self/exe", {"--send-udp", "300000"}, std::chrono::seconds(120));
  });
  capture.UnInit();
  return 0;
}
