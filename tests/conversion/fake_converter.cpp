// A stand-in for the converter program: connects to the three pipes named on
// its command line, says READY, takes the job list and then behaves as
// FAKE_CONVERTER_MODE says. What it receives goes, one line each, to the
// file FAKE_CONVERTER_LOG.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/Records.h"
#include "outside/ipc/IPC.h"

namespace {

// The pipe callbacks log what arrives and set the atomics, while main sends the scripted reports
// and waits by polling those atomics. The mutex keeps log lines whole when callbacks and main
// write at once. Early ends have their own exit codes: 2 for too few arguments, 3 for never_ready,
// 4 for a failed pipe, 5 when no job came, 6 for die_mid.
std::mutex g_logMutex;
std::FILE* g_log = nullptr;
std::atomic<int> g_jobId{-1};
std::atomic<int> g_closes{0};
std::atomic<bool> g_serverGone{false};

void Log(const std::string& line) {
  std::lock_guard lk(g_logMutex);
  if (!g_log) return;
  std::fprintf(g_log, "%s\n", line.c_str());
  // Flushed per line because _exit does not flush stdio buffers, and a test may read the log while
  // this program still runs.
  std::fflush(g_log);
}

template <typename F>
bool WaitUntil(F done, int ms) {
  // With ms = 5000 this checks up to 1000 times, 5 ms apart; the check after the loop catches a
  // change during the last sleep.
  for (int waited = 0; waited < ms; waited += 5) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  const char* logPath = std::getenv("FAKE_CONVERTER_LOG");
  const std::string mode = std::getenv("FAKE_CONVERTER_MODE") ? std::getenv("FAKE_CONVERTER_MODE") : "ok";
  if (logPath) g_log = std::fopen(logPath, "a");
  Log("START");
  if (mode == "never_ready") return 3;

  IPCClient* job = IPCCreateClient(std::string_view(argv[1]), [](const void* data, std::uint32_t size) {
    int id = -1;
    // Only the first element's leading int is read. A shorter message leaves -1, so main's wait
    // for a job runs out and ends with 5.
    if (size >= sizeof(TConvertElement)) std::memcpy(&id, data, sizeof id);
    Log("JOB " + std::to_string(size) + " " + std::to_string(id));
    // Set after the JOB line is written, so that line is in the log before main sends any report
    // about the job.
    g_jobId = id;
    return 0;
  });
  IPCClient* control = IPCCreateClient(std::string_view(argv[2]), [](const void* data, std::uint32_t size) {
    if (size != sizeof(TConverterMessage)) return 0;
    TConverterMessage m;
    std::memcpy(&m, data, sizeof m);
    Log("CTL " + std::to_string(m.Code));
    if (m.Code == CVM_CLOSE) ++g_closes;
    return 0;
  });
  IPCClient* extra = IPCCreateClient(std::string_view(argv[3]), [](const void*, std::uint32_t) { return 0; });
  if (!job || !control || !extra) return 4;
  IPCSetCrashNotification(control, [] { g_serverGone = true; });

  auto send = [&](int code, int a, int b) {
    TConverterMessage m{code, a, b};
    IPCSendMessageToServer(control, &m, sizeof m);
  };
  send(CVM_READY, 0, 0);
  if (!WaitUntil([] { return g_jobId >= 0; }, 5000)) return 5;
  const int id = g_jobId;
  if (mode == "ok") {
    send(CVM_STARTED, 0, 0);
    send(CVM_PROGRESS, id, 50);
    send(CVM_ALLDONE, id, 0);
  } else if (mode == "fail") {
    send(CVM_STARTED, 0, 0);
    send(CVM_TASKFAILED, id, 0);
    send(CVM_ALLDONE, id, 0);
  } else if (mode == "foreign") {
    // Job 9 is reported as 109 first; the true reports follow, so a reader can tell dropped
    // messages from a silent program.
    send(CVM_PROGRESS, id + 100, 30);
    send(CVM_TASKFAILED, id + 100, 0);
    send(CVM_ALLDONE, id + 100, 1);
    send(CVM_PROGRESS, id, 40);
    send(CVM_ALLDONE, id, 0);
  } else if (mode == "die_mid") {
    send(CVM_STARTED, 0, 0);
    send(CVM_PROGRESS, id, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    _exit(6);
  } else if (mode == "hang") {
    send(CVM_STARTED, 0, 0);
    WaitUntil([] { return g_closes > 0; }, 10000);
    Log("STOPPED");
    _exit(0);
  }
  // Stay until Quarrow's side is gone, so every CLOSE it sends is counted.
  WaitUntil([] { return g_serverGone.load(); }, 10000);
  Log("CLOSES " + std::to_string(g_closes.load()));
  _exit(0);
}
