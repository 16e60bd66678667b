// Figures of the HTTP engine and the status hand-over, in one run:
//  - a 200 MB loopback download from nginx by a process that runs the engine
//    and by `curl -o`, whole processes with the file's close included (neither
//    side syncs), taking turns (median of 5): CPU per MB and wall time, and
//    their ratios (goal: CPU at most 1.0x); and the same two processes asked
//    for a file where nothing listens, for what starting one costs;
//  - the rate the engine keeps once its throttle is on, against the
//    throttle's ceiling (8192 bytes per 20 ms);
//  - latency of a status from an engine thread to the user-interface thread.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/DownloaderManager.h"
#include "core/HttpDownloader.h"
#include "tests/core/HttpPeers.h"

using namespace coretest;

namespace {

std::atomic<int> gEnd{0};

void OnStatus(const TDownloadStatus& st) {
  if (st.code == dscFinished || st.code == dscFailed) gEnd = st.code;
}

double CpuSeconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TSnifferReport Report(int port, const std::string& url) {
  auto r = MakeZeroed<TSnifferReport>();
  SetField(r.szProtocol, "HTTP");
  SetField(r.szHost, "127.0.0.1:" + std::to_string(port));
  SetField(r.szUrl, url);
  return r;
}

struct ProcessRun {
  double cpu = 0;   // seconds, user and system
  double wall = 0;  // seconds
  bool ok = false;
};

// Medians of whole-process runs of one side.
struct Runs {
  std::vector<double> cpu, wall;
  void Add(const ProcessRun& r) {
    cpu.push_back(r.cpu);
    wall.push_back(r.wall);
  }
  double Cpu() const { return Median(cpu); }
  double Wall() const { return Median(wall); }
};

ProcessRun RunProcess(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage r{};
  wait4(pid, &status, 0, &r);
  ProcessRun run;
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu = CpuSeconds(r);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

void HttpFigures() {
  TempDir dir;
  Nginx ng(dir, "location /slow/ { limit_rate 1m; }");
  if (!ng.Start()) {
    std::printf("nginx did not start\n");
    return;
  }
  const std::size_t size = 200u << 20;
  WriteFile(ng.Www("big.bin"), RandomBytes(size, 5));
  std::filesystem::create_directories(ng.Www("slow"));
  std::filesystem::create_symlink(ng.Www("big.bin"), ng.Www("slow/big.bin"));
  SetEngineThumbnailMaker([](const std::string&, const std::string&) { return false; });

  const std::string mineOut = dir / "mine.bin", curlOut = dir / "curl.bin";
  const std::string url = "http://127.0.0.1:" + std::to_string(ng.Port()) + "/big.bin";
  Runs mine, curl;
  for (int i = 0; i < 5; ++i) {
    // A fresh file each time (a leftover would be resumed), written to disk.
    std::filesystem::remove(mineOut);
    const ProcessRun m = RunProcess({QW_HTTP_FETCH, std::to_string(ng.Port()), "/big.bin", mineOut});
    std::filesystem::remove(curlOut);
    const ProcessRun c = RunProcess({"curl", "-s", "-o", curlOut, url});
    if (!m.ok || !c.ok || std::filesystem::file_size(mineOut) != size) {
      std::printf("a download failed (engine %d, curl %d)\n", m.ok, c.ok);
      return;
    }
    mine.Add(m);
    curl.Add(c);
  }
  const double mb = size / 1048576.0;
  const double mc = mine.Cpu(), cc = curl.Cpu(), mw = mine.Wall(), cw = curl.Wall();
  std::printf("HTTP download of %.0f MB, whole process with the close (median of 5):\n", mb);
  std::printf("  engine: CPU %.3f s (%.2f ms/MB), wall %.3f s; curl -o: CPU %.3f s (%.2f ms/MB), wall %.3f s\n", mc,
              mc * 1000 / mb, mw, cc, cc * 1000 / mb, cw);
  std::printf("  ratio CPU %.2fx (goal <= 1.0x), wall %.2fx\n", mc / cc, mw / cw);
  // What starting the process costs on each side, for reading the figures:
  // both asked for a file from a port where nothing listens.
  Runs mineIdle, curlIdle;
  for (int i = 0; i < 5; ++i) {
    mineIdle.Add(RunProcess({QW_HTTP_FETCH, "1", "/none", dir / "none.bin"}));
    curlIdle.Add(RunProcess({"curl", "-s", "-o", dir / "none.bin", "http://127.0.0.1:1/none"}));
  }
  std::printf(
      "  of it, start and end of a process with nothing fetched (median of 5): engine CPU %.1f ms, wall %.1f "
      "ms; curl CPU %.1f ms, wall %.1f ms; ratio CPU %.2fx, wall %.2fx\n",
      mineIdle.Cpu() * 1000, mineIdle.Wall() * 1000, curlIdle.Cpu() * 1000, curlIdle.Wall() * 1000,
      mineIdle.Cpu() / curlIdle.Cpu(), mineIdle.Wall() / curlIdle.Wall());

  // After the first 2000 ms sample the throttle sleeps 20 ms per block.
  const std::string out = dir / "slow.bin";
  gEnd = 0;
  THttpDownloader e("{00000000-0000-0000-0000-000000000002}", OnStatus, false, out, Report(ng.Port(), "/slow/big.bin"));
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  const auto s1 = std::filesystem::file_size(out);
  const auto t1 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(5000));
  const auto s2 = std::filesystem::file_size(out);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  const double rate = (s2 - s1) / secs;
  e.Stop();
  std::printf("Throttled rate: %.0f B/s; ceiling 8192 B / 20 ms = 409600 B/s (%.0f%% of it)\n", rate,
              rate * 100 / 409600);
}

void LatencyFigures() {
  TempDir dir;
  TDownLoaderManager mgr(dir.path(), "");
  constexpr int kCount = 2000;
  std::vector<double> ms;
  ms.reserve(kCount);
  QEventLoop loop;
  mgr.OnStatus = [&](const TDownloadStatus& st) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    ms.push_back((now - st.total) / 1e6);
    if (ms.size() == kCount) loop.quit();
  };
  std::thread worker([sink = mgr.StatusSink()] {
    for (int i = 0; i < kCount; ++i) {
      TDownloadStatus st = taskrec::MakeStatus("{L}", dscDownloading);
      st.total = std::chrono::steady_clock::now().time_since_epoch().count();
      sink(st);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  loop.exec();
  worker.join();
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  std::printf("Status hand-over latency: median %.3f ms, p99 %.3f ms over %zu statuses (goal: median < 5 ms)\n",
              ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  LatencyFigures();
  HttpFigures();
  return 0;
}
