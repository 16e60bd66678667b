// The process-wide downloader: the sessions in start order and the status
// thread that reports each of them every 2000 ms and ends the finished ones.
// A session that finishes or fails wakes the status thread, which reports it
// at once rather than at the next periodic pass.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Records.h"
#include "rtmp/Base.h"
#include "rtmp/Session.h"

namespace tidepull {

class Downloader {
 public:
  Downloader() = default;
  ~Downloader() { Uninit(); }

  // 0, or kTidepullThreadFailed when the status thread cannot start.
  int Init(RtmpStatusCallback callback);
  void Uninit();
  bool Initialised() const;

  int Start(const std::uint8_t* guid, const RtmpStreamParams* params, int retries, const char* path);
  int Pause(const std::uint8_t* guid, bool pause);
  int Seek(const std::uint8_t* guid, std::uint32_t ms);
  int Stop(const std::uint8_t* guid);
  // Why the download with that GUID failed, kept from its failed status until
  // it is started again; false when it has not failed since. Takes only the
  // reasons' own lock, so the status callback may ask it.
  bool Failure(const std::uint8_t* guid, std::string& why) const;

  // One status pass: reports every session from the last to the first and
  // removes the ones that reported dscFailed or dscFinished. With `finalsOnly`, only the
  // sessions that reached a final state are reported.
  void StatusPass(bool finalsOnly = false);
  std::size_t SessionCount() const;

 private:
  std::shared_ptr<Session> Find(const std::uint8_t* guid) const;
  // Keeps `why` as the download's reason, or forgets it without one.
  void KeepFailure(const std::uint8_t* guid, std::optional<std::string> why);
  void ForgetFailures();

  mutable std::mutex mu_;
  RtmpStatusCallback callback_ = nullptr;
  std::vector<std::shared_ptr<Session>> sessions_;
  // Taken after mu_ when both are held, never while calling out.
  mutable std::mutex failuresMu_;
  std::map<std::array<std::uint8_t, 16>, std::string> failures_;
  struct Wake;
  std::shared_ptr<Wake> wake_;
  Worker statusThread_;
  bool initialised_ = false;
};

}  // namespace tidepull
