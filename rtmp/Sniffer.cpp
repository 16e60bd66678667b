#include "rtmp/Sniffer.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/OwnTraffic.h"
#include "rtmp/Amf0.h"
#include "rtmp/Chunk.h"

namespace tidepull {

namespace {
// "connect" as an AMF0 string, transaction 1.0, the object marker; preceded in
// the chunk header by type 20 and message stream 0.
constexpr std::uint8_t kConnectHead[5] = {0x14, 0, 0, 0, 0};
constexpr std::uint8_t kConnect[20] = {0x02, 0x00, 0x07, 'c', 'o', 'n', 'n', 'e', 'c', 't',
                                       0x00, 0x3F, 0xF0, 0,   0,   0,   0,   0,   0,   0x03};
// "play" as an AMF0 string; 8 bytes of any transaction number; null; string marker.
constexpr std::uint8_t kPlay[7] = {0x02, 0x00, 0x04, 'p', 'l', 'a', 'y'};
constexpr std::size_t kPlayLength = 18;
// Farthest a chunk start lies before a pattern's first byte.
constexpr std::size_t kLookBack = 13;
// Flows freed in one pass above which the memory goes back to the system.
constexpr std::size_t kTrimAfterFlows = 64;
}  // namespace

void FlowTable::Flow::Clear() {
  key = FlowKey{};
  port = 0;
  app.clear();
  flashVer.clear();
  swfUrl.clear();
  tcUrl.clear();
  pageUrl.clear();
  agent.clear();
  objectEncoding = 0;
  extra.clear();
  reported.clear();
  keep = own = data = false;
  rpos = wpos = 0;
  bytesSeen = 0;
  lastActive = 0;
}

FlowTable::FlowTable() {
  pool_.reserve(kPoolSize);
  for (std::size_t i = 0; i < kPoolSize; ++i) {
    auto f = std::make_unique<Flow>();
    f->buffer.reset(new std::uint8_t[kBufferSize]());
    pool_.push_back(std::move(f));
  }
  active_.reserve(kMaxFlows);
  byKey_.reserve(kMaxFlows);
  body_.reserve(kMaxBody);
}

bool FlowTable::KeyFor(std::uint32_t src, std::uint32_t dst, std::int32_t key, std::int32_t sourcePort,
                       std::int32_t destPort, FlowKey& out) {
  out = FlowKey{};
  const std::uint16_t dport = static_cast<std::uint16_t>(destPort);
  if (dport == 1935 || dport == 80 || dport == 443) {
    out.src = src;
    out.dst = dst;
    out.sport = static_cast<std::uint16_t>(sourcePort);
    out.dport = dport;
    return true;
  }
  if (dport == 0) {
    out.key = static_cast<std::uint32_t>(key);
    return true;
  }
  return false;
}

const FlowTable::Flow* FlowTable::FindActive(const FlowKey& key) const {
  auto it = byKey_.find(key);
  return it == byKey_.end() ? nullptr : it->second;
}

const FlowTable::Flow* FlowTable::FindActive(std::uint32_t keyOrPort) const {
  for (const auto& f : active_) {
    const FlowKey& k = f->key;
    if (k.src == 0 && k.dst == 0 && ((k.dport == 0 && k.key == keyOrPort) || (k.dport != 0 && k.sport == keyOrPort)))
      return f.get();
  }
  return nullptr;
}

int FlowTable::Feed(std::int32_t key, const std::uint8_t* payload, std::int32_t length, std::int32_t sourcePort,
                    std::int32_t destPort, std::uint64_t nowMs, bool* wake) {
  if (wake) *wake = false;
  FlowKey k;
  if (!KeyFor(0, 0, key, sourcePort, destPort, k)) return 0;
  return FeedKey(k, payload, length, nowMs, wake);
}

int FlowTable::FeedFlow(std::uint32_t src, std::uint32_t dst, const std::uint8_t* payload, std::int32_t length,
                        std::int32_t sourcePort, std::int32_t destPort, std::uint64_t nowMs, bool* wake) {
  if (wake) *wake = false;
  FlowKey k;
  if (!KeyFor(src, dst, 0, sourcePort, destPort, k)) return 0;
  return FeedKey(k, payload, length, nowMs, wake);
}

void FlowTable::Evict() {
  std::size_t pick = active_.size();
  for (std::size_t i = 0; i < active_.size(); ++i) {
    const Flow& f = *active_[i];
    if (pick == active_.size()) {
      pick = i;
      continue;
    }
    const Flow& p = *active_[pick];
    if ((p.keep && !f.keep) || (p.keep == f.keep && f.lastActive < p.lastActive)) pick = i;
  }
  if (pick < active_.size()) Recycle(pick);
}

int FlowTable::FeedKey(const FlowKey& flowKey, const std::uint8_t* payload, std::int32_t length, std::uint64_t nowMs,
                       bool* wake) {
  if (wake) *wake = false;
  Flow* f;
  auto it = byKey_.find(flowKey);
  if (it != byKey_.end()) {
    f = it->second;
  } else {
    if (active_.size() >= kMaxFlows) Evict();
    try {
      std::unique_ptr<Flow> nf;
      if (pool_.empty()) {
        nf = std::make_unique<Flow>();
        nf->buffer.reset(new std::uint8_t[kBufferSize]());
      } else {
        nf = std::move(pool_.back());
        pool_.pop_back();
      }
      f = nf.get();
      f->Clear();
      f->key = flowKey;
      active_.push_back(std::move(nf));  // room reserved up to the bound
      byKey_[flowKey] = f;
    } catch (const std::bad_alloc&) {
      if (!active_.empty() && active_.back()->key == flowKey) active_.pop_back();
      return 1;
    }
  }
  f->lastActive = nowMs;
  if (length <= 0 || !payload) return 0;
  const std::size_t n = static_cast<std::size_t>(length);
  if (n > kBufferSize - f->wpos && f->rpos > 0) {
    const std::size_t unread = f->wpos - f->rpos;
    std::memmove(f->buffer.get(), f->buffer.get() + f->rpos, unread);
    f->rpos = 0;
    f->wpos = unread;
  }
  const std::size_t take = std::min(n, kBufferSize - f->wpos);
  std::memcpy(f->buffer.get() + f->wpos, payload, take);
  f->wpos += take;
  f->bytesSeen += n;
  if (take > 0 && !f->data) {
    f->data = true;
    if (wake) *wake = true;
  }
  return 0;
}

FlowTable::Parse FlowTable::ReadWholeMessage(const Flow& f, std::size_t start, bool allowFormat1,
                                             std::vector<std::uint8_t>& body, std::size_t& end) const {
  const std::uint8_t* b = f.buffer.get();
  const std::size_t w = f.wpos;
  int fmt;
  std::uint32_t csid;
  std::size_t blen;
  if (!ParseBasicHeader(b + start, w - start, fmt, csid, blen)) return Parse::kIncomplete;
  if (blen != 1 || !(fmt == 0 || (allowFormat1 && fmt == 1))) return Parse::kUnparseable;
  std::size_t headerLen = 1 + MessageHeaderLength(fmt);
  if (w - start < headerLen) return Parse::kIncomplete;
  if (ReadBe24(b + start + 1) == 0xFFFFFF) headerLen += 4;
  if (w - start < headerLen) return Parse::kIncomplete;
  const std::size_t length = ReadBe24(b + start + 4);
  if (length > kMaxBody) return Parse::kUnparseable;
  const std::uint8_t continuation = static_cast<std::uint8_t>(0xC0 | csid);
  body.clear();
  std::size_t pos = start + headerLen;
  std::size_t remaining = length;
  while (remaining > 0) {
    const std::size_t piece = std::min<std::size_t>(128, remaining);
    if (w - pos < piece) return Parse::kIncomplete;
    body.insert(body.end(), b + pos, b + pos + piece);
    pos += piece;
    remaining -= piece;
    if (remaining == 0) break;
    // Chunks of other chunk streams may lie between: slide to our continuation.
    const void* hit = std::memchr(b + pos, continuation, w - pos);
    if (!hit) return Parse::kIncomplete;
    pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - b) + 1;
  }
  end = pos;
  return Parse::kComplete;
}

FlowTable::Parse FlowTable::ParseConnect(Flow& f, std::size_t chunk, std::size_t& end) {
  const Parse r = ReadWholeMessage(f, chunk, false, body_, end);
  if (r != Parse::kComplete) return r;
  Amf0Reader reader(body_.data(), body_.size());
  Variant name, txn, object;
  if (!reader.Decode(name) || !reader.Decode(txn) || !reader.Decode(object)) return Parse::kUnparseable;
  f.app.clear();
  f.flashVer.clear();
  f.swfUrl.clear();
  f.tcUrl.clear();
  f.pageUrl.clear();
  f.agent.clear();
  f.objectEncoding = 0;
  if (object.IsObject()) {
    auto text = [&](const char* key, std::string& out) {
      if (const Variant* v = object.FindMember(key)) out = v->AsText();
    };
    text("swfUrl", f.swfUrl);
    text("tcUrl", f.tcUrl);
    text("pageUrl", f.pageUrl);
    text("app", f.app);
    text("flashVer", f.flashVer);
    if (const Variant* v = object.FindMember("objectEncoding")) f.objectEncoding = v->AsByte();
    text("__useragent", f.agent);
  }
  const std::uint8_t* extra = body_.data() + reader.Position();
  f.extra.assign(extra, extra + KeptExtraBytes(extra, reader.Remaining()));
  f.own = f.agent == OwnConnectMarker;
  f.keep = !f.own;
  return Parse::kComplete;
}

FlowTable::Parse FlowTable::ParsePlay(Flow& f, std::size_t chunk, bool amf3, std::size_t& end,
                                      std::vector<SniffedStream>& out) {
  const Parse r = ReadWholeMessage(f, chunk, true, body_, end);
  if (r != Parse::kComplete) return r;
  Amf0Reader reader(body_.data(), body_.size());
  if (amf3) {
    if (body_.empty()) return Parse::kUnparseable;
    reader.SetPosition(1);
  }
  Variant name, txn, null, path;
  if (!reader.Decode(name) || !reader.Decode(txn) || !reader.Decode(null) || !reader.Decode(path))
    return Parse::kUnparseable;
  const std::string playPath = path.AsText();
  if (!f.reported.insert(playPath).second) return Parse::kComplete;
  SniffedStream s;
  s.app = f.app;
  s.flashVer = f.flashVer;
  s.swfUrl = f.swfUrl;
  s.tcUrl = f.tcUrl;
  s.pageUrl = f.pageUrl;
  s.playPath = playPath;
  s.extra = f.extra;
  s.port = f.port;
  out.push_back(std::move(s));
  return Parse::kComplete;
}

void FlowTable::ParseFlow(Flow& f, std::vector<SniffedStream>& out) {
  const std::uint8_t* b = f.buffer.get();
  const bool full = [&] { return f.wpos - f.rpos >= kBufferSize; }();
  std::size_t p = f.rpos;
  for (;;) {
    const std::size_t w = f.wpos;
    const void* hit = p < w ? std::memchr(b + p, 0x02, w - p) : nullptr;
    if (!hit) {
      // Keep only the bytes a pattern that is still to come could start in.
      f.rpos = std::max(f.rpos, w > kLookBack ? w - kLookBack : std::size_t{0});
      return;
    }
    const std::size_t m = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - b);
    p = m + 1;
    if (w - m < sizeof kConnect) {
      if (full) continue;  // a full buffer never gets the rest: move on
      f.rpos = std::max(f.rpos, m >= kLookBack ? m - kLookBack : std::size_t{0});
      return;
    }
    std::size_t chunk = 0;
    std::size_t end = 0;
    Parse r;
    if (m >= f.rpos + 12 && std::memcmp(b + m, kConnect, sizeof kConnect) == 0 &&
        std::memcmp(b + m - 5, kConnectHead, sizeof kConnectHead) == 0) {
      chunk = m - 12;
      r = ParseConnect(f, chunk, end);
    } else if (f.keep && std::memcmp(b + m, kPlay, sizeof kPlay) == 0 && b[m + 7] == 0x00 && b[m + 16] == 0x05 &&
               b[m + 17] == 0x02) {
      bool amf3 = false;
      if (f.objectEncoding == 3 && m >= f.rpos + 13 && b[m - 6] == 17) {
        chunk = m - 13;
        amf3 = true;
      } else if (f.objectEncoding != 3 && m >= f.rpos + 12 && b[m - 5] == 20) {
        chunk = m - 12;
      } else if (f.objectEncoding != 3 && m >= f.rpos + 8 && b[m - 1] == 20) {
        chunk = m - 8;
      } else {
        continue;
      }
      r = ParsePlay(f, chunk, amf3, end, out);
    } else {
      continue;
    }
    if (r == Parse::kComplete) {
      f.rpos = end;
      p = end;
      if (f.own) return;  // our own connection: nothing more to look at
      continue;
    }
    if (r == Parse::kIncomplete && !full) {
      f.rpos = chunk;  // wait here for the rest
      return;
    }
    // Unparseable, or incomplete in a full buffer: move on by one byte.
    f.rpos = std::max(f.rpos, chunk + 1);
  }
}

void FlowTable::Recycle(std::size_t index) {
  std::unique_ptr<Flow> f = std::move(active_[index]);
  byKey_.erase(f->key);
  active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(index));
  // Beyond the pool a flow is freed, so a burst of connections leaves nothing behind.
  if (pool_.size() < kPoolSize) {
    f->Clear();
    pool_.push_back(std::move(f));
  } else {
    ++freed_;
  }
}

std::vector<SniffedStream> FlowTable::ParsePass(std::uint64_t nowMs) {
  std::vector<SniffedStream> out;
  for (std::size_t i = active_.size(); i-- > 0;) {
    Flow& f = *active_[i];
    if (f.data) {
      f.data = false;
      ParseFlow(f, out);
    }
    const std::uint64_t idle = nowMs >= f.lastActive ? nowMs - f.lastActive : 0;
    bool done;
    if (f.keep) {
      done = idle >= kKeptIdleMs;
    } else {
      done = f.own || f.bytesSeen > kYoungBytes || idle >= kYoungIdleMs;
    }
    if (done) Recycle(i);
  }
  return out;
}

// ---- Thread and callback

int Sniffer::Init(RtmpSniffCallback callback) {
  std::lock_guard<std::mutex> lock(mu_);
  if (initialised_) return 0;
  try {
    table_ = std::make_unique<FlowTable>();
  } catch (const std::bad_alloc&) {
    return 1;
  }
  dataFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (dataFd_ < 0) {
    table_.reset();
    return 1;
  }
  callback_ = callback;
  if (thread_.Start([this](const StopSignal& stop) { Loop(stop); }) != 0) {
    close(dataFd_);
    dataFd_ = -1;
    table_.reset();
    return 1;
  }
  initialised_ = true;
  return 0;
}

void Sniffer::Uninit() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!initialised_) return;
    initialised_ = false;
  }
  if (thread_.Stop()) {
    std::lock_guard<std::mutex> lock(mu_);
    table_.reset();
    if (dataFd_ >= 0) close(dataFd_);
    dataFd_ = -1;
  }
  // A thread that outlived the backstop keeps the table; it is never freed.
}

int Sniffer::Feed(std::int32_t key, const std::uint8_t* payload, std::int32_t length, std::int32_t sourcePort,
                  std::int32_t destPort) {
  FlowKey k;
  if (!FlowTable::KeyFor(0, 0, key, sourcePort, destPort, k)) {
    std::lock_guard<std::mutex> lock(mu_);
    return initialised_ ? 0 : 10;
  }
  return FeedLocked(k, payload, length);
}

int Sniffer::FeedFlow(std::uint32_t src, std::uint32_t dst, const std::uint8_t* payload, std::int32_t length,
                      std::int32_t sourcePort, std::int32_t destPort) {
  FlowKey k;
  if (!FlowTable::KeyFor(src, dst, 0, sourcePort, destPort, k)) {
    std::lock_guard<std::mutex> lock(mu_);
    return initialised_ ? 0 : 10;
  }
  return FeedLocked(k, payload, length);
}

int Sniffer::FeedLocked(const FlowKey& key, const std::uint8_t* payload, std::int32_t length) {
  bool wake = false;
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!initialised_) return 10;
    const int r = table_->FeedKey(key, payload, length, NowMs(), &wake);
    if (r != 0) return r;
    fd = dataFd_;
  }
  if (wake) {
    const std::uint64_t one = 1;
    ssize_t w;
    do {
      w = write(fd, &one, sizeof one);
    } while (w < 0 && errno == EINTR);
  }
  return 0;
}

void Sniffer::Loop(const StopSignal& stop) {
  for (;;) {
    pollfd p[2] = {{stop.Fd(), POLLIN, 0}, {dataFd_, POLLIN, 0}};
    const int r = poll(p, 2, GetTimings().snifferWakeMs);
    if (stop.IsSet() || (r > 0 && p[0].revents)) return;
    if (r > 0 && p[1].revents) {
      std::uint64_t count;
      ssize_t n;
      do {
        n = read(dataFd_, &count, sizeof count);
      } while (n < 0 && errno == EINTR);
    }
    std::vector<SniffedStream> found;
    RtmpSniffCallback callback;
    bool trim = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!table_) return;
      found = table_->ParsePass(NowMs());
      callback = callback_;
      trim = table_->TakeFreedCount() >= kTrimAfterFlows;
    }
    // The allocator keeps freed blocks; after a flood's flows went, give them back.
    if (trim) malloc_trim(0);
    // The callback runs with no lock held, on copies of the values.
    for (const SniffedStream& s : found) {
      if (!callback) break;
      RtmpStreamParams params{};
      params.pApp = s.app.c_str();
      params.pFlashver = s.flashVer.c_str();
      params.pswfURL = s.swfUrl.c_str();
      params.ptcURL = s.tcUrl.c_str();
      params.ppageURL = s.pageUrl.c_str();
      params.pStreamName = s.playPath.c_str();
      static const std::uint8_t kNone[1] = {0};
      params.pOptionInfo = s.extra.empty() ? kNone : s.extra.data();
      params.cbOptionInfo = static_cast<std::int32_t>(s.extra.size());
      params.nDstPort = s.port;
      params.nReserved = 0;
      callback(&params);
    }
  }
}

}  // namespace tidepull
