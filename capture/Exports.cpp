// The four exported functions over one process-wide capture manager.
#include "capture/CaptureManager.h"
#include "capture/Netscoop.h"

#include <memory>

namespace {

netscoop::CapPackageManager& Manager() {
  // Never destroyed: capture threads may outlive static destruction at exit.
  static auto* manager = new netscoop::CapPackageManager(netscoop::MakePcapBackend(), netscoop::DefaultCaptureOutput());
  return *manager;
}

}  // namespace

extern "C" {

std::uint32_t CapturePackageInit(int startNow, CapturePacketCallback callback) {
  return Manager().Init(startNow, callback);
}

std::uint32_t CapturePackageUnInit() { return Manager().UnInit(); }

std::uint32_t StartCapturePackage() { return Manager().Start(); }

std::uint32_t StopCapturePackage() { return Manager().Stop(); }

std::int32_t CapturePackageReady(std::uint32_t waitMs) {
  return Manager().WaitReady(std::chrono::milliseconds(waitMs));
}
}
