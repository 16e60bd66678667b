// The packet queue and its worker: captured frames are copied off the
// capture threads, decoded on one worker, fed to the RTMP sniffer and
// recognised.
#pragma once

#include "capture/Netscoop.h"
#include "common/Records.h"
#include "platform/WorkerThread.h"
#include "sniffer/Decode.h"
#include "sniffer/HttpCheck.h"
#include "sniffer/MmsValidate.h"
#include "sniffer/Recognise.h"
#include "sniffer/ReportChannel.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace ravelock {

// The RTMP sniffer's three calls (the RTMP library, or a stand-in in tests).
struct RtmpSnifferApi {
  int (*init)(RtmpSniffCallback callback) = nullptr;
  // Addresses in network order.
  int (*feed)(std::uint32_t src, std::uint32_t dst, const std::uint8_t* payload, int length, int sport,
              int dport) = nullptr;
  int (*uninit)() = nullptr;
};

struct ParserOptions {
  int reportFd = -1;
  int reportSendTimeoutMs = 2000;
  std::size_t queueCapBytes = 64u << 20;
  bool checkSource = true;         // only packets from this machine's own addresses
  bool lookupLocalAddress = true;  // skip packets to the host name's address
  // Only requests from a TCP socket of the user the program runs as (its
  // real user id) that opened its connection are reported, checked or fed to
  // the RTMP sniffer; a socket that a listening socket accepted is a server's.
  bool checkOwner = true;
  // With the owner check: each connection's owner is also asked for the
  // moment its first packet leaves, so a connection closed by the time its
  // request is read still counts when it was the user's.
  bool watchOpenings = true;
  HttpCheckOptions http;
  MmsOptions mms;
  RtmpSnifferApi rtmp;
};

// Everything the worker touches lives in a shared core that the worker holds,
// so a worker left behind by Shutdown may outlive the parser; reports that
// come after Shutdown are dropped.
class TParseNetPackage {
 public:
  explicit TParseNetPackage(ParserOptions options);
  // Bounded shut-down; see Shutdown.
  ~TParseNetPackage();
  TParseNetPackage(const TParseNetPackage&) = delete;
  TParseNetPackage& operator=(const TParseNetPackage&) = delete;

  void StartWorker();
  // Capture threads: copies the packet into the queue.
  void EnqueuePacket(const CapturePacketHeader& header, const std::uint8_t* bytes);
  // Stop flag, worker, HTTP checks, probes, RTMP sniffer, in this order.
  // False when something did not end in time: it is left to end on its own
  // and reports nothing more.
  bool Shutdown();

  // Decodes, feeds and recognises one frame (the worker's step; tests call it).
  void HandleFrame(const std::uint8_t* frame, std::uint32_t n);

  OwnAddresses& ownAddresses();
  ReportChannel& reports();
  std::uint64_t queuedBytes();
  std::uint64_t drops() const;
  std::uint64_t handled() const;
  // Requests and RTMP flows left out because another user (or nobody) made them.
  std::uint64_t foreign() const;
  // Waits until the queue is empty and the worker idle (tests).
  bool WaitIdle(std::chrono::milliseconds bound);
  // Looks at once at the connections opened so far (tests; it happens by
  // itself as they are opened).
  void TakeOpenings();

 private:
  class Core;

  std::shared_ptr<Core> core_;
  platform::WorkerThread worker_;
  RtmpSnifferApi rtmp_;
  bool rtmpInit_ = false;
  bool shutDown_ = false;
};

}  // namespace ravelock
