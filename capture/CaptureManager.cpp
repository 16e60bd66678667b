/*
 * Captures packets on several devices at once and hands them to one callback. Init lists the
 * devices, picks some with SelectDevices and gives each a CapPackageThread, whose Run opens the
 * device and stays in its loop until that ends. Stop pauses the threads and breaks their loops;
 * the next Start resumes them and they open their devices afresh. The manager's mu_ orders the
 * calls, while each thread's handleMu_ guards the handle it shares with BreakLoop.
 */
#include "capture/CaptureManager.h"

#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

namespace netscoop {
namespace {

// fmt must hold a single %s. The result is cut at 511 characters; error texts are appended outside
// it and stay whole.
std::string Format(const char* fmt, const std::string& arg) {
  char text[512];
  std::snprintf(text, sizeof text, fmt, arg.c_str());
  return text;
}

std::once_flag gFirstPacket;

}  // namespace

// The result points into devices, which must outlive it unchanged. An override bypasses the filter
// below and matches exact names: "eth0,nope,lo" gives eth0 and lo if both exist, and a list
// without a known name gives nothing.
std::vector<const CaptureDevice*> SelectDevices(const std::vector<CaptureDevice>& devices, const char* overrideList) {
  std::vector<const CaptureDevice*> taken;
  if (overrideList && *overrideList) {
    std::string_view rest(overrideList);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view name = rest.substr(0, comma);
      for (const auto& d : devices) {
        if (d.name == name) {
          taken.push_back(&d);
          break;
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return taken;
  }
  for (const auto& d : devices) {
    if (d.name == "any" || !d.netDevice || !(d.flags & PCAP_IF_UP)) continue;
    taken.push_back(&d);
  }
  return taken;
}

CapPackageThread::CapPackageThread(CaptureBackend& backend, const CaptureOutput& out, CaptureDevice device,
                                   CapturePacketCallback callback)
    : backend_(backend), out_(out), device_(std::move(device)), callback_(callback) {}

// Shutdown raises the abort flag and waits but does not break a capture loop, so BreakLoop must
// come first, as in UnInit.
CapPackageThread::~CapPackageThread() { Shutdown(); }

void CapPackageThread::BreakLoop() {
  std::lock_guard lock(handleMu_);
  if (handle_) handle_->breakloop();
}

// Runs on the device's own thread, so with several devices the callback can be entered from
// several threads at once.
void CapPackageThread::OnPacket(void* context, const CapturePacketHeader& header, const std::uint8_t* bytes) {
  auto* self = static_cast<CapPackageThread*>(context);
  std::call_once(gFirstPacket, [self] { self->out_.logLine("Starting CapPackage::packet_handler"); });
  self->callback_(nullptr, &header, bytes);
}

void CapPackageThread::Run() {
  for (;;) {
    while (paused() && !aborted()) Nap(std::chrono::milliseconds(10));
    if (aborted()) return;

    std::string error, warning;
    std::unique_ptr<CaptureHandle> handle = backend_.open(device_, error, warning);
    ++opens_;
    // A failed open ends the thread for good, as Resume has no effect on an ended one.
    if (!handle) {
      out_.trace("Unable to open the adapter. dev is not supported by WinPcap\r\n");
      out_.logLine(Format("capture: cannot open %s: ", device_.name) + error);
      readiness_ = Readiness::Failed;
      return;
    }
    if (!warning.empty()) out_.logLine(Format("capture: %s opened with a warning: ", device_.name) + warning);
    if (handle->datalink() != DLT_EN10MB) {
      out_.trace(Format("Link type of %s is not Ethernet\r\n", device_.name));
      out_.logLine(Format("capture: %s is not an Ethernet device, not captured", device_.name));
      readiness_ = Readiness::Failed;
      return;
    }
    // From here on the device's frames are kept in its ring.
    readiness_ = Readiness::Capturing;
    {
      // A stop or an abort that came while the device was being opened is
      // seen here; from now on a stop finds the handle and breaks the loop.
      std::lock_guard lock(handleMu_);
      if (paused() || aborted()) continue;
      handle_ = handle.get();
    }
    out_.trace(Format(" listening on %s... ", device_.name));
    out_.trace("Start listening!");
    const LoopResult result = handle->loop(&CapPackageThread::OnPacket, this);
    std::string loopError;
    if (result != LoopResult::Broken) loopError = handle->error();
    if (const std::uint64_t drops = handle->kernelDrops()) {
      // Each opening has its own handle and count, so they are added up: 3 and then 5 make 8.
      kernelDrops_ += drops;
      out_.logLine(Format("capture: %s: ", device_.name) + std::to_string(drops) + " frames dropped by the kernel");
    }
    {
      // Cleared before the handle is destroyed, so BreakLoop cannot reach a closed one.
      std::lock_guard lock(handleMu_);
      handle_ = nullptr;
    }
    handle.reset();
    if (result != LoopResult::Broken) {
      // A failing device (say it went down) is retried once a second, not in a spin.
      out_.logLine(Format("capture: loop on %s ended: ", device_.name) + loopError);
      Nap(std::chrono::milliseconds(1000));
    }
  }
}

CapPackageManager::CapPackageManager(std::unique_ptr<CaptureBackend> backend, CaptureOutput out)
    : backend_(std::move(backend)), out_(std::move(out)) {}

CapPackageManager::~CapPackageManager() { UnInit(); }

std::uint32_t CapPackageManager::Init(int startNow, CapturePacketCallback callback) {
  out_.trace("CapturePackageInit\r\n");
  std::lock_guard lock(mu_);
  if (initialised_) return kCaptureAlreadyInit;
  if (!callback) return kCaptureNoDeviceList;
  out_.logStart("netlog.txt");
  capturing_ = startNow;
  std::string error;
  devices_.clear();
  if (!backend_->listDevices(devices_, error)) {
    out_.trace(" Error in pcap_findalldevs: " + error);
    out_.logLine("capture: cannot read the device list: " + error);
    out_.logEnd();
    return kCaptureNoDeviceList;
  }
  const auto taken = SelectDevices(devices_, std::getenv("NETSCOOP_INTERFACES"));
  for (const auto& d : devices_) {
    bool isTaken = false;
    for (const auto* t : taken) isTaken = isTaken || t == &d;
    if (!isTaken) out_.trace("No description available " + d.name);
  }
  for (const CaptureDevice* d : taken) {
    out_.logLine((d->description.empty() ? d->name : d->description).substr(0, 511));
    auto thread = std::make_unique<CapPackageThread>(*backend_, out_, *d, callback);
    // Paused before it runs, so no packet slips through before Start.
    thread->Start(/*startPaused=*/startNow == 0);
    threads_.push_back(std::move(thread));
  }
  if (taken.empty()) out_.trace("No interfaces found! Make sure WinPcap is installed.");
  // Set even when no device was taken, so another Init needs an UnInit first.
  initialised_ = true;
  return 0;
}

std::uint32_t CapPackageManager::UnInit() {
  out_.trace("CapturePackageUnInit\r\n");
  std::lock_guard lock(mu_);
  if (!initialised_) return kCaptureAlreadyInit;
  out_.logEnd();
  initialised_ = false;
  // Abort comes first: a thread whose loop is broken then finds the flag and leaves, where the
  // other order could let it reopen the device. All are told before the first is waited for, so
  // they wind down together.
  for (auto& t : threads_) {
    t->Abort();
    t->BreakLoop();
  }
  threads_.clear();  // each destructor waits for its thread
  devices_.clear();
  capturing_ = 0;
  return 0;
}

std::uint32_t CapPackageManager::Start() {
  std::lock_guard lock(mu_);
  // This guard and the one in Stop keep repeated calls from stacking pauses, so one Resume is
  // enough.
  if (!initialised_ || capturing_ != 0) return 0;
  capturing_ = 1;
  for (auto& t : threads_) t->Resume();
  return 0;
}

// A device paused since Init stays Pending, so a call before Start uses up the whole bound. If one
// device is captured, one failed and one still pending at the end, the result is 1. Other manager
// calls wait meanwhile, as mu_ stays held.
std::int32_t CapPackageManager::WaitReady(std::chrono::milliseconds bound) {
  std::lock_guard lock(mu_);
  if (!initialised_) return -1;
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::int32_t capturing = 0;
    bool pending = false;
    for (const auto& t : threads_) {
      const auto r = t->readiness();
      capturing += r == CapPackageThread::Readiness::Capturing;
      pending = pending || r == CapPackageThread::Readiness::Pending;
    }
    if (!pending || std::chrono::steady_clock::now() >= end) return capturing;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::uint64_t CapPackageManager::KernelDrops() {
  std::lock_guard lock(mu_);
  std::uint64_t sum = 0;
  for (const auto& t : threads_) sum += t->kernelDrops();
  return sum;
}

std::uint32_t CapPackageManager::Stop() {
  std::lock_guard lock(mu_);
  if (!initialised_ || capturing_ != 1) return 0;
  capturing_ = 0;
  // Pause comes before the break so that the thread waits at the top of Run and does not reopen
  // the device. The loops are not waited for, so a packet may still reach the callback after the
  // return.
  for (auto& t : threads_) {
    t->Pause();
    t->MarkReopening();
    t->BreakLoop();
  }
  return 0;
}

}  // namespace netscoop
