// The capture manager: one capture thread per selected device, all handing
// packets to one callback.
#pragma once

#include "capture/BaseThread.h"
#include "capture/CaptureBackend.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace netscoop {

class CapPackageThread : public BaseThread {
 public:
  CapPackageThread(CaptureBackend& backend, const CaptureOutput& out, CaptureDevice device,
                   CapturePacketCallback callback);
  ~CapPackageThread() override;

  // Breaks a running capture loop; safe against a handle being opened or closed.
  void BreakLoop();
  const std::string& device() const { return device_.name; }
  // Number of times the device was opened (tests watch the back-off).
  int opens() const { return opens_.load(); }
  // Where the device stands: still to be opened, captured, or given up.
  enum class Readiness { Pending, Capturing, Failed };
  Readiness readiness() const { return readiness_.load(); }
  // A stopped device is to be opened again before it counts as captured.
  void MarkReopening() {
    Readiness was = Readiness::Capturing;
    readiness_.compare_exchange_strong(was, Readiness::Pending);
  }
  // Frames the kernel dropped on this device, counted when a capture loop ends.
  std::uint64_t kernelDrops() const { return kernelDrops_.load(); }

 protected:
  void Run() override;

 private:
  static void OnPacket(void* context, const CapturePacketHeader& header, const std::uint8_t* bytes);

  CaptureBackend& backend_;
  const CaptureOutput& out_;
  CaptureDevice device_;
  CapturePacketCallback callback_;
  std::atomic<Readiness> readiness_{Readiness::Pending};
  std::atomic<std::uint64_t> kernelDrops_{0};
  std::mutex handleMu_;
  CaptureHandle* handle_ = nullptr;  // guarded by handleMu_; set only while loop() may run
  std::atomic<int> opens_{0};
};

class CapPackageManager {
 public:
  CapPackageManager(std::unique_ptr<CaptureBackend> backend, CaptureOutput out);
  ~CapPackageManager();

  std::uint32_t Init(int startNow, CapturePacketCallback callback);
  std::uint32_t UnInit();
  std::uint32_t Start();
  std::uint32_t Stop();
  // Waits up to `bound` until every device was opened or given up; the
  // number of devices being captured then, or -1 when not initialised.
  std::int32_t WaitReady(std::chrono::milliseconds bound);
  // Frames the kernel dropped on every device, as counted so far.
  std::uint64_t KernelDrops();

  bool initialised() const { return initialised_; }
  const std::vector<std::unique_ptr<CapPackageThread>>& threads() const { return threads_; }

 private:
  std::unique_ptr<CaptureBackend> backend_;
  CaptureOutput out_;
  std::mutex mu_;  // the exports are meant for one thread; this keeps misuse harmless
  bool initialised_ = false;
  int capturing_ = 0;
  std::vector<CaptureDevice> devices_;
  std::vector<std::unique_ptr<CapPackageThread>> threads_;
};

}  // namespace netscoop
