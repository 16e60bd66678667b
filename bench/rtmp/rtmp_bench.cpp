// Tidepull against rtmpdump on the same nginx, in one run:
//  - video on demand of a ~120 MB FLV: median wall time and CPU per MB;
//  - connection to "NetStream.Play.Start" seen on the wire;
//  - memory of one session while it downloads;
//  - sniffer feed and scan throughput on random payload.
// Prints each figure and its ratio. Run: rtmp_bench [runs]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rtmp/Downloader.h"
#include "rtmp/Sniffer.h"
#include "rtmp/Tidepull.h"
#include "tests/rtmp/Loopback.h"
#include "tests/rtmp/Peers.h"
#include "tests/rtmp/PlayParams.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::atomic<int> g_final{0};
void OnStatus(const RtmpDownloadStatus* s) {
  if (s->code == 103 || s->code == 105) g_final = s->code;
}

// Child mode: one download through the entry points; ends when the file has
// its expected size (the end of the last write), prints wall time and memory.
// With `autotune`, the library's own copy runs with the socket's receive
// buffer left to the kernel instead of 0x40000 bytes.
int DownloadChild(const std::string& tcUrl, const std::string& play, const std::string& out, std::uint64_t expect,
                  bool autotune) {
  if (autotune) {
    tidepull::GetTimings().setReceiveBuffer = false;
    tidepull::Downloader d;
    d.Init(OnStatus);
    const std::uint8_t guid[16] = {8};
    const RtmpStreamParams p = rtmptest::PlayParams("vod", tcUrl, play.c_str());
    const auto t0 = Clock::now();
    if (d.Start(guid, &p, 1, out.c_str()) != 0) return 2;
    while (FileSize(out) < expect && g_final == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    std::printf("%.6f 0 0\n", Seconds(Clock::now() - t0));
    d.Uninit();
    return FileSize(out) >= expect ? 0 : 3;
  }
  pzInitRTMPDownloader(OnStatus);
  const long base = loopback::RssKb();
  const std::uint8_t guid[16] = {7};
  const RtmpStreamParams p = rtmptest::PlayParams("vod", tcUrl, play.c_str());
  const auto t0 = Clock::now();
  if (pzStartRTMPDownload(guid, &p, 1, out.c_str()) != 0) return 2;
  long peak = 0;
  while (FileSize(out) < expect && g_final == 0) {
    peak = std::max(peak, loopback::RssKb() - base);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const double wall = Seconds(Clock::now() - t0);
  const long steady = loopback::RssKb() - base;
  pzStopRTMPDownload(guid);
  pzUninitRTMPDownloader();
  std::printf("%.6f %ld %ld\n", wall, peak, steady);
  return FileSize(out) >= expect ? 0 : 3;
}

struct Run {
  double wall = 0, cpu = 0;
  long peakKb = 0, steadyKb = 0;
  bool ok = false;
};

// Runs a child, collecting its output, wall time and CPU time.
Run RunChild(const std::vector<std::string>& argv, std::string* output = nullptr) {
  Run r;
  int pipefd[2];
  if (pipe(pipefd) != 0) return r;
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    close(pipefd[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.wall = Seconds(Clock::now() - t0);
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.ok = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2);
  if (output) *output = text;
  return r;
}

// Forwards one client connection to the server and notes when the server's
// "NetStream.Play.Start" passes, measured from the client's connection.
class PlayStartProbe {
 public:
  explicit PlayStartProbe(int target) : target_(target) {
    fd_ = loopback::Listen(port_, 4);
  }
  ~PlayStartProbe() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  void Arm() {
    latency_ = -1;
    thread_ = std::thread([this] { Serve(); });
  }
  double Wait() {
    thread_.join();
    return latency_;
  }

 private:
  void Serve() {
    pollfd l{fd_, POLLIN, 0};
    if (poll(&l, 1, 10000) <= 0) return;  // the client never came
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    const auto t0 = Clock::now();
    const int server = loopback::Connect(target_);
    const int one = 1;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string seen;
    std::vector<char> buf(65536);
    for (;;) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 5000) <= 0) break;
      if (p[0].revents) {
        const ssize_t n = recv(client, buf.data(), buf.size(), 0);
        if (n <= 0 || send(server, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if (p[1].revents) {
        const ssize_t n = recv(server, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (latency_ < 0) {
          seen.append(buf.data(), static_cast<std::size_t>(n));
          if (seen.find("NetStream.Play.Start") != std::string::npos) latency_ = Seconds(Clock::now() - t0) * 1000;
          if (seen.size() > 1 << 20) seen.erase(0, seen.size() - 64);
        }
        if (send(client, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        if (latency_ >= 0) break;  // measured; the client's connection ends here
      }
    }
    close(server);
    close(client);
  }
  int fd_ = -1, port_ = 0, target_;
  double latency_ = -1;
  std::thread thread_;
};

double SnifferMBps() {
  tidepull::FlowTable table;
  std::mt19937 rng(1);
  std::vector<std::uint8_t> payload(1460 * 64);
  for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
  const std::size_t total = 400u << 20;
  std::size_t fed = 0;
  int packet = 0;
  const auto t0 = Clock::now();
  while (fed < total) {
    const std::uint8_t* p = payload.data() + static_cast<std::size_t>(packet % 64) * 1460;
    table.Feed(0, p, 1460, 40000 + packet % 32, 443, 0);
    fed += 1460;
    if (++packet % 8 == 0) table.ParsePass(0);
  }
  table.ParsePass(0);
  return static_cast<double>(fed) / (1 << 20) / Seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && (std::string(argv[1]) == "--download" || std::string(argv[1]) == "--download-autotune"))
    return DownloadChild(argv[2], argv[3], argv[4], std::strtoull(argv[5], nullptr, 10),
                         std::string(argv[1]) == "--download-autotune");
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (const char* tool : {"nginx", "ffmpeg", "rtmpdump"}) {
    if (!peers::Have(tool)) {
      std::printf("skipped: %s is not installed\n", tool);
      return 0;
    }
  }
  const std::string self = argv[0];
  const std::string dir = peers::MakeTempDir("bench");
  peers::Nginx nginx;
  if (!nginx.Start(dir + "/nginx")) {
    std::printf("nginx did not start\n");
    return 1;
  }
  const std::string big = nginx.MediaDir() + "/big.flv";
  std::printf("making a 120 s, 8 Mbit/s FLV ...\n");
  std::fflush(stdout);
  peers::Run({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-f", "lavfi",
              "-i", "sine=frequency=440:sample_rate=44100", "-t", "120", "-c:v", "libx264", "-preset", "ultrafast",
              "-b:v", "8M", "-minrate", "8M", "-maxrate", "8M", "-bufsize", "2M", "-g", "50", "-c:a", "aac", "-b:a",
              "128k", "-f", "flv", big},
             600000);
  const std::uint64_t size = FileSize(big);
  const double mb = static_cast<double>(size) / (1 << 20);
  std::printf("source: %.1f MB\n", mb);
  const std::string url = nginx.Url("vod");

  std::vector<double> oursWall, oursCpu, refWall, refCpu, tunedWall, tunedCpu;
  long peak = 0, steady = 0;
  for (int i = 0; i < runs; ++i) {
    const std::string outRef = dir + "/ref.flv", outOurs = dir + "/ours.flv";
    const Run ref = RunChild({"rtmpdump", "-q", "-r", url + "/big.flv", "-o", outRef});
    std::string text;
    const Run ours = RunChild({self, "--download", url, "big.flv", outOurs, std::to_string(size)}, &text);
    double wall = 0;
    long pk = 0, st = 0;
    std::sscanf(text.c_str(), "%lf %ld %ld", &wall, &pk, &st);
    if (!ref.ok || !ours.ok || wall <= 0) {
      std::printf("run %d failed (rtmpdump %d, ours %d)\n", i, ref.ok, ours.ok);
      continue;
    }
    refWall.push_back(ref.wall);
    refCpu.push_back(ref.cpu);
    oursWall.push_back(wall);
    oursCpu.push_back(ours.cpu);
    peak = std::max(peak, pk);
    steady = std::max(steady, st);
    std::remove(outOurs.c_str());
    const Run tuned = RunChild({self, "--download-autotune", url, "big.flv", outOurs, std::to_string(size)}, &text);
    if (tuned.ok && std::sscanf(text.c_str(), "%lf", &wall) == 1 && wall > 0) {
      tunedWall.push_back(wall);
      tunedCpu.push_back(tuned.cpu);
    }
    std::remove(outRef.c_str());
    std::remove(outOurs.c_str());
  }
  const double rw = Median(refWall), ow = Median(oursWall), rc = Median(refCpu), oc = Median(oursCpu);
  std::printf("\nVOD download of %.1f MB, median of %zu runs\n", mb, oursWall.size());
  std::printf("  wall: tidepull %.3f s, rtmpdump %.3f s, ratio %.2f (goal <= 1.0)\n", ow, rw, rw > 0 ? ow / rw : 0);
  std::printf("  CPU:  tidepull %.2f ms/MB, rtmpdump %.2f ms/MB, ratio %.2f (goal <= 1.0)\n", oc * 1000 / mb,
              rc * 1000 / mb, rc > 0 ? oc / rc : 0);
  std::printf("  memory of the session: peak %.2f MiB, at the end %.2f MiB (goal < 4 MiB)\n", peak / 1024.0,
              steady / 1024.0);
  const double tw = Median(tunedWall), tc = Median(tunedCpu);
  std::printf("  without SO_RCVBUF (kernel autotuning): wall %.3f s (ratio %.2f), CPU %.2f ms/MB\n", tw,
              rw > 0 ? tw / rw : 0, tc * 1000 / mb);

  // Connection to Play.Start, seen on the wire by a forwarding probe.
  std::vector<double> oursStart, refStart;
  for (int i = 0; i < std::max(runs, 5); ++i) {
    PlayStartProbe probe(nginx.port());
    const std::string purl = "rtmp://127.0.0.1:" + std::to_string(probe.port()) + "/vod";
    probe.Arm();
    RunChild({"rtmpdump", "-q", "-r", purl + "/big.flv", "-o", "/dev/null", "-m", "5"});
    const double r = probe.Wait();
    if (r >= 0) refStart.push_back(r);
    PlayStartProbe probe2(nginx.port());
    const std::string purl2 = "rtmp://127.0.0.1:" + std::to_string(probe2.port()) + "/vod";
    probe2.Arm();
    std::remove((dir + "/start.flv").c_str());
    RunChild({self, "--download", purl2, "big.flv", dir + "/start.flv", "1"});
    const double o = probe2.Wait();
    if (o >= 0) oursStart.push_back(o);
  }
  const double os = Median(oursStart), rs = Median(refStart);
  std::printf("\nconnection to NetStream.Play.Start, median of %zu\n", oursStart.size());
  std::printf("  tidepull %.1f ms, rtmpdump %.1f ms, difference %+.1f ms (goal <= +10 ms)\n", os, rs, os - rs);

  const double sniff = SnifferMBps();
  std::printf("\nsniffer feed and scan on random payload: %.0f MB/s on one core (goal >= 200), ratio %.2f\n", sniff,
              sniff / 200);
  nginx.Stop();
  peers::RemoveTree(dir);
  return 0;
}
