/*
 * Keeps a list of download sessions and runs one status thread that reports on them through the
 * caller's callback. The calls look a session up by its 16-byte GUID and act on it under mu_; the
 * status thread takes the same lock for a whole pass, so reports and calls do not overlap. A
 * session that ends signals a shared eventfd, which brings the thread's next pass forward. Failure
 * reasons live in a separate map with its own lock, so they can be read while a pass is running.
 * Init has to succeed before Start accepts a download.
 */
#include "rtmp/Downloader.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "rtmp/Tidepull.h"

namespace tidepull {

namespace {

// Copies the 16 bytes into an array, because a raw pointer would order the map by address instead
// of by content.
std::array<std::uint8_t, 16> GuidKey(const std::uint8_t* guid) {
  std::array<std::uint8_t, 16> key{};
  std::memcpy(key.data(), guid, key.size());
  return key;
}

// The program's log when the program has one (found at run time, so the
// library needs no log of its own); the line is dropped otherwise.
void LogLine(const std::string& utf8) {
  using LogFn = void (*)(const char16_t*, std::size_t);
  // The lookup runs once, on the first line logged; a null result is kept too, so a function
  // loaded later is not picked up.
  static const LogFn log = reinterpret_cast<LogFn>(dlsym(RTLD_DEFAULT, "PZLogUtf16"));
  if (!log) return;
  std::u16string wide;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the number of continuation bytes: 0xE2 gives 2. A stray continuation
    // byte such as 0x80 gives -1 and is replaced below.
    const int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < utf8.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto n = static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]);
      ok = (n & 0xC0) == 0x80;
      c = (c << 6) | (n & 0x3F);
    }
    // Only one byte is skipped after a bad sequence, so decoding picks up again at the next valid
    // lead byte.
    if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      wide.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    // Characters above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D and
    // 0xDE00.
    if (c >= 0x10000) {
      wide.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      wide.push_back(static_cast<char16_t>(c));
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  log(wide.data(), wide.size());
}

}  // namespace

// Sessions poke the status thread through it from their own threads; shared,
// so that a session that outlives the downloader never writes to a closed
// descriptor.
struct Downloader::Wake {
  Wake() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wake() {
    if (fd >= 0) close(fd);
  }
  void Signal() const {
    const std::uint64_t one = 1;
    ssize_t r;
    do {
      r = write(fd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
  }
  // One read takes the whole counter and resets it, so several signals collapse into one pass. The
  // descriptor is non-blocking, so the loop ends once the counter is zero.
  void Drain() const {
    std::uint64_t n;
    while (read(fd, &n, sizeof n) > 0) {
    }
  }
  int fd;
};

// A repeated call while initialised returns 0 and keeps the first callback. mu_ is released before
// the thread starts, because its passes take that lock.
int Downloader::Init(RtmpStatusCallback callback) {
  std::shared_ptr<Wake> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (initialised_) return 0;
    callback_ = callback;
    if (!wake_) wake_ = std::make_shared<Wake>();
    wake = wake_;
  }
  if (wake->fd < 0) return kTidepullThreadFailed;
  if (statusThread_.Start([this, wake](const StopSignal& stop) {
        std::uint64_t next = NowMs() + static_cast<std::uint64_t>(GetTimings().statusPeriodMs);
        for (;;) {
          const std::uint64_t now = NowMs();
          pollfd p[2] = {{stop.Fd(), POLLIN, 0}, {wake->fd, POLLIN, 0}};
          // A due pass polls without waiting; the 60000 ms cap keeps the cast to int in range.
          const int r = poll(p, 2, now >= next ? 0 : static_cast<int>(std::min<std::uint64_t>(next - now, 60000)));
          if (stop.IsSet()) return;
          if (r > 0 && p[1].revents) {
            // Drained before the pass, so a session that ends during the pass leaves the
            // descriptor readable and gets another one.
            wake->Drain();
            StatusPass(true);
          }
          if (NowMs() >= next) {
            StatusPass();
            next = NowMs() + static_cast<std::uint64_t>(GetTimings().statusPeriodMs);
          }
        }
      }) != 0) {
    return kTidepullThreadFailed;
  }
  std::lock_guard<std::mutex> lock(mu_);
  initialised_ = true;
  return 0;
}

bool Downloader::Initialised() const {
  std::lock_guard<std::mutex> lock(mu_);
  return initialised_;
}

void Downloader::Uninit() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!initialised_) return;
  }
  // Stopped without holding mu_: the thread may be waiting for that lock in StatusPass and could
  // not end otherwise.
  statusThread_.Stop();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& s : sessions_) s->Stop();
  sessions_.clear();
  ForgetFailures();
  initialised_ = false;
}

// Expects the caller to hold mu_, since it walks sessions_.
std::shared_ptr<Session> Downloader::Find(const std::uint8_t* guid) const {
  if (!guid) return nullptr;
  for (const auto& s : sessions_)
    if (std::memcmp(s->Guid(), guid, 16) == 0) return s;
  return nullptr;
}

int Downloader::Start(const std::uint8_t* guid, const RtmpStreamParams* params, int retries, const char* path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!initialised_ || !guid || !params || !path) return kTidepullFailed;
  if (Find(guid)) return kTidepullExists;
  KeepFailure(guid, std::nullopt);
  std::shared_ptr<Session> session;
  try {
    session = std::make_shared<Session>();
    // Set before the session starts, because its thread may call it at once. The hook holds the
    // Wake, not the downloader.
    session->SetOnFinal([wake = wake_] { wake->Signal(); });
    const int r = session->Start(guid, *params, retries, path);
    if (r != 0) return r;
    sessions_.push_back(session);
  } catch (const std::bad_alloc&) {
    // Adding to the list can throw after the thread has started; that thread keeps its own
    // reference to the session, so dropping ours would not end it.
    if (session) session->Stop();
    return kTidepullFailed;
  }
  return 0;
}

int Downloader::Pause(const std::uint8_t* guid, bool pause) {
  std::lock_guard<std::mutex> lock(mu_);
  auto s = Find(guid);
  if (!s) return kTidepullNoSession;
  return s->Pause(pause);
}

int Downloader::Seek(const std::uint8_t* guid, std::uint32_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  auto s = Find(guid);
  if (!s) return kTidepullNoSession;
  return s->Seek(ms);
}

int Downloader::Stop(const std::uint8_t* guid) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (guid && std::memcmp((*it)->Guid(), guid, 16) == 0) {
      (*it)->Stop();
      sessions_.erase(it);
      return 0;
    }
  }
  return kTidepullNoSession;
}

void Downloader::StatusPass(bool finalsOnly) {
  std::lock_guard<std::mutex> lock(mu_);
  // Runs backwards so that erasing entry i moves only entries already visited.
  for (std::size_t i = sessions_.size(); i-- > 0;) {
    Session& s = *sessions_[i];
    if (finalsOnly && !s.IsFinal()) continue;
    RtmpDownloadStatus status = MakeZeroed<RtmpDownloadStatus>();
    std::memcpy(status.guid, s.Guid(), 16);
    s.FillStatus(status, NowMs());
    const bool failed = status.code == dscFailed;
    const std::string why = failed ? s.Failure() : std::string();
    // Kept before the status goes out, so whoever handles it can ask why.
    if (failed) KeepFailure(s.Guid(), why);
    // Called with mu_ held, so the callback must not call back into methods that lock it, such as
    // Stop or Pause. The record is a local and lasts only for the call.
    if (callback_) callback_(&status);
    if (failed)
      LogLine("RTMP download " + s.OutputPath() + " failed (status " + std::to_string(dscFailed) +
              "): " + (why.empty() ? "no reason given" : why));
    if (status.code == dscFailed || status.code == dscFinished) {
      s.Stop();
      sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void Downloader::KeepFailure(const std::uint8_t* guid, std::optional<std::string> why) {
  std::lock_guard<std::mutex> lock(failuresMu_);
  if (why)
    failures_[GuidKey(guid)] = std::move(*why);
  else
    failures_.erase(GuidKey(guid));
}

void Downloader::ForgetFailures() {
  std::lock_guard<std::mutex> lock(failuresMu_);
  failures_.clear();
}

bool Downloader::Failure(const std::uint8_t* guid, std::string& why) const {
  if (!guid) return false;
  std::lock_guard<std::mutex> lock(failuresMu_);
  const auto it = failures_.find(GuidKey(guid));
  if (it == failures_.end()) return false;
  why = it->second;
  return true;
}

std::size_t Downloader::SessionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.size();
}

}  // namespace tidepull
