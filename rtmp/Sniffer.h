// Passive RTMP sniffer: per client connection a byte buffer in which the
// client's connect and play commands are looked for. The flow table is pure
// (feed, parse pass, reports); the Sniffer adds the thread and the callback.
// The table is bounded: a flood of connections costs a fixed amount of
// memory, and flows that end give theirs back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/Records.h"
#include "rtmp/Base.h"

namespace tidepull {

struct SniffedStream {
  std::string app, flashVer, swfUrl, tcUrl, pageUrl, playPath;
  std::vector<std::uint8_t> extra;
  std::uint16_t port = 0;
};

// One connection: both addresses (network order; 0 when the feeder does not
// give them) and both ports; traffic to port 0 goes by the feeder's key alone.
struct FlowKey {
  std::uint32_t src = 0, dst = 0;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t key = 0;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept {
    std::uint64_t h = (std::uint64_t{k.src} << 32 | k.dst) * 0x9E3779B97F4A7C15ull;
    h ^= (std::uint64_t{k.sport} << 48 | std::uint64_t{k.dport} << 32 | k.key) + (h >> 29);
    return static_cast<std::size_t>(h * 0xBF58476D1CE4E5B9ull ^ (h >> 31));
  }
};

class FlowTable {
 public:
  static constexpr std::size_t kPoolSize = 200;   // free flows kept for reuse; more are freed
  static constexpr std::size_t kMaxFlows = 1024;  // active at once; the least recently fed goes first
  static constexpr std::size_t kBufferSize = 4096;
  static constexpr std::size_t kMaxBody = 2048;
  static constexpr std::uint64_t kYoungBytes = 8192;  // without a connect by then: not RTMP
  static constexpr std::uint64_t kYoungIdleMs = 30000;
  static constexpr std::uint64_t kKeptIdleMs = 10 * 60 * 1000;

  struct Flow {
    FlowKey key;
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
  // The flow a packet belongs to; false when its destination port is not watched.
  static bool KeyFor(std::uint32_t src, std::uint32_t dst, std::int32_t key, std::int32_t sourcePort,
                     std::int32_t destPort, FlowKey& out);
  // 0, or 1 when no flow can be had. `wake` is set when the flow got data to parse.
  int Feed(std::int32_t key, const std::uint8_t* payload, std::int32_t length, std::int32_t sourcePort,
           std::int32_t destPort, std::uint64_t nowMs, bool* wake = nullptr);
  // The same with the packet's two addresses, so connections of other hosts
  // that use the same port stay apart.
  int FeedFlow(std::uint32_t src, std::uint32_t dst, const std::uint8_t* payload, std::int32_t length,
               std::int32_t sourcePort, std::int32_t destPort, std::uint64_t nowMs, bool* wake = nullptr);
  // Parses every flow that got data, recycles the flows that are done, and
  // gives the streams to report.
  std::vector<SniffedStream> ParsePass(std::uint64_t nowMs);

  std::size_t ActiveCount() const { return active_.size(); }
  // Flows freed since the last call (the owner hands the memory back to the system).
  std::size_t TakeFreedCount() { return std::exchange(freed_, 0); }
  std::size_t PoolCount() const { return pool_.size(); }
  const Flow* FindActive(const FlowKey& key) const;
  // 0, or 1 when no flow can be had.
  int FeedKey(const FlowKey& key, const std::uint8_t* payload, std::int32_t length, std::uint64_t nowMs,
              bool* wake = nullptr);
  // By the feeder's key or, for the watched ports, by the source port alone
  // (flows fed without addresses).
  const Flow* FindActive(std::uint32_t keyOrPort) const;

 private:
  enum class Parse { kComplete, kIncomplete, kUnparseable };
  void ParseFlow(Flow& f, std::vector<SniffedStream>& out);
  Parse ReadWholeMessage(const Flow& f, std::size_t start, bool allowFormat1, std::vector<std::uint8_t>& body,
                         std::size_t& end) const;
  Parse ParseConnect(Flow& f, std::size_t chunk, std::size_t& end);
  Parse ParsePlay(Flow& f, std::size_t chunk, bool amf3, std::size_t& end, std::vector<SniffedStream>& out);
  void Recycle(std::size_t index);
  // At the bound: frees the place of the least recently fed flow, one that
  // saw no connect if there is such a flow.
  void Evict();

  std::vector<std::unique_ptr<Flow>> pool_;    // at most kPoolSize
  std::vector<std::unique_ptr<Flow>> active_;  // in the order taken, at most kMaxFlows
  std::unordered_map<FlowKey, Flow*, FlowKeyHash> byKey_;
  std::size_t freed_ = 0;
  std::vector<std::uint8_t> body_;
};

class Sniffer {
 public:
  ~Sniffer() { Uninit(); }
  int Init(RtmpSniffCallback callback);
  void Uninit();
  int Feed(std::int32_t key, const std::uint8_t* payload, std::int32_t length, std::int32_t sourcePort,
           std::int32_t destPort);
  int FeedFlow(std::uint32_t src, std::uint32_t dst, const std::uint8_t* payload, std::int32_t length,
               std::int32_t sourcePort, std::int32_t destPort);

 private:
  int FeedLocked(const FlowKey& key, const std::uint8_t* payload, std::int32_t length);

  void Loop(const StopSignal& stop);

  std::mutex mu_;
  bool initialised_ = false;
  RtmpSniffCallback callback_ = nullptr;
  std::unique_ptr<FlowTable> table_;
  int dataFd_ = -1;
  Worker thread_;
};

}  // namespace tidepull
