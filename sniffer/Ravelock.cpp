#include "sniffer/Ravelock.h"

#include "capture/Netscoop.h"
#include "outside/log/PZLog.h"
#include "platform/Fd.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <charconv>
#include <exception>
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
    line += "; the program lacks the capture capability; as root (sudo), run scripts/install-sniffer.sh " +
            platform::ProgramFolder() +
            " to install a root-owned copy in /usr/local/lib/quarrow-sniffer/ with cap_net_raw=ep that only members "
            "of the group quarrow-capture can run; the script adds the user it was run for, others join with "
            "'gpasswd -a <user> quarrow-capture'; a new member's login has the group after logging in again (or "
            "in a shell started with 'newgrp quarrow-capture')";
  PZLog(std::string_view(line));
}

// Returns once Quarrow's instance lock is no longer held. The holder lets go
// by removing the lock file or by closing it (also when it dies), both of
// which the runtime folder's watch reports; only without a watch is the
// lock looked at once a second.
void WaitWhileLockHeld(const std::string& lockName) {
  const std::string folder = platform::RuntimeFolder();
  const platform::UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  const bool watching =
      watch && !folder.empty() &&
      inotify_add_watch(watch.get(), folder.c_str(),
                        IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) >= 0;
  // The watch is in place before the first look, so no release slips between.
  while (platform::InstanceLock::IsHeld(lockName)) {
    if (!watching) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      continue;
    }
    pollfd p{watch.get(), POLLIN, 0};
    if (poll(&p, 1, kLockLookMs) > 0) {
      alignas(inotify_event) char events[4096];
      while (read(watch.get(), events, sizeof events) > 0) {
      }
    }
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
  // An end at once is said too: a sniffer that keeps ending must leave a reason.
  const int fd = argc > 1 ? ParseReportFd(argv[1]) : 0;
  if (fd == 0 || !IsSeqPacketSocket(fd)) {
    PZLog(std::string_view("sniffer: no report channel (Quarrow starts the sniffer); it ends"));
    return 0;
  }
  // The channel must not leak into the probe programs we start.
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  const std::string lockName = argc > 3 ? argv[3] : "";
  if (lockName.empty() || !platform::InstanceLock::IsHeld(lockName)) {
    PZLog(std::string_view("sniffer: Quarrow's instance lock \"" + lockName + "\" is not held; the sniffer ends"));
    return 0;
  }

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

  std::string why = "Quarrow's instance lock was let go (Quarrow closed)";
  try {
    if (exitCode == 0) WaitWhileLockHeld(lockName);
  } catch (const std::exception& e) {
    why = std::string("an error while watching Quarrow's instance lock: ") + e.what();
  } catch (...) {
    why = "an error while watching Quarrow's instance lock";
  }

  // No capture callback may still be inside the parser when it goes.
  gParser = nullptr;
  for (int i = 0; i < 1000 && gInFlight.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (gInFlight.load() == 0 && parser->Shutdown()) delete parser;
  // The log's last line tells a normal end from a log that just stopped.
  if (exitCode == 0) PZLog(std::string_view("sniffer: " + why + "; the sniffer ends (exit code 0)"));
  return exitCode;
}

}  // namespace ravelock
