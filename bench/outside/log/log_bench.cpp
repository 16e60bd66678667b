// Lines per second of the log from 8 threads against plain write() of a line of
// the same length per call from 8 threads to one file; prints the ratio.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "outside/log/PZLog.h"
#include "tests/support/TestSupport.h"

namespace {

std::string g_dir;
// Opened and closed by thread 0 and shared by all the writing threads.
int g_rawFd = -1;
const std::string kText = "HTTP worker: received 65536 bytes of http://127.0.0.1:8080/video.flv";
// Our prefix "YYYY-MM-DD hh:mm:ss.mmm [tid] " is about 32 bytes; the plain line is as long.
const std::string kRawLine = std::string(32, '-') + kText + "\n";

// Runs in each of the 8 threads at once. The library holds the threads together at the start and
// the end of the loop, so thread 0 has opened the log before any line is written and closes it
// after the last one.
void BM_PZLog(benchmark::State& state) {
  if (state.thread_index() == 0) PZLogInit(g_dir + "/bench.log");
  for (auto _ : state) PZLog(std::string_view(kText));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) PZLogUninit();
}

void BM_PlainWrite(benchmark::State& state) {
  // O_APPEND puts each write at the end of the file, so threads sharing the descriptor do not
  // overwrite each other. O_TRUNC starts afresh each time the library calls the function again.
  if (state.thread_index() == 0)
    g_rawFd = ::open((g_dir + "/plain.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  for (auto _ : state) {
    if (::write(g_rawFd, kRawLine.data(), kRawLine.size()) < 0) state.SkipWithError("write failed");
  }
  // Each thread gives its own count and the library adds them up, so the rate is for all threads
  // together.
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) ::close(g_rawFd);
}

BENCHMARK(BM_PZLog)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PlainWrite)->Threads(8)->UseRealTime()->MinTime(1.0);

class RateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const testsupport::ScratchDir dir("pzlog_bench");
  if (dir.path().empty()) return 1;
  g_dir = dir.path().string();
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double log = 0, plain = 0;
  for (const auto& [name, rate] : reporter.rates) {
    // Compares the start only, because the reported name also carries settings such as the thread
    // count.
    if (name.rfind("BM_PZLog", 0) == 0) log = rate;
    if (name.rfind("BM_PlainWrite", 0) == 0) plain = rate;
  }
  // A rate stays 0 if its benchmark was filtered out or gave no rate; then no ratio is printed and
  // nothing is divided by zero.
  if (log > 0 && plain > 0)
    std::printf("PZLog %.0f lines/s, plain write %.0f lines/s, ratio %.2fx (goal >= 0.70x)\n", log, plain, log / plain);
  return 0;
}
