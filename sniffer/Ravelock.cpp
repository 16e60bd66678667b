#include "sniffer/Ravelock.h"

#include "capture/Netscoop.h"
#include "outside/log/PZLog.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"

#include <curl/curl.h>
#include <fcntl.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace ravelock {
namespace {

std::atomic<TParseNetPackage*> gParser{nullptr};
std::atomic<int> gInFlight{0};

void OnCapturedPacket(void*, const CapturePacketHeader* header, const std::uint8_t* bytes) {
  if (!header || !bytes) return;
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

// Said once per run when nothing can be captured.
void CannotCapture() {
  std::string line =
      "capture: cannot capture on any device; the sniffer ends (exit code " + std::to_string(kExitCannotCapture) + ")";
  if (!HasCaptureCapability())
    line += "; the program lacks the capture capability; as root, run scripts/install-sniffer.sh " +
            platform::ProgramFolder() +
            " to install a root-owned copy in /usr/local/lib/quarrow-sniffer/ with cap_net_raw=ep";
  PZLog(std::string_view(line));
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
  // The parser comes first: a frame captured before it existed would be lost.
  ParserOptions options;
  options.reportFd = fd;
  options.rtmp = rtmp;
  options.mms.probeProgram = platform::ProgramFolder() + "Coldharp";
  auto* parser = new TParseNetPackage(options);
  parser->StartWorker();
  gParser = parser;

  // A quiet network is no reason to end: capture goes on as long as a device
  // is captured. Only when none can be is there nothing to do.
  int devices = -1;
  if (CapturePackageInit(1, &OnCapturedPacket) == 0) {
    StartCapturePackage();
    devices = CapturePackageReady(kReadyWaitMs);
  }
  int exitCode = 0;
  if (devices > 0) {
    PZLog(std::string_view("capture ready: listening on " + std::to_string(devices) + " device" +
                           (devices == 1 ? "" : "s")));
  } else {
    CannotCapture();
    exitCode = kExitCannotCapture;
  }

  try {
    while (exitCode == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      if (!platform::InstanceLock::IsHeld(lockName)) break;
    }
  } catch (...) {
  }

  // No capture callback may still be inside the parser when it goes.
  gParser = nullptr;
  for (int i = 0; i < 1000 && gInFlight.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (gInFlight.load() == 0 && parser->Shutdown()) delete parser;
  return exitCode;
}

}  // namespace ravelock
