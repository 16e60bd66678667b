// Tidepull against rtmpdump on the same nginx, in one run:
//  - video on demand of a ~120 MB FLV, both sides as whole processes timed
//    from their start to their exit: the first run after nginx started and
//    the median of the warm runs, wall time and CPU per MiB;
//  - connection to "NetStream.Play.Start" seen on the wire;
//  - memory of one session while it downloads;
//  - sniffer feed and scan throughput on random payload.
// Prints each figure and its ratio. Sizes in MiB (2^20 bytes). Run: rtmp_bench [runs]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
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
std::atomic<std::uint64_t> g_finalBytes{0};
std::mutex g_finalMu;
std::condition_variable g_finalCv;
void OnStatus(const RtmpDownloadStatus* s) {
  if (s->code == 103 || s->code == 105) {
    std::lock_guard<std::mutex> lock(g_finalMu);
    g_finalBytes = s->bytesWritten;
    g_final = s->code;
    g_finalCv.notify_all();
  }
}

// Child mode: one whole download through the entry points. Writes "F" the
// moment the finishing status arrives (the parent stops its clock there),
// then the bytes written and the memory of the session, and ends.
int FinishChild(const std::string& tcUrl, const std::string& play, const std::string& out, bool autotune) {
  // With `autotune`, the library's own copy linked here runs with the
  // socket's receive buffer left to the kernel instead of 0x40000 bytes.
  tidepull::Downloader own;
  const long base = loopback::RssKb();
  const std::uint8_t guid[16] = {9};
  const RtmpStreamParams p = rtmptest::PlayParams("vod", tcUrl, play.c_str());
  if (autotune) {
    tidepull::GetTimings().setReceiveBuffer = false;
    if (own.Init(OnStatus) != 0 || own.Start(guid, &p, 1, out.c_str()) != 0) return 2;
  } else if (pzInitRTMPDownloader(OnStatus) != 0 || pzStartRTMPDownload(guid, &p, 1, out.c_str()) != 0) {
    return 2;
  }
  long peak = 0;
  {
    // Woken by the finishing status; memory sampled every 50 ms meanwhile.
    // Bounded: a download that never ends fails the run after ten minutes.
    std::unique_lock<std::mutex> lock(g_finalMu);
    for (int i = 0; i < 12000 && g_final == 0; ++i) {
      peak = std::max(peak, loopback::RssKb() - base);
      g_finalCv.wait_for(lock, std::chrono::milliseconds(50), [] { return g_final != 0; });
    }
  }
  std::fputs("F\n", stdout);
  std::fflush(stdout);
  const long steady = loopback::RssKb() - base;
  if (autotune) {
    own.Uninit();
  } else {
    pzUninitRTMPDownloader();
  }
  std::printf("%llu %ld %ld\n", static_cast<unsigned long long>(g_finalBytes.load()), peak, steady);
  return g_final == 105 ? 0 : 3;
}

// Child mode for the start probe: ends once the file holds `expect` bytes.
int DownloadChild(const std::string& tcUrl, const std::string& play, const std::string& out, std::uint64_t expect) {
  pzInitRTMPDownloader(OnStatus);
  const std::uint8_t guid[16] = {7};
  const RtmpStreamParams p = rtmptest::PlayParams("vod", tcUrl, play.c_str());
  if (pzStartRTMPDownload(guid, &p, 1, out.c_str()) != 0) return 2;
  for (int i = 0; i < 60000 && FileSize(out) < expect && g_final == 0; ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  pzStopRTMPDownload(guid);
  pzUninitRTMPDownloader();
  return FileSize(out) >= expect ? 0 : 3;
}

struct Run {
  double wall = 0, cpu = 0;
  double finishWall = -1;  // when the child wrote "F", from its start
  int exitCode = -1;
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
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
    if (r.finishWall < 0 && text.rfind("F\n", 0) == 0) r.finishWall = Seconds(Clock::now() - t0);
  }
  close(pipefd[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.wall = Seconds(Clock::now() - t0);
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.ok = r.exitCode == 0;
  if (output) *output = text;
  return r;
}

// Forwards one client connection to the server and notes when the server's
// "NetStream.Play.Start" passes, measured from the client's connection.
class PlayStartProbe {
 public:
  explicit PlayStartProbe(int target) : target_(target) { fd_ = loopback::Listen(port_, 4); }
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
  if (argc == 6 && std::string(argv[1]) == "--download")
    return DownloadChild(argv[2], argv[3], argv[4], std::strtoull(argv[5], nullptr, 10));
  if (argc == 5 && (std::string(argv[1]) == "--finish" || std::string(argv[1]) == "--finish-autotune"))
    return FinishChild(argv[2], argv[3], argv[4], std::string(argv[1]) == "--finish-autotune");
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
  peers::Run({"ffmpeg",   "-loglevel", "error",    "-y",
              "-f",       "lavfi",     "-i",       "testsrc2=size=1280x720:rate=25",
              "-f",       "lavfi",     "-i",       "sine=frequency=440:sample_rate=44100",
              "-t",       "120",       "-c:v",     "libx264",
              "-preset",  "ultrafast", "-b:v",     "8M",
              "-minrate", "8M",        "-maxrate", "8M",
              "-bufsize", "2M",        "-g",       "50",
              "-c:a",     "aac",       "-b:a",     "128k",
              "-f",       "flv",       big},
             600000);
  const std::uint64_t size = FileSize(big);
  const double mb = static_cast<double>(size) / (1 << 20);
  std::printf("source: %.1f MiB\n", mb);
  const std::string url = nginx.Url("vod");

  {
    // Into the page cache once, so that the first run of neither side pays for the disk.
    std::ifstream in(big, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    }
  }
  // Both sides as whole processes, each clock stopped at the process's exit.
  // Run 0 is the first after nginx started.
  struct Side {
    std::vector<double> wall, cpu;
    double firstWall = -1, firstCpu = -1;
    void Add(int run, double w, double c) {
      if (run == 0) {
        firstWall = w;
        firstCpu = c;
      } else {
        wall.push_back(w);
        cpu.push_back(c);
      }
    }
  } ours, ref, tuned;
  long peak = 0, steady = 0;
  const int total = std::max(runs, 2) + 1;
  const double fullSize = static_cast<double>(size);
  for (int i = 0; i < total; ++i) {
    const std::string outRef = dir + "/ref.flv", outOurs = dir + "/ours.flv";
    const Run r = RunChild({"rtmpdump", "-q", "-r", url + "/big.flv", "-o", outRef});
    const double refSize = static_cast<double>(FileSize(outRef));
    // rtmpdump must have ended well with the whole stream.
    if (!r.ok || refSize < 0.99 * fullSize || refSize > 1.01 * fullSize) {
      std::printf("run %d: rtmpdump failed (exit %d, %.2f MiB)\n", i, r.exitCode, refSize / (1 << 20));
      continue;
    }
    std::string text;
    const Run o = RunChild({self, "--finish", url, "big.flv", outOurs}, &text);
    unsigned long long written = 0;
    long pk = 0, st = 0;
    std::sscanf(text.c_str(), "F\n%llu %ld %ld", &written, &pk, &st);
    if (!o.ok || o.finishWall < 0 || written != FileSize(outOurs) || static_cast<double>(written) < 0.99 * fullSize) {
      std::printf("run %d: tidepull failed (exit %d, %.2f MiB)\n", i, o.exitCode,
                  static_cast<double>(written) / (1 << 20));
      continue;
    }
    ref.Add(i, r.wall, r.cpu);
    ours.Add(i, o.wall, o.cpu);
    peak = std::max(peak, pk);
    steady = std::max(steady, st);
    std::remove(outOurs.c_str());
    const Run t = RunChild({self, "--finish-autotune", url, "big.flv", outOurs}, &text);
    if (t.ok && t.finishWall > 0) tuned.Add(i, t.wall, t.cpu);
    std::remove(outRef.c_str());
    std::remove(outOurs.c_str());
  }
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  const double rw = Median(ref.wall), ow = Median(ours.wall), rc = Median(ref.cpu), oc = Median(ours.cpu);
  std::printf("\nVOD download of %.1f MiB, both as whole processes (start to exit)\n", mb);
  std::printf("  first run:  tidepull %.3f s, rtmpdump %.3f s, ratio %.2f\n", ours.firstWall, ref.firstWall,
              ratio(ours.firstWall, ref.firstWall));
  std::printf("  warm median of %zu: wall tidepull %.3f s, rtmpdump %.3f s, ratio %.2f (goal <= 1.0)\n",
              ours.wall.size(), ow, rw, ratio(ow, rw));
  std::printf("  warm median CPU: tidepull %.2f ms/MiB, rtmpdump %.2f ms/MiB, ratio %.2f (goal <= 1.0)\n",
              oc * 1000 / mb, rc * 1000 / mb, ratio(oc, rc));
  std::printf("  memory of the session: peak %.2f MiB, at the end %.2f MiB (goal < 4 MiB)\n", peak / 1024.0,
              steady / 1024.0);
  const double tw = Median(tuned.wall), tc = Median(tuned.cpu);
  std::printf("  without SO_RCVBUF (kernel autotuning): warm wall %.3f s (ratio %.2f), CPU %.2f ms/MiB\n", tw,
              ratio(tw, rw), tc * 1000 / mb);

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
