// Round trip of the message pipes against a raw SOCK_SEQPACKET socketpair
// ping-pong, in the same run. Each iteration is a batch of round trips
// bounced between two threads; the ratio (pipes / raw) is printed at the end.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "outside/ipc/IPC.h"

namespace {

constexpr int kBatch = 1000;

void RawSocketpair(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([fd = sv[1], size] {
    std::vector<char> buf(size);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0 || ::send(fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  });
  std::vector<char> msg(size, 'x'), back(size);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      ::send(sv[0], msg.data(), size, MSG_NOSIGNAL);
      ::recv(sv[0], back.data(), back.size(), 0);
    }
  }
  ::shutdown(sv[0], SHUT_RDWR);
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void Pipes(benchmark::State& state) {
  const auto size = static_cast<std::uint32_t>(state.range(0));
  std::atomic<IPCServer*> server{nullptr};
  std::atomic<IPCClient*> client{nullptr};
  std::atomic<int> left{0};
  std::atomic<bool> done{false};
  server = IPCCreateServer([&](const void* data, std::uint32_t n) { return IPCSendMessageToClient(server, data, n); });
  client = IPCCreateClient(IPCGetPipeNameUtf8(server), [&](const void* data, std::uint32_t n) {
    if (--left > 0) return IPCSendMessageToServer(client, data, n);
    done = true;
    done.notify_one();
    return 0;
  });
  if (!server || !client) {
    state.SkipWithError("pipe");
    return;
  }
  std::vector<char> msg(size, 'x');
  for (auto _ : state) {
    done = false;
    left = kBatch;
    IPCSendMessageToServer(client, msg.data(), size);
    done.wait(false);
  }
  IPCDestroyClient(client);
  IPCDestroyServer(server);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

constexpr int kRounds = 5;
const int kSizes[] = {12, 4524};

// Keeps the best time per iteration of each kind and size to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> best;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      std::string key = r.run_name.function_name + "/" + r.run_name.args;
      double t = r.GetAdjustedRealTime();
      if (!best.count(key) || t < best[key]) best[key] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The two kinds take turns, so a busy machine slows both alike; the best
  // round of each is compared.
  for (int round = 0; round < kRounds; ++round)
    for (int size : kSizes) {
      benchmark::RegisterBenchmark("RawSocketpair", RawSocketpair)->Arg(size)->UseRealTime()->MinTime(0.2);
      benchmark::RegisterBenchmark("Pipes", Pipes)->Arg(size)->UseRealTime()->MinTime(0.2);
    }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int size : kSizes) {
    std::string arg = std::to_string(size);
    auto raw = reporter.best.find("RawSocketpair/" + arg);
    auto ours = reporter.best.find("Pipes/" + arg);
    if (raw == reporter.best.end() || ours == reporter.best.end() || raw->second <= 0) continue;
    std::printf("round trip, %d bytes: pipes %.2f us, raw socketpair %.2f us, ratio %.2fx (goal: within 2x)\n", size,
                ours->second / kBatch / 1000.0, raw->second / kBatch / 1000.0, ours->second / raw->second);
  }
  benchmark::Shutdown();
  return 0;
}
