#include "sniffer/Ravelock.h"

#include "capture/Netscoop.h"
#include "outside/log/PZLog.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"

#include <curl/curl.h>
#include <fcntl.h>

#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace ravelock {
namespace {

// Lives as long as the process: capture threads may signal it at any time.
struct FirstPacketLatch {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;
  std::atomic<bool> armed{false};

  void Signal() {
    if (!armed.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mu);
    if (!signalled) {
      signalled = true;
      armed = false;
      cv.notify_all();
    }
  }
  bool WaitFor(std::chrono::milliseconds ms) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, ms, [&] { return signalled; });
  }
};

FirstPacketLatch& Latch() {
  static auto* latch = new FirstPacketLatch;
  return *latch;
}

std::atomic<TParseNetPackage*> gParser{nullptr};
std::atomic<int> gInFlight{0};

void OnCapturedPacket(void*, const CapturePacketHeader* header, const std::uint8_t* bytes) {
  if (!header || !bytes) return;
  Latch().Signal();
  gInFlight.fetch_add(1);
  if (TParseNetPackage* parser = gParser.load()) parser->EnqueuePacket(*header, bytes);
  gInFlight.fetch_sub(1);
}

bool HasCaptureCapability() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
    return (caps >> 13) & 1;  // CAP_NET_RAW
  }
  return false;
}

// In place of repairing a capture driver: say why no packet came.
void CaptureDiagnose(int attempt) {
  static bool told = false;
  PZLog(std::string_view("capture: no packet within 2000 ms (try " + std::to_string(attempt) + "/3)"));
  if (!told && !HasCaptureCapability()) {
    told = true;
    PZLog(std::string_view("capture: the program lacks the capture capability; as root, run "
                           "scripts/install-sniffer.sh " + platform::ProgramFolder() +
                           " to install a root-owned copy in /usr/local/lib/quarrow-sniffer/ with cap_net_raw=ep"));
  }
}

}  // namespace

int ParseReportFd(std::string_view arg) {
  int value = 0;
  if (arg.empty() || arg[0] < '0' || arg[0] > '9') return 0;
  const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
  if (ec != std::errc() || end != arg.data() + arg.size()) return 0;
  return value;
}

int RavelockMain(int argc, char** argv, const RtmpSnifferApi& rtmp) {
  const int fd = argc > 1 ? ParseReportFd(argv[1]) : 0;
  if (fd == 0 || !IsSeqPacketSocket(fd)) return 0;
  // The channel must not leak into the probe programs we start.
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  const std::string lockName = argc > 3 ? argv[3] : "";
  if (lockName.empty() || !platform::InstanceLock::IsHeld(lockName)) return 0;

  curl_global_init(CURL_GLOBAL_DEFAULT);
  Latch().armed = true;
  bool gotPacket = false;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (CapturePackageInit(1, &OnCapturedPacket) == 0) StartCapturePackage();
    if (Latch().WaitFor(std::chrono::milliseconds(2000))) {
      gotPacket = true;
      break;
    }
    CaptureDiagnose(attempt);
  }
  Latch().armed = false;
  if (!gotPacket) return 0;

  ParserOptions options;
  options.reportFd = fd;
  options.rtmp = rtmp;
  options.mms.probeProgram = platform::ProgramFolder() + "Coldharp";
  auto* parser = new TParseNetPackage(options);
  parser->StartWorker();
  gParser = parser;

  try {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      if (!platform::InstanceLock::IsHeld(lockName)) break;
    }
  } catch (...) {
  }

  // No capture callback may still be inside the parser when it goes.
  gParser = nullptr;
  for (int i = 0; i < 1000 && gInFlight.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (gInFlight.load() == 0 && parser->Shutdown()) delete parser;
  return 0;
}

}  // namespace ravelock
