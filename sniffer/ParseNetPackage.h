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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  HttpCheckOptions http;
  MmsOptions mms;
  RtmpSnifferApi rtmp;
};

class TParseNetPackage : private RecognitionSink {
 public:
  explicit TParseNetPackage(ParserOptions options);
  // Bounded shut-down; see Shutdown.
  ~TParseNetPackage();

  void StartWorker();
  // Capture threads: copies the packet into the queue.
  void EnqueuePacket(const CapturePacketHeader& header, const std::uint8_t* bytes);
  // Stop flag, worker, HTTP checks, probes, RTMP sniffer, in this order.
  // False when something did not end in time: the caller must then end the
  // process without freeing the parser.
  bool Shutdown();

  // Decodes, feeds and recognises one frame (the worker's step; tests call it).
  void HandleFrame(const std::uint8_t* frame, std::uint32_t n);

  OwnAddresses& ownAddresses() { return own_; }
  ReportChannel& reports() { return reports_; }
  std::uint64_t queuedBytes();
  std::uint64_t drops() const { return drops_.load(); }
  std::uint64_t handled() const { return handled_.load(); }
  // Waits until the queue is empty and the worker idle (tests).
  bool WaitIdle(std::chrono::milliseconds bound);

 private:
  void Work();
  void LogDrops();

  // RecognitionSink
  void ReportNow(const TSnifferReport& r) override;
  void CheckHttp(const TSnifferReport& r) override;
  void ValidateMms(const TSnifferReport& r) override;

  static void OnRtmpSniffed(const RtmpStreamParams* p);

  ParserOptions options_;
  ReportChannel reports_;
  OwnAddresses own_;
  DecodeContext decode_;
  Recogniser recogniser_;
  std::unique_ptr<TMMSValidateMgr> mms_;
  std::unique_ptr<HttpCheckPool> http_;

  // Queued frames, one after the other: a 32-bit word, then the bytes. The
  // worker swaps the whole block out, so steady traffic allocates nothing.
  // Growing it neither zero-fills nor, for large blocks, copies.
  class Block {
   public:
    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { std::free(data_); }
    // Room for `n` more bytes at the end; null when memory ran out.
    std::uint8_t* Grow(std::size_t n);
    void Swap(Block& other) noexcept {
      std::swap(data_, other.data_);
      std::swap(size_, other.size_);
      std::swap(capacity_, other.capacity_);
    }
    void Clear() { size_ = 0; }
    void Release() {
      std::free(data_);
      data_ = nullptr;
      size_ = capacity_ = 0;
    }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

   private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
  };

  std::mutex queueMu_;  // never held while another lock is taken
  std::condition_variable queueCv_, idleCv_;
  Block incoming_;
  std::uint64_t queued_ = 0;
  bool busy_ = false;
  std::atomic<std::uint64_t> drops_{0}, handled_{0};
  std::uint64_t dropsLogged_ = 0;
  std::atomic<bool> stop_{false};
  platform::WorkerThread worker_;
  bool rtmpInit_ = false;
  bool shutDown_ = false;
};

}  // namespace ravelock
