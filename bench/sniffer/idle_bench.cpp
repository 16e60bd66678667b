// Ravelock's wake-ups while nothing happens: the sniffer runs on the loopback
// device of a network namespace of its own (root) with no traffic, and the
// context switches of all its threads are counted over 10 s. tcpdump on the
// same device, idle for the same time, is the outside figure. Goal: under
// one wake-up a second.
#include "tests/sniffer/QuarrowSide.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

using namespace testnet;
using namespace std::chrono_literals;

namespace {

long Field(const std::string& text, const char* name) {
  const auto at = text.find(name);
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + std::string(name).size());
}

// Context switches (voluntary and not) of each thread of `pid`, by thread id.
std::map<std::string, std::pair<std::string, long>> Switches(pid_t pid) {
  std::map<std::string, std::pair<std::string, long>> out;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(tasks, ec)) {
    const std::string status = ReadFile(e.path().string() + "/status");
    std::string name = ReadFile(e.path().string() + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    out[e.path().filename().string()] = {
        name, Field(status, "voluntary_ctxt_switches:") + Field(status, "nonvoluntary_ctxt_switches:")};
  }
  return out;
}

// Wake-ups a second of `pid` over `span`, with each thread's share printed.
double WakeRate(pid_t pid, std::chrono::seconds span, bool perThread) {
  const auto before = Switches(pid);
  std::this_thread::sleep_for(span);
  const auto after = Switches(pid);
  long total = 0;
  for (const auto& [tid, v] : after) {
    const auto it = before.find(tid);
    const long d = v.second - (it == before.end() ? 0 : it->second.second);
    total += d;
    if (perThread && d > 0)
      std::printf("  thread %-8s %-16s %6.2f a second\n", tid.c_str(), v.first.c_str(), double(d) / span.count());
  }
  return double(total) / span.count();
}

}  // namespace

int main() {
  setenv("QW_BIN_DIR", QW_BIN_DIR, 0);
  if (!EnterOwnNetnsForBench()) return 0;
  TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  QuarrowSide q;
  if (!q.UsePrivateCopy() || !q.HoldLock() || !q.Start() || !q.WaitCaptureReady(10s)) {
    std::printf("Ravelock did not get ready\n%s\n", q.Log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);  // past the start's own activity
  constexpr std::chrono::seconds kSpan{10};
  std::printf("Ravelock idle, %lld s:\n", static_cast<long long>(kSpan.count()));
  const double ours = WakeRate(q.process()->pid(), kSpan, true);
  std::printf("Ravelock: %.2f wake-ups a second (goal: under 1)\n", ours);

  const pid_t dump = fork();
  if (dump == 0) {
    execlp("tcpdump", "tcpdump", "-q", "-i", "lo", "-w", "/dev/null", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (dump > 0) {
    std::this_thread::sleep_for(2s);
    int status = 0;
    if (waitpid(dump, &status, WNOHANG) == 0) {
      const double theirs = WakeRate(dump, kSpan, false);
      if (theirs > 0)
        std::printf("tcpdump -i lo: %.2f wake-ups a second; ratio %.2f\n", theirs, ours / theirs);
      else
        std::printf("tcpdump -i lo: 0 wake-ups a second; Ravelock's excess %.2f a second\n", ours);
      kill(dump, SIGTERM);
      waitpid(dump, &status, 0);
    } else {
      std::printf("tcpdump did not run\n");
    }
  }
  return 0;
}
