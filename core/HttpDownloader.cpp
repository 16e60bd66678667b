#include "core/HttpDownloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/OwnTraffic.h"
#include "outside/log/PZLog.h"
#include "platform/Fd.h"

namespace {

constexpr std::size_t kBlock = 8192;
constexpr long kReceiveBuffer = 100 * 1024;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int32_t RoundDiv(std::int64_t num, std::int64_t den) {
  if (den <= 0) return 0;
  const std::int64_t q = (num + den / 2) / den;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(q, 0, INT32_MAX));
}

// A header value from captured traffic goes out only when it cannot start a
// line of its own.
bool SafeHeaderValue(std::string_view v) {
  if (v.empty() || v.size() >= 260) return false;
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

std::int64_t ParseI64(std::string_view s, bool& ok) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  ok = ec == std::errc() && p == s.data() + s.size() && v >= 0;
  return v;
}

// "bytes S-E/T" or "bytes */T"; -1 for what is absent or "*".
struct ContentRange {
  bool present = false;
  std::int64_t start = -1;
  std::int64_t total = -1;
};

ContentRange ParseContentRange(std::string_view v) {
  ContentRange cr;
  v = taskrec::Trim(v);
  if (v.size() < 6 || v.substr(0, 6) != "bytes ") return cr;
  v = taskrec::Trim(v.substr(6));
  const auto slash = v.find('/');
  if (slash == std::string_view::npos) return cr;
  const std::string_view range = v.substr(0, slash), total = taskrec::Trim(v.substr(slash + 1));
  bool ok = true;
  if (total != "*") {
    cr.total = ParseI64(total, ok);
    if (!ok) return cr;
  }
  if (range != "*") {
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return cr;
    cr.start = ParseI64(range.substr(0, dash), ok);
    if (!ok) return cr;
  }
  cr.present = true;
  return cr;
}

// Some of the engine's log lines stay in Chinese on purpose: they are the lines
// that existing log readers look for, word for word.
void Log(const std::string& line) { PZOutput(std::string_view(line)); }

}  // namespace

HttpProgressMeter::Step HttpProgressMeter::OnBlock(std::int64_t n, std::int64_t nowMs) {
  Step s;
  bytesRead_ += n;
  sinceSample_ += n;
  const std::int64_t elapsed = nowMs - lastSample_;
  if (elapsed > 2000) {
    speed_ = RoundDiv(sinceSample_ * 1000, elapsed);
    sinceSample_ = 0;
    lastSample_ = nowMs;
    if (speed_ > 0) {
      s.report = true;
      s.speed = speed_;
      s.percent = RoundDiv((offset_ + bytesRead_) * 100, total_);
    }
  }
  if (bytesRead_ > 102400 && !thumbRequested_) {
    thumbRequested_ = true;
    s.thumbnail = true;
  }
  return s;
}

// Everything the worker touches; it outlives the engine when the worker is
// left behind.
struct THttpDownloader::State {
  std::string id;
  EngineStatusSink callback;
  std::string path;
  TSnifferReport report{};
  HttpEngineOptions opt;

  std::atomic<bool> abort{false};
  std::atomic<bool> stopRetry{false};
  std::atomic<bool> finished{false};
  int attempts = 0;
  HttpProgressMeter meter;

  void Send(std::int32_t code, std::int64_t total = 0, std::int32_t speed = 0, std::int32_t percent = 0) {
    if (abort.load()) return;  // a stopped download reports nothing more
    TDownloadStatus st = taskrec::MakeStatus(id, code);
    st.total = total;
    st.speed = speed;
    st.percent = percent;
    if (callback) callback(st);
  }
  void Run();
  bool Attempt();
};

namespace {

// One attempt's transfer, driven by libcurl's callbacks.
struct Transfer {
  THttpDownloader::State* st = nullptr;
  CURL* curl = nullptr;
  int fd = -1;
  std::int64_t localSize = 0;
  ContentRange range;
  bool decided = false;
  bool accepted = false;
  bool ioError = false;
  std::int64_t offset = 0;
  std::int64_t total = 0;
  std::int64_t received = 0;  // bytes handed to the file
  std::vector<char> block;

  bool Decide() {
    decided = true;
    long code = 0;
    curl_off_t cl = -1;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    if (code == 206) {
      if (!range.present || range.start != localSize) return false;
      offset = localSize;
      if (range.total >= 0)
        total = range.total;
      else if (cl >= 0)
        total = offset + cl;
      else
        return false;
      if (::lseek(fd, offset, SEEK_SET) < 0) return false;
    } else if (code == 200) {
      if (cl < 0) return false;  // the length is required
      offset = 0;
      total = cl;
      // A restart from the first byte must not leave old bytes behind. An
      // empty file is left alone: truncating it makes ext4 write the whole
      // new file out at its close.
      if (localSize > 0 && ::ftruncate(fd, 0) != 0) return false;
      if (::lseek(fd, 0, SEEK_SET) < 0) return false;
    } else {
      return false;
    }
    if (total - offset <= 0) return false;
    Log("InternetOpenUrl成功");
    Log("续传成功,大小:" + std::to_string(offset));
    Log("开始下载 :" + std::to_string(total - offset));
    st->meter.BeginAttempt(offset, total);
    accepted = true;
    return true;
  }

  // Writes `n` bytes in one go where the pace allows, and counts them block
  // by block: each block is sampled, and paced by 20 ms once the throttle is on.
  bool Write(const char* p, std::size_t n) {
    if (n == 0) return true;
    if (received == 0) {
      Log("第一个包成功获取");
      st->Send(dscStarted, total);
    }
    for (std::size_t done = 0; done < n;) {
      const std::size_t chunk = st->meter.Throttle() ? std::min(kBlock, n - done) : n - done;
      if (!platform::WriteWhole(fd, p + done, chunk)) {
        ioError = true;
        return false;
      }
      done += chunk;
      for (std::size_t off = 0; off < chunk; off += kBlock) {
        const auto b = static_cast<std::int64_t>(std::min(kBlock, chunk - off));
        received += b;
        if (st->meter.Throttle()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const HttpProgressMeter::Step s = st->meter.OnBlock(b, NowMs());
        if (s.report) st->Send(dscDownloading, 0, s.speed, s.percent);
        if (s.thumbnail) {
          const std::string image =
              st->opt.thumbFolder.empty() ? EngineThumbnailPath(st->id) : st->opt.thumbFolder + st->id + ".jpg";
          if (MakeEngineThumbnail(st->path, image)) st->Send(dscThumbnail);
        }
        if (st->abort.load()) return true;
      }
    }
    return true;
  }

  // The held bytes of a block not yet full.
  bool Flush() {
    const bool ok = Write(block.data(), block.size());
    block.clear();
    return ok;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::string_view line(data, size * n);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      t->range = ContentRange{};  // a new response (after a redirect)
    } else if (line.size() > 14) {
      std::string name(line.substr(0, 14));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "content-range:") t->range = ParseContentRange(line.substr(14));
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t bytes = size * n;
    if (t->st->abort.load()) return 0;
    if (!t->decided) {
      long code = 0;
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
      if (code == 416) return bytes;  // its page is not the file; judged at the end
      if (!t->Decide()) return 0;     // never keep an unwanted body
    }
    if (!t->accepted) return 0;
    const std::int64_t room = t->total - t->offset - t->received - static_cast<std::int64_t>(t->block.size());
    if (static_cast<std::int64_t>(bytes) > room) return 0;
    size_t used = 0;
    if (!t->block.empty()) {
      used = std::min(bytes, kBlock - t->block.size());
      t->block.insert(t->block.end(), data, data + used);
      if (t->block.size() == kBlock && (!t->Flush() || t->st->abort.load())) return 0;
    }
    // Whole blocks go to the file straight from libcurl's buffer; a tail
    // waits for the next call.
    const size_t whole = (bytes - used) / kBlock * kBlock;
    if (!t->Write(data + used, whole) || t->st->abort.load()) return 0;
    used += whole;
    t->block.insert(t->block.end(), data + used, data + bytes);
    return bytes;
  }

  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->st->abort.load() ? 1 : 0;
  }
};

struct CurlHandle {
  CURL* h = curl_easy_init();
  ~CurlHandle() {
    if (h) curl_easy_cleanup(h);
  }
};
struct CurlList {
  curl_slist* l = nullptr;
  ~CurlList() { curl_slist_free_all(l); }
  bool Add(const std::string& line) {
    curl_slist* n = curl_slist_append(l, line.c_str());
    if (!n) return false;
    l = n;
    return true;
  }
};
struct CurlUrl {
  CURLU* u = curl_url();
  ~CurlUrl() {
    if (u) curl_url_cleanup(u);
  }
};
std::once_flag gCurlInit;

}  // namespace

bool THttpDownloader::State::Attempt() {
  const std::string url = "http://" + std::string(taskrec::Trim(FieldView(report.szHost))) +
                          std::string(taskrec::Trim(FieldView(report.szUrl)));
  CurlUrl cu;
  char* checked = nullptr;
  if (!cu.u || curl_url_set(cu.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(cu.u, CURLUPART_URL, &checked, 0) != CURLUE_OK)
    return false;
  const std::string finalUrl(checked);
  curl_free(checked);

  const platform::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!file) return false;
  Log("文件创建成功：" + path);

  CurlList headers;
  if (!headers.Add(OwnTrafficHeader)) return false;
  const std::string_view referer = taskrec::Trim(FieldView(report.szReferer));
  const std::string_view agent = taskrec::Trim(FieldView(report.szUserAgent));
  if (SafeHeaderValue(referer) && !headers.Add("Referer: " + std::string(referer))) return false;
  if (SafeHeaderValue(agent) && !headers.Add("User-Agent: " + std::string(agent))) return false;

  Transfer t;
  t.st = this;
  t.fd = file.get();
  const off_t end = ::lseek(file.get(), 0, SEEK_END);
  if (end < 0) return false;
  t.localSize = end;
  t.block.reserve(kBlock);

  CurlHandle c;
  if (!c.h) return false;
  t.curl = c.h;
  const std::string range = std::to_string(t.localSize) + "-";
  curl_easy_setopt(c.h, CURLOPT_URL, finalUrl.c_str());
  curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, headers.l);
  if (t.localSize > 0) curl_easy_setopt(c.h, CURLOPT_RANGE, range.c_str());
  // The address always starts as http; a redirect may go to https, nowhere else.
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  // Large receives: libcurl's 16 KB default costs six times the calls.
  curl_easy_setopt(c.h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT, opt.connectTimeoutSec);
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_TIME, opt.lowSpeedTimeSec);
  curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(c.h);
  if (abort.load()) return false;
  if (!t.decided) {
    long code = 0;
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &code);
    // The whole file is here already: the server has nothing past its end.
    if (rc == CURLE_OK && code == 416 && t.range.present && t.range.start < 0 && t.localSize > 0 &&
        t.range.total == t.localSize) {
      Send(dscStarted, t.localSize);
      stopRetry = true;
      Send(dscFinished);
      finished = true;
      Log("下载成功！0");
      return true;
    }
    if (rc == CURLE_OK && (code == 200 || code == 206)) t.Decide();  // an empty body
  }
  if (t.accepted && !t.ioError) t.Flush();  // the last, short block
  if (abort.load()) return false;
  if (t.accepted && !t.ioError && t.offset + t.received == t.total) {
    stopRetry = true;
    Send(dscFinished);
    finished = true;
    Log("下载成功！" + std::to_string(t.received));
    return true;
  }
  if (t.accepted && rc != CURLE_WRITE_ERROR) Log("dwNumberOfBytesRead = 0");
  Log("下载失败！" + std::to_string(t.received));
  return false;
}

void THttpDownloader::State::Run() {
  while (!stopRetry.load()) {
    if (attempts >= 3) {
      Send(dscFailed);
      break;
    }
    try {
      if (Attempt()) break;
      ++attempts;
    } catch (...) {
      attempts = 3;
    }
  }
}

THttpDownloader::THttpDownloader(std::string id, EngineStatusSink callback, bool startLater, std::string outputPath,
                                 const TSnifferReport& report, HttpEngineOptions options)
    : st_(std::make_shared<State>()) {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  st_->id = std::move(id);
  st_->callback = std::move(callback);
  st_->path = std::move(outputPath);
  st_->report = report;
  TerminateFields(st_->report);
  st_->opt = std::move(options);
  if (!startLater) Start();
}

THttpDownloader::~THttpDownloader() { Stop(); }

std::string THttpDownloader::GetTaskID() const { return st_->id; }

bool THttpDownloader::Finished() const { return st_->finished.load(); }

void THttpDownloader::Start() {
  if (started_) return;
  started_ = true;
  st_->meter.StartClock(NowMs());
  worker_.Start([st = st_] { st->Run(); });
}

void THttpDownloader::RequestStop() {
  st_->abort = true;
  st_->stopRetry = true;
}

void THttpDownloader::Stop() {
  RequestStop();
  // Never killed: past the limit it keeps its state and its late statuses are dropped.
  if (!worker_.Stop(std::chrono::milliseconds(st_->opt.stopWaitMs), "HTTP download " + st_->id,
                    [](const std::string& line) { PZLog(std::string_view(line)); }))
    leftBehind_ = true;
}
