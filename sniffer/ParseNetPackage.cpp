#include "sniffer/ParseNetPackage.h"

#include "outside/log/PZLog.h"

#include <cstdio>
#include <cstring>

namespace ravelock {
namespace {

// The RTMP sniffer's callback carries no context: the one parser of the process.
std::atomic<TParseNetPackage*> gRtmpTarget{nullptr};

}  // namespace

TParseNetPackage::TParseNetPackage(ParserOptions options)
    : options_(std::move(options)), reports_(options_.reportFd, options_.reportSendTimeoutMs), recogniser_(*this) {
  auto report = [this](const TSnifferReport& r) { reports_.ReportUrl(r); };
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
  if (options_.rtmp.init) {
    gRtmpTarget = this;
    options_.rtmp.init(&TParseNetPackage::OnRtmpSniffed);
    rtmpInit_ = true;
  }
}

TParseNetPackage::~TParseNetPackage() { Shutdown(); }

void TParseNetPackage::OnRtmpSniffed(const RtmpStreamParams* p) {
  if (TParseNetPackage* self = gRtmpTarget.load()) self->reports_.ReportRtmp(p);
}

void TParseNetPackage::StartWorker() {
  worker_.Start([this] { Work(); });
}

namespace {

// A queue word with this bit set stands for a frame whose bytes were not kept.
constexpr std::uint32_t kNotKept = 0x80000000u;
// Below this size a frame is copied whole without a look at it.
constexpr std::uint32_t kLookAbove = 4096;
// The worker polls every 10 ms; a queue this large wakes it at once.
constexpr std::size_t kWakeBytes = 1u << 20;

// Tidepull's RTMP sniffer drops every payload sent to another port.
inline bool RtmpSnifferKeeps(std::uint16_t dport) { return dport == 1935 || dport == 80 || dport == 443 || dport == 0; }

// True when nothing of the frame can reach the RTMP sniffer or the
// recognition, whatever the source and destination checks decide later.
bool NothingToKeep(const std::uint8_t* frame, std::uint32_t n) {
  DecodedPacket d;
  if (!DecodePacket(frame, n, DecodeContext{}, d)) return true;
  return !RtmpSnifferKeeps(d.dport) && !Recogniser::MayBeRequest(d.payload, d.length);
}

}  // namespace

std::uint8_t* TParseNetPackage::Block::Grow(std::size_t n) {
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

void TParseNetPackage::EnqueuePacket(const CapturePacketHeader& header, const std::uint8_t* bytes) {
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
  const std::size_t before = incoming_.size();
  std::uint8_t* at = incoming_.Grow(size);
  if (!at) {
    ++drops_;
    return;
  }
  std::memcpy(at, &word, sizeof word);
  if (keep) std::memcpy(at + sizeof word, bytes, n);
  queued_ += n;
  if (before < kWakeBytes && incoming_.size() >= kWakeBytes) queueCv_.notify_one();
}

std::uint64_t TParseNetPackage::queuedBytes() {
  std::lock_guard lock(queueMu_);
  return queued_;
}

void TParseNetPackage::HandleFrame(const std::uint8_t* frame, std::uint32_t n) {
  DecodedPacket d;
  if (!DecodePacket(frame, n, decode_, d) || d.length < 0) return;
  // Payloads to other ports the RTMP sniffer would only throw away.
  if (options_.rtmp.feed && RtmpSnifferKeeps(d.dport))
    options_.rtmp.feed(d.src, d.dst, d.payload, d.length, d.sport, d.dport);
  if (!Recogniser::MayBeRequest(d.payload, d.length)) return;  // most packets end here
  auto report = MakeZeroed<TSnifferReport>();
  char port[8];
  const int plen = std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(d.dport));
  recogniser_.RecogniseRequest(std::string_view(port, plen), report, d.payload, d.length);
}

void TParseNetPackage::LogDrops() {
  const std::uint64_t d = drops_.load();
  if (d != dropsLogged_) {
    PZLog(std::string_view("packet queue full: " + std::to_string(d - dropsLogged_) + " packets dropped"));
    dropsLogged_ = d;
  }
}

void TParseNetPackage::Work() {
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
          queueCv_.wait_for(lock, std::chrono::milliseconds(10));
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

bool TParseNetPackage::WaitIdle(std::chrono::milliseconds bound) {
  std::unique_lock lock(queueMu_);
  return idleCv_.wait_for(lock, bound, [&] { return incoming_.empty() && !busy_; });
}

void TParseNetPackage::ReportNow(const TSnifferReport& r) { reports_.ReportUrl(r); }

void TParseNetPackage::CheckHttp(const TSnifferReport& r) { http_->Submit(r); }

void TParseNetPackage::ValidateMms(const TSnifferReport& r) { mms_->Validate(r); }

bool TParseNetPackage::Shutdown() {
  if (shutDown_) return true;
  shutDown_ = true;
  stop_ = true;
  queueCv_.notify_all();
  if (!worker_.Stop(std::chrono::milliseconds(1000), "packet parser",
                    [](const std::string& line) { PZLog(std::string_view(line)); }))
    return false;
  if (!http_->Shutdown(std::chrono::milliseconds(2000))) return false;
  mms_.reset();
  if (rtmpInit_ && options_.rtmp.uninit) options_.rtmp.uninit();
  gRtmpTarget = nullptr;
  return true;
}

}  // namespace ravelock
