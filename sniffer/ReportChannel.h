// The report channel to Quarrow: one 4524-byte record per message on an
// inherited SOCK_SEQPACKET socket.
#pragma once

#include "common/Records.h"
#include "platform/ReportChannel.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace ravelock {

using platform::IsSeqPacketSocket;

class ReportChannel {
 public:
  // fd < 0: no receiver, nothing is sent. The channel does not own the fd.
  explicit ReportChannel(int fd, int sendTimeoutMs = 2000);

  // Rewrites "begin=", then sends under the report lock.
  void ReportUrl(TSnifferReport r);
  // A stream found by the RTMP sniffer.
  void ReportRtmp(const RtmpStreamParams* p);

  std::uint64_t sent() const { return sent_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  void SendLocked(const TSnifferReport& r);

  int fd_;
  std::mutex reportMu_;  // the report lock
  std::atomic<std::uint64_t> sent_{0}, dropped_{0};
};

// The record for a stream found by the RTMP sniffer.
TSnifferReport MakeRtmpReport(const RtmpStreamParams& p);

}  // namespace ravelock
