// The test's stand-in for Quarrow's side of the sniffer: the instance lock,
// the report socket pair and the Ravelock process.
#pragma once

#include "common/Records.h"
#include "platform/InstanceLock.h"
#include "tests/sniffer/NetHarness.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace testnet {

inline std::string BinDir() {
  const char* d = std::getenv("QW_BIN_DIR");
  return std::string(d ? d : ".") + "/";
}

class QuarrowSide {
 public:
  QuarrowSide() {
    std::random_device rd;
    lockName_ = "Quarrow test " + std::to_string(rd()) + std::to_string(rd());
  }

  bool HoldLock() {
    lock_ = platform::InstanceLock::TryAcquire(lockName_);
    return lock_ != nullptr;
  }
  void ReleaseLock() { lock_.reset(); }
  const std::string& lockName() const { return lockName_; }
  const TempDir& dir() const { return dir_; }

  // Starts Ravelock with the report socket as descriptor 3.
  // `fd3` puts another descriptor in the socket's place.
  bool Start(std::vector<std::string> args = {}, int fd3 = -1) {
    if (args.empty()) args = {"3", "1", lockName_};
    platform::SpawnOptions o;
    o.program = programDir_ + "Ravelock";
    o.args = std::move(args);
    o.passFd = fd3 >= 0 ? fd3 : reports_.senderEnd();
    o.passFdAs = 3;
    o.stdoutToNull = true;
    o.stderrToNull = true;
    auto child = platform::Spawn(o);
    if (!child) return false;
    ravelock_ = Child(std::move(*child));
    return true;
  }
  platform::ChildProcess* process() { return ravelock_.operator->(); }

  std::vector<TSnifferReport> Read(std::size_t want, std::chrono::milliseconds bound) {
    return reports_.Read(want, bound);
  }

  // Runs a copy of the program and its libraries from a folder of its own,
  // so its log ("netlog.txt" beside it) is not shared with other runs.
  bool UsePrivateCopy() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const char* f :
         {"Ravelock", "Coldharp", "libNetscoop.so", "libPZ_Log.so", "libTidepull.so", "libKestrane.so"}) {
      if (!fs::exists(BinDir() + f)) continue;
      fs::copy_file(BinDir() + f, dir_.file(f), fs::copy_options::overwrite_existing, ec);
      if (ec) return false;
    }
    programDir_ = dir_.path() + "/";
    return true;
  }
  std::string Log() const { return ReadFile(programDir_ + "netlog.txt"); }
  // Waits for the line the sniffer logs once its capture runs (needs a private copy).
  bool WaitCaptureReady(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (Log().find("capture ready") == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end || !ravelock_.valid() || !ravelock_->running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  TempDir dir_;
  std::string programDir_ = BinDir();
  std::string lockName_;
  std::unique_ptr<platform::InstanceLock> lock_;
  ReportPipe reports_;
  Child ravelock_;
};

}  // namespace testnet
