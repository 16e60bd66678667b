// Passive RTMP sniffer: per client connection a byte buffer in which the
// client's connect and play commands are looked for. The flow table is pure
// (feed, parse pass, reports); the Sniffer adds the thread and the callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/Records.h"
#include "rtmp/Base.h"

namespace tidepull {

struct SniffedStream {
  std::string app, flashVer, swfUrl, tcUrl, pageUrl, playPath;
  std::vector<std::uint8_t> extra;
  std::uint16_t port = 0;
};

class FlowTable {
 public:
  static constexpr std::size_t kPoolSize = 200;
  static constexpr std::size_t kBufferSize = 4096;
  static constexpr std::size_t kMaxBody = 2048;
  static constexpr std::uint64_t kYoungBytes = 8192;        // without a connect by then: not RTMP
  static constexpr std::uint64_t kYoungIdleMs = 30000;
  static constexpr std::uint64_t kKeptIdleMs = 10 * 60 * 1000;

  struct Flow {
    std::uint32_t key = 0;
    std::uint16_t port = 0;
    std::string app, flashVer, swfUrl, tcUrl, pageUrl, agent;
    std::uint8_t objectEncoding = 0;
    std::vector<std::uint8_t> extra;
    std::set<std::string> reported;
    bool keep = false;  // a connect of another client was seen
    bool own = false;   // our own downloader's connection
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t rpos = 0, wpos = 0;
    bool data = false;
    std::uint64_t bytesSeen = 0;
    std::uint64_t lastActive = 0;
    void Clear();
  };

  FlowTable();
  // 0, or 1 when no flow can be had. `wake` is set when the flow got data to parse.
  int Feed(std::int32_t key, const std::uint8_t* payload, std::int32_t length, std::int32_t sourcePort,
           std::int32_t destPort, std::uint64_t nowMs, bool* wake = nullptr);
  // Parses every flow that got data, recycles the flows that are done, and
  // gives the streams to report.
  std::vector<SniffedStream> ParsePass(std::uint64_t nowMs);

  std::size_t ActiveCount() const { return active_.size(); }
  std::size_t PoolCount() const { return pool_.size(); }
  const Flow* FindActive(std::uint32_t key) const;

 private:
  enum class Parse { kComplete, kIncomplete, kUnparseable };
  void ParseFlow(Flow& f, std::vector<SniffedStream>& out);
  Parse ReadWholeMessage(const Flow& f, std::size_t start, bool allowFormat1, std::vector<std::uint8_t>& body,
                         std::size_t& end) const;
  Parse ParseConnect(Flow& f, std::size_t chunk, std::size_t& end);
  Parse ParsePlay(Flow& f, std::size_t chunk, bool amf3, std::size_t& end, std::vector<SniffedStream>& out);
  void Recycle(std::size_t index);

  std::vector<std::unique_ptr<Flow>> storage_;
  std::deque<Flow*> pool_;
  std::vector<Flow*> active_;
  std::unordered_map<std::uint32_t, Flow*> byKey_;
  std::vector<std::uint8_t> body_;
};

class Sniffer {
 public:
  ~Sniffer() { Uninit(); }
  int Init(RtmpSniffCallback callback);
  void Uninit();
  int Feed(std::int32_t key, const std::uint8_t* payload, std::int32_t length, std::int32_t sourcePort,
           std::int32_t destPort);

 private:
  void Loop(const StopSignal& stop);

  std::mutex mu_;
  bool initialised_ = false;
  RtmpSniffCallback callback_ = nullptr;
  std::unique_ptr<FlowTable> table_;
  int dataFd_ = -1;
  Worker thread_;
};

}  // namespace tidepull
