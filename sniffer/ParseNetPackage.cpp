#include "sniffer/ParseNetPackage.h"

#include "outside/log/PZLog.h"
#include "sniffer/OpeningWatch.h"
#include "sniffer/SocketOwner.h"

#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace ravelock {
namespace {

// The report channel with the switch that drops reports once the parser shut
// down: checks and probes left running may still find something.
struct Outlet {
  Outlet(int fd, int sendTimeoutMs) : channel(fd, sendTimeoutMs) {}
  void Url(const TSnifferReport& r) {
    if (open.load()) channel.ReportUrl(r);
  }
  void Rtmp(const RtmpStreamParams* p) {
    if (open.load()) channel.ReportRtmp(p);
  }
  ReportChannel channel;
  std::atomic<bool> open{true};
};

// The RTMP sniffer's callback carries no context: the one parser of the
// process. The lock is never held while another lock is taken.
std::mutex gRtmpMu;
std::shared_ptr<Outlet> gRtmpTarget;

void OnRtmpSniffed(const RtmpStreamParams* p) {
  std::shared_ptr<Outlet> to;
  {
    std::lock_guard lock(gRtmpMu);
    to = gRtmpTarget;
  }
  if (to) to->Rtmp(p);
}

void SetRtmpTarget(std::shared_ptr<Outlet> to) {
  std::lock_guard lock(gRtmpMu);
  gRtmpTarget = std::move(to);
}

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

std::uint8_t* Block::Grow(std::size_t n) {
  if (size_ + n > capacity_) {
    std::size_t cap = capacity_ ? capacity_ : 64u << 10;
    while (cap < size_ + n) cap *= 2;
    auto* grown = static_cast<std::uint8_t*>(std::realloc(data_, cap));
    if (!grown) return nullptr;
    data_ = grown;
    capacity_ = cap;
  }
  std::uint8_t* at = data_ + size_;
  size_ += n;
  return at;
}

// A queue word with this bit set stands for a frame whose bytes were not kept.
constexpr std::uint32_t kNotKept = 0x80000000u;
// RTMP-bound flows whose owner is remembered at once.
constexpr std::size_t kFlowsKept = 16384;
// Below this size a frame is copied whole without a look at it.
constexpr std::uint32_t kLookAbove = 4096;

// Tidepull's RTMP sniffer drops every payload sent to another port.
inline bool RtmpSnifferKeeps(std::uint16_t dport) { return dport == 1935 || dport == 80 || dport == 443 || dport == 0; }

// One direction of a TCP flow, or a whole connection (ConnectionKey).
struct FlowKey {
  std::uint64_t ends;  // both addresses
  std::uint32_t ports;
  bool operator==(const FlowKey&) const = default;
};
struct FlowHash {
  std::size_t operator()(const FlowKey& k) const {
    return std::hash<std::uint64_t>()(k.ends ^ (std::uint64_t(k.ports) << 17));
  }
};

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

// A connection's key with its lower end first, whichever way the packet went;
// `flipped` when the packet's source is the higher end.
struct ConnectionKey {
  explicit ConnectionKey(const DecodedPacket& d) {
    const std::uint64_t a = std::uint64_t(d.src) << 16 | d.sport, b = std::uint64_t(d.dst) << 16 | d.dport;
    flipped = b < a;
    const std::uint64_t lo = flipped ? b : a, hi = flipped ? a : b;
    key = {(lo >> 16) << 32 | (hi >> 16), std::uint32_t(lo & 0xFFFF) << 16 | std::uint32_t(hi & 0xFFFF)};
  }
  bool flipped;
  FlowKey key;
};

// True when nothing of the frame can reach the RTMP sniffer or the
// recognition, whatever the source and destination checks decide later.
bool NothingToKeep(const std::uint8_t* frame, std::uint32_t n) {
  DecodedPacket d;
  if (!DecodePacket(frame, n, DecodeContext{}, d)) return true;
  return !RtmpSnifferKeeps(d.dport) && !Recogniser::MayBeRequest(d.payload, d.length);
}

}  // namespace

class TParseNetPackage::Core : private RecognitionSink {
 public:
  explicit Core(ParserOptions o);

  void Enqueue(const CapturePacketHeader& header, const std::uint8_t* bytes);
  void HandleFrame(const std::uint8_t* frame, std::uint32_t n);
  void Work();
  bool WaitIdle(std::chrono::milliseconds bound);
  std::uint64_t queuedBytes();
  void RequestStop() {
    if (openings_) openings_->Stop();
    {
      std::lock_guard lock(queueMu_);  // the worker may be about to wait
      stop_ = true;
    }
    queueCv_.notify_all();
  }
  // The HTTP checks, then the probes; false when a check did not end in time.
  bool StopChecks() {
    if (!http_->Shutdown(std::chrono::milliseconds(2000))) return false;
    mms_.reset();
    return true;
  }

  void TakeOpenings() {
    if (openings_) openings_->TakeWaiting();
  }

  const std::shared_ptr<Outlet> outlet_;
  OwnAddresses own_;
  std::atomic<std::uint64_t> drops_{0}, handled_{0}, foreign_{0};

 private:
  void LogDrops();
  void HandleDecoded(const DecodedPacket& d);
  bool MadeByUs(const DecodedPacket& d);
  bool FlowIsOurs(const DecodedPacket& d);
  // Which end of a TCP connection opened it, as far as its handshake was seen.
  void NoteOpener(const DecodedPacket& d);
  bool OpenedBySender(const DecodedPacket& d);
  // The sender's socket is closed by now: the watch saw the user's socket open this very connection.
  bool SeenOpenedByUser(const DecodedPacket& d);

  // RecognitionSink: a candidate counts only when our user's socket sent it.
  void ReportNow(const TSnifferReport& r) override {
    if (CandidateIsOurs()) outlet_->Url(r);
  }
  void CheckHttp(const TSnifferReport& r) override {
    if (CandidateIsOurs()) http_->Submit(r);
  }
  void ValidateMms(const TSnifferReport& r) override {
    if (CandidateIsOurs()) mms_->Validate(r);
  }
  bool CandidateIsOurs() {
    if (!options_.checkOwner || (current_ && MadeByUs(*current_))) return true;
    ++foreign_;
    return false;
  }

  const ParserOptions options_;
  DecodeContext decode_;
  Recogniser recogniser_;
  std::unique_ptr<TMMSValidateMgr> mms_;
  std::unique_ptr<HttpCheckPool> http_;

  std::mutex queueMu_;  // never held while another lock is taken
  std::condition_variable queueCv_, idleCv_;
  Block incoming_;
  std::uint64_t queued_ = 0;
  bool busy_ = false;
  bool waiting_ = false;  // the worker sleeps until a frame comes
  std::uint64_t dropsLogged_ = 0;
  std::atomic<bool> stop_{false};

  // The worker's: the frame being recognised, the socket look-up, and each
  // RTMP-bound flow's verdict, taken when the flow is made (or first seen).
  const DecodedPacket* current_ = nullptr;
  SocketOwner owners_;
  const uid_t user_ = ::getuid();
  std::unordered_map<FlowKey, bool, FlowHash> flows_;
  // Per connection (its lower end first): whether the lower end sent the SYN,
  // and the initial sequence number of the end that did.
  struct Opening {
    bool lowerOpened;
    std::uint32_t isn;
  };
  std::unordered_map<FlowKey, Opening, FlowHash> openers_;
  std::unique_ptr<OpeningWatch> openings_;
};

TParseNetPackage::Core::Core(ParserOptions o)
    : outlet_(std::make_shared<Outlet>(o.reportFd, o.reportSendTimeoutMs)), options_(std::move(o)), recogniser_(*this) {
  auto report = [out = outlet_](const TSnifferReport& r) { out->Url(r); };
  mms_ = std::make_unique<TMMSValidateMgr>(report, options_.mms);
  http_ = std::make_unique<HttpCheckPool>(options_.http, report);
  if (options_.lookupLocalAddress) {
    std::string text;
    std::uint32_t addr = 0;
    if (LookupLocalAddress(addr, text)) decode_.localAddr = addr;
  }
  if (options_.checkSource) {
    own_.RefreshIfStale();
    decode_.own = &own_;
  }
  if (options_.checkOwner && options_.watchOpenings) {
    openings_ = std::make_unique<OpeningWatch>(user_);
    std::string why;
    if (!openings_->Start(&why)) {
      PZLog(std::string_view("sniffer: connections are not watched as they open (" + why +
                             "); a request whose connection has closed by the time it is read is left out"));
      openings_.reset();
    }
  }
}

TParseNetPackage::TParseNetPackage(ParserOptions options) : rtmp_(options.rtmp) {
  core_ = std::make_shared<Core>(std::move(options));
  if (rtmp_.init) {
    SetRtmpTarget(core_->outlet_);
    rtmp_.init(&OnRtmpSniffed);
    rtmpInit_ = true;
  }
}

TParseNetPackage::~TParseNetPackage() { Shutdown(); }

OwnAddresses& TParseNetPackage::ownAddresses() { return core_->own_; }
ReportChannel& TParseNetPackage::reports() { return core_->outlet_->channel; }
std::uint64_t TParseNetPackage::drops() const { return core_->drops_.load(); }
std::uint64_t TParseNetPackage::handled() const { return core_->handled_.load(); }
std::uint64_t TParseNetPackage::foreign() const { return core_->foreign_.load(); }
std::uint64_t TParseNetPackage::queuedBytes() { return core_->queuedBytes(); }
bool TParseNetPackage::WaitIdle(std::chrono::milliseconds bound) { return core_->WaitIdle(bound); }
void TParseNetPackage::TakeOpenings() { core_->TakeOpenings(); }
void TParseNetPackage::HandleFrame(const std::uint8_t* frame, std::uint32_t n) { core_->HandleFrame(frame, n); }
void TParseNetPackage::EnqueuePacket(const CapturePacketHeader& header, const std::uint8_t* bytes) {
  core_->Enqueue(header, bytes);
}

void TParseNetPackage::StartWorker() {
  worker_.Start([core = core_] { core->Work(); });
}

void TParseNetPackage::Core::Enqueue(const CapturePacketHeader& header, const std::uint8_t* bytes) {
  // Only the captured bytes exist; the wire length may be larger.
  const std::uint32_t n = header.caplen < header.len ? header.caplen : header.len;
  if (n == 0 || n >= 65535) return;  // "header size Error!!!!!!": nothing queued
  // Bulk data (a loopback frame runs to 64 KiB) mostly goes to ports the RTMP
  // sniffer ignores and holds no request: such a frame is queued as its
  // length alone, which the worker only counts.
  const bool keep = n <= kLookAbove || !NothingToKeep(bytes, n);
  const std::uint32_t word = keep ? n : (n | kNotKept);
  const std::size_t size = sizeof word + (keep ? n : 0);
  std::lock_guard lock(queueMu_);
  // The bound counts the frame's length, kept or not.
  if (queued_ + n > options_.queueCapBytes) {
    ++drops_;  // the worker is stalled: keep memory flat
    return;
  }
  std::uint8_t* at = incoming_.Grow(size);
  if (!at) {
    ++drops_;
    return;
  }
  std::memcpy(at, &word, sizeof word);
  if (keep) std::memcpy(at + sizeof word, bytes, n);
  queued_ += n;
  // Only a sleeping worker is woken; a busy one takes the whole queue next pass.
  if (waiting_) {
    waiting_ = false;
    queueCv_.notify_one();
  }
}

std::uint64_t TParseNetPackage::Core::queuedBytes() {
  std::lock_guard lock(queueMu_);
  return queued_;
}

void TParseNetPackage::Core::HandleFrame(const std::uint8_t* frame, std::uint32_t n) {
  DecodedPacket d;
  if (!DecodePacket(frame, n, decode_, d) || d.length < 0) return;
  const bool tcp = options_.checkOwner && d.protocol == IPPROTO_TCP;
  if (tcp) NoteOpener(d);
  HandleDecoded(d);
  // A connection's ends may be used again by a connection the other end opens.
  if (tcp && (d.tcpFlags & (kFin | kRst))) openers_.erase(ConnectionKey(d).key);
}

void TParseNetPackage::Core::HandleDecoded(const DecodedPacket& d) {
  // Payloads to other ports the RTMP sniffer would only throw away.
  if (options_.rtmp.feed && RtmpSnifferKeeps(d.dport) && FlowIsOurs(d))
    options_.rtmp.feed(d.src, d.dst, d.payload, d.length, d.sport, d.dport);
  if (!Recogniser::MayBeRequest(d.payload, d.length)) return;  // most packets end here
  auto report = MakeZeroed<TSnifferReport>();
  char port[8];
  const int plen = std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(d.dport));
  current_ = &d;
  try {
    recogniser_.RecogniseRequest(std::string_view(port, plen), report, d.payload, d.length);
  } catch (...) {
    current_ = nullptr;
    throw;
  }
  current_ = nullptr;
}

void TParseNetPackage::Core::NoteOpener(const DecodedPacket& d) {
  if (!(d.tcpFlags & kSyn)) return;
  // A SYN leaves the end that connects and carries its initial sequence
  // number; the SYN-ACK answering it goes to that end and acknowledges it.
  const bool senderOpened = !(d.tcpFlags & kAck);
  const ConnectionKey c(d);
  if (openers_.size() >= kFlowsKept) openers_.clear();  // bounded, as the flows are
  openers_[c.key] = {senderOpened != c.flipped, senderOpened ? d.seq : d.ack - 1};
}

bool TParseNetPackage::Core::OpenedBySender(const DecodedPacket& d) {
  const ConnectionKey c(d);
  if (const auto it = openers_.find(c.key); it != openers_.end()) return it->second.lowerOpened != c.flipped;
  // The handshake came before the capture (or was not seen): a socket that a
  // listening socket of ours accepted sits on that listener's address and port.
  const auto listens = owners_.Listens(user_, d.src, d.sport);
  return listens && !*listens;
}

// Our user's socket sent it, and that socket made its connection: a server of
// ours sends what others ask for, which may look like a request.
bool TParseNetPackage::Core::MadeByUs(const DecodedPacket& d) {
  if (d.protocol != IPPROTO_TCP) return false;
  // A live socket with these ends says who sends on them now.
  if (const auto owner = owners_.Lookup(d.src, d.sport, d.dst, d.dport)) return *owner == user_ && OpenedBySender(d);
  return SeenOpenedByUser(d);
}

bool TParseNetPackage::Core::SeenOpenedByUser(const DecodedPacket& d) {
  if (!openings_) return false;
  const ConnectionKey c(d);
  const auto it = openers_.find(c.key);
  // Only a connection whose opening was seen here, so that ends used again
  // by a later connection are never taken for the earlier one's.
  if (it == openers_.end() || it->second.lowerOpened == c.flipped) return false;
  return openings_->OpenedByUser(d.src, d.sport, d.dst, d.dport, it->second.isn);
}

bool TParseNetPackage::Core::FlowIsOurs(const DecodedPacket& d) {
  if (!options_.checkOwner) return true;
  if (d.protocol != IPPROTO_TCP) {
    ++foreign_;
    return false;
  }
  const FlowKey key{std::uint64_t(d.src) << 32 | d.dst, std::uint32_t(d.sport) << 16 | d.dport};
  // A flow's ends may be used again by someone else once it closed.
  if (d.tcpFlags & (kSyn | kFin | kRst)) flows_.erase(key);
  auto it = flows_.find(key);
  if (it == flows_.end()) {
    // Bounded: a flood of flows costs look-ups again, never memory.
    if (flows_.size() >= kFlowsKept) flows_.clear();
    it = flows_.emplace(key, MadeByUs(d)).first;
  }
  if (d.tcpFlags & (kFin | kRst)) {
    const bool ours = it->second;
    flows_.erase(it);
    if (!ours) ++foreign_;
    return ours;
  }
  if (!it->second) ++foreign_;
  return it->second;
}

void TParseNetPackage::Core::LogDrops() {
  const std::uint64_t d = drops_.load();
  if (d != dropsLogged_) {
    PZLog(std::string_view("packet queue full: " + std::to_string(d - dropsLogged_) + " packets dropped"));
    dropsLogged_ = d;
  }
}

void TParseNetPackage::Core::Work() {
  Block work;
  auto lastLog = std::chrono::steady_clock::now();
  try {
    while (!stop_.load()) {
      {
        std::unique_lock lock(queueMu_);
        work.Clear();
        if (incoming_.empty()) {
          busy_ = false;
          idleCv_.notify_all();
          // No timer: an idle sniffer sleeps until a frame or the stop comes.
          waiting_ = true;
          queueCv_.wait(lock, [&] { return stop_.load() || !incoming_.empty(); });
          waiting_ = false;
        }
        work.Swap(incoming_);
        busy_ = !work.empty();
        queued_ = 0;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - lastLog >= std::chrono::seconds(1)) {
        lastLog = now;
        LogDrops();
        own_.RefreshIfStale();
      }
      for (std::size_t at = 0; at + 4 <= work.size() && !stop_.load();) {
        std::uint32_t word;
        std::memcpy(&word, work.data() + at, sizeof word);
        at += sizeof word;
        if (!(word & kNotKept)) {
          try {
            HandleFrame(work.data() + at, word);
          } catch (...) {
          }
          at += word;
        }
        ++handled_;
      }
      // A burst may have grown the block; do not keep that memory for ever.
      if (work.capacity() > (8u << 20)) work.Release();
    }
  } catch (...) {
  }
  std::lock_guard lock(queueMu_);
  busy_ = false;
  idleCv_.notify_all();
}

bool TParseNetPackage::Core::WaitIdle(std::chrono::milliseconds bound) {
  std::unique_lock lock(queueMu_);
  return idleCv_.wait_for(lock, bound, [&] { return incoming_.empty() && !busy_; });
}

bool TParseNetPackage::Shutdown() {
  if (shutDown_) return true;
  shutDown_ = true;
  core_->RequestStop();
  const bool ended = worker_.Stop(std::chrono::milliseconds(1000), "packet parser", [](const std::string& line) {
    PZLog(std::string_view(line));
  }) && core_->StopChecks();
  // Whatever was left running reports nothing more.
  core_->outlet_->open = false;
  if (!ended) return false;
  if (rtmpInit_ && rtmp_.uninit) rtmp_.uninit();
  SetRtmpTarget(nullptr);
  return true;
}

}  // namespace ravelock
