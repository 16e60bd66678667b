// Figures of the HTTP engine and the status hand-over, in one run:
//  - CPU seconds per 100 MB of the engine against `curl -o` of the same file
//    from the same nginx (median of 3), and the ratio (goal: at most 1.5);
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

double EngineCpu(int port, const std::string& out) {
  std::filesystem::remove(out);
  gEnd = 0;
  rusage a{}, b{};
  getrusage(RUSAGE_SELF, &a);
  {
    THttpDownloader e("{00000000-0000-0000-0000-000000000001}", OnStatus, false, out, Report(port, "/big.bin"));
    while (gEnd == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  getrusage(RUSAGE_SELF, &b);
  if (gEnd != dscFinished) std::fprintf(stderr, "engine download failed\n");
  return CpuSeconds(b) - CpuSeconds(a);
}

double CurlCpu(int port, const std::string& out) {
  std::filesystem::remove(out);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "-s", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage r{};
  wait4(pid, &status, 0, &r);
  return CpuSeconds(r);
}

void HttpFigures() {
  TempDir dir;
  Nginx ng(dir, "location /slow/ { limit_rate 1m; }");
  if (!ng.Start()) {
    std::printf("nginx did not start\n");
    return;
  }
  const std::size_t size = 100u << 20;
  WriteFile(ng.Www("big.bin"), RandomBytes(size, 5));
  std::filesystem::create_directories(ng.Www("slow"));
  std::filesystem::create_symlink(ng.Www("big.bin"), ng.Www("slow/big.bin"));
  SetEngineThumbnailMaker([](const std::string&, const std::string&) { return false; });

  std::vector<double> mine, theirs;
  for (int i = 0; i < 3; ++i) {
    mine.push_back(EngineCpu(ng.Port(), dir / "mine.bin"));
    theirs.push_back(CurlCpu(ng.Port(), dir / "curl.bin"));
  }
  const double m = Median(mine), c = Median(theirs);
  std::printf("HTTP engine CPU per 100 MB: %.3f s; curl -o: %.3f s; ratio %.2fx (goal <= 1.5x)\n", m, c,
              c > 0 ? m / c : 0.0);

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
