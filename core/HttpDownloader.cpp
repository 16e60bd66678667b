#include "core/HttpDownloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <system_error>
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
  std::int64_t end = -1;  // the last byte's offset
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
    cr.end = ParseI64(range.substr(dash + 1), ok);
    if (!ok || cr.end < cr.start || (cr.total >= 0 && cr.end >= cr.total)) return cr;
  }
  cr.present = true;
  return cr;
}

// The one length that every Content-Length value of an answer gives, list
// forms included: -1 when there is none, -2 when they disagree or one is not
// a number (the answer's framing cannot be trusted then).
std::int64_t AgreedLength(const std::vector<std::string>& values) {
  std::int64_t agreed = -1;
  for (const std::string& header : values) {
    std::string_view rest = header;
    for (;;) {
      const auto comma = rest.find(',');
      bool ok = true;
      const std::int64_t v = ParseI64(taskrec::Trim(rest.substr(0, comma)), ok);
      if (!ok || (agreed >= 0 && v != agreed)) return -2;
      agreed = v;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return agreed;
}

std::string ErrnoText(int e) { return std::generic_category().message(e); }

// Empty while `fd` is still the file named `path` and holds `size` bytes;
// otherwise what became of it.
std::string FileNoLongerHeld(int fd, const std::string& path, std::int64_t size) {
  struct stat mine {};
  struct stat named {};
  if (::fstat(fd, &mine) != 0) return "cannot read the file's state: " + ErrnoText(errno);
  if (mine.st_nlink == 0) return "the file was deleted while it downloaded";
  if (::lstat(path.c_str(), &named) != 0) return "the file is gone from its folder (" + ErrnoText(errno) + ")";
  if (named.st_dev != mine.st_dev || named.st_ino != mine.st_ino)
    return "another file took the file's place while it downloaded";
  if (mine.st_size != size)
    return "the file holds " + std::to_string(mine.st_size) + " bytes, not the server's " + std::to_string(size);
  return {};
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

HttpTaskMemory::Resource HttpTaskMemory::Get() const {
  std::lock_guard lock(m_);
  return r_;
}

void HttpTaskMemory::Set(Resource r) {
  std::lock_guard lock(m_);
  r_ = std::move(r);
}

void HttpTaskMemory::SeedTotal(std::int64_t total) {
  std::lock_guard lock(m_);
  if (r_.total <= 0 && total > 0) r_.total = total;
}

std::string HttpTaskMemory::Failure() const {
  std::lock_guard lock(m_);
  return failure_;
}

void HttpTaskMemory::SetFailure(std::string why) {
  std::lock_guard lock(m_);
  failure_ = std::move(why);
}

// Everything the worker touches; it outlives the engine when the worker is
// left behind.
struct THttpDownloader::State {
  std::string id;
  EngineStatusSink callback;
  std::string path;
  TSnifferReport report{};
  HttpEngineOptions opt;
  std::shared_ptr<HttpTaskMemory> memory;

  std::atomic<bool> abort{false};
  std::atomic<bool> stopRetry{false};
  std::atomic<bool> finished{false};
  int attempts = 0;
  std::string why;  // what made the last attempt fail
  HttpProgressMeter meter;

  void Send(std::int32_t code, std::int64_t total = 0, std::int32_t speed = 0, std::int32_t percent = 0) {
    if (abort.load()) return;  // a stopped download reports nothing more
    TDownloadStatus st = taskrec::MakeStatus(id, code);
    st.total = total;
    st.speed = speed;
    st.percent = percent;
    if (callback) callback(st);
  }
  void Finish(std::int64_t bytes) {
    stopRetry = true;
    Send(dscFinished);
    finished = true;
    Log("下载成功！" + std::to_string(bytes));
  }
  void Run();
  bool Attempt();
  enum class Pass { Finished, Failed, Restart };
  Pass OnePass(int fd, const std::string& url, const std::vector<std::string>& headers);
};

namespace {

// What one answer said about itself (the last answer, after redirects).
struct Answer {
  int ranges = 0;  // Content-Range headers
  ContentRange range;
  std::vector<std::string> lengths;  // every Content-Length value
  std::string etag, lastModified;
};

std::string StrongTag(const std::string& etag) { return etag.rfind("W/", 0) == 0 ? std::string() : etag; }

// One transfer, driven by libcurl's callbacks. Every check of the answer is
// made before its first byte is written.
struct Transfer {
  THttpDownloader::State* st = nullptr;
  CURL* curl = nullptr;
  int fd = -1;
  std::int64_t localSize = 0;
  HttpTaskMemory::Resource known;  // what the bytes held so far came from
  Answer answer;
  bool decided = false;
  bool accepted = false;
  bool ioError = false;
  bool refused = false;  // the answer showed itself wrong after its body began
  bool restart = false;  // the held bytes belong to another version of the file
  std::string why;
  std::int64_t offset = 0;    // where this answer's bytes go
  std::int64_t end = 0;       // where they stop
  std::int64_t total = 0;     // the resource's complete length
  std::int64_t received = 0;  // bytes handed to the file
  std::vector<char> block;

  bool Refuse(std::string reason) {
    why = std::move(reason);
    return false;
  }
  bool Restart(std::string reason) {
    restart = true;
    return Refuse(std::move(reason));
  }

  // A resume continues the very file its bytes came from, or starts again.
  bool SameResource(std::int64_t answeredTotal) {
    if (known.total > 0 && answeredTotal != known.total)
      return Restart(answeredTotal < 0 ? "the server no longer says its file's length"
                                       : "the server's file is now " + std::to_string(answeredTotal) +
                                             " bytes, it was " + std::to_string(known.total));
    if (!known.etag.empty() && !answer.etag.empty() && answer.etag != known.etag)
      return Restart("the server's file changed (ETag " + answer.etag + ", it was " + known.etag + ")");
    if (known.etag.empty() && !known.lastModified.empty() && !answer.lastModified.empty() &&
        answer.lastModified != known.lastModified)
      return Restart("the server's file changed (Last-Modified " + answer.lastModified + ", it was " +
                     known.lastModified + ")");
    return true;
  }

  bool Decide() {
    decided = true;
    long code = 0;
    curl_off_t cl = -1;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    if (code != 200 && code != 206) return Refuse("the server answered " + std::to_string(code));
    if (answer.ranges > 1) return Refuse("the answer has " + std::to_string(answer.ranges) + " Content-Range headers");
    const std::int64_t length = AgreedLength(answer.lengths);
    if (length == -2) return Refuse("the answer's Content-Length headers disagree");
    // A length beside a chunked body, or one libcurl read otherwise.
    if (length >= 0 && cl != length) return Refuse("the answer's Content-Length does not frame its body");
    std::int64_t from = 0, to = 0, whole = 0;
    if (code == 206) {
      const ContentRange& r = answer.range;
      if (!r.present || r.start < 0) return Refuse("a partial answer without a usable Content-Range");
      if (r.start != localSize)
        return Refuse("the partial answer starts at byte " + std::to_string(r.start) + ", not at " +
                      std::to_string(localSize));
      if (length >= 0 && length != r.end - r.start + 1)
        return Refuse("the partial answer's Content-Length " + std::to_string(length) + " disagrees with its range " +
                      std::to_string(r.start) + "-" + std::to_string(r.end));
      if (localSize > 0 && !SameResource(r.total)) return false;
      from = r.start;
      to = r.end + 1;
      whole = r.total >= 0 ? r.total : to;
    } else {
      if (length < 0) return Refuse("the answer does not say its length");
      if (length == 0) return Refuse("the answer is empty");
      to = whole = length;
    }
    // Nothing was touched before this point.
    if (code == 200 && localSize > 0) {
      Log("HTTP download " + st->path + ": the server sent the whole file to a request from byte " +
          std::to_string(localSize) + " (its file changed, or it cannot resume): starting again from the first byte");
      // A restart from the first byte must not leave old bytes behind. An
      // empty file is left alone: truncating it makes ext4 write the whole
      // new file out at its close.
      if (::ftruncate(fd, 0) != 0) return Refuse("cannot cut the file: " + ErrnoText(errno));
    }
    if (::lseek(fd, from, SEEK_SET) < 0) return Refuse("cannot seek in the file: " + ErrnoText(errno));
    offset = from;
    end = to;
    total = whole;
    HttpTaskMemory::Resource now{whole, StrongTag(answer.etag), answer.lastModified};
    if (code == 206 && now.etag.empty() && now.lastModified.empty()) {
      now.etag = known.etag;
      now.lastModified = known.lastModified;
    }
    st->memory->Set(std::move(now));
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
      errno = 0;
      if (!platform::WriteWhole(fd, p + done, chunk)) {
        ioError = true;
        why = "cannot write the file: " + ErrnoText(errno ? errno : EIO);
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
      t->answer = Answer{};  // a new answer (after a redirect)
      return size * n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string name(taskrec::Trim(line.substr(0, colon)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string value(taskrec::Trim(line.substr(colon + 1)));
    if (name == "content-range" || name == "content-length") {
      // A trailer cannot reframe a body already written.
      if (t->decided) {
        t->refused = true;
        t->why = "the answer sent " + name + " again after its body";
        return 0;
      }
      if (name == "content-range") {
        ++t->answer.ranges;
        t->answer.range = ParseContentRange(value);
      } else {
        t->answer.lengths.push_back(value);
      }
    } else if (name == "etag") {
      t->answer.etag = value;
    } else if (name == "last-modified") {
      t->answer.lastModified = value;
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
    const std::int64_t room = t->end - t->offset - t->received - static_cast<std::int64_t>(t->block.size());
    if (static_cast<std::int64_t>(bytes) > room) {
      t->refused = true;
      t->why = "the answer carries more bytes than it announced";
      return 0;
    }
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

THttpDownloader::State::Pass THttpDownloader::State::OnePass(int fd, const std::string& url,
                                                             const std::vector<std::string>& lines) {
  Transfer t;
  t.st = this;
  t.fd = fd;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) {
    why = "cannot seek in the file: " + ErrnoText(errno);
    return Pass::Failed;
  }
  t.localSize = size;
  t.known = memory->Get();
  t.block.reserve(kBlock);

  CurlList headers;
  for (const std::string& line : lines)
    if (!headers.Add(line)) return Pass::Failed;
  // The rest, and only of the version the bytes held came from.
  if (t.localSize > 0) {
    const std::string& validator = t.known.etag.empty() ? t.known.lastModified : t.known.etag;
    if (!validator.empty() && !headers.Add("If-Range: " + validator)) return Pass::Failed;
  }

  CurlHandle c;
  if (!c.h) return Pass::Failed;
  t.curl = c.h;
  const std::string range = std::to_string(t.localSize) + "-";
  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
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
  if (abort.load()) return Pass::Failed;
  if (!t.decided) {
    long code = 0;
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &code);
    if (rc == CURLE_OK && code == 416 && t.localSize > 0) {
      const ContentRange& r = t.answer.range;
      const std::int64_t serverSize = r.present && r.start < 0 ? r.total : -1;
      // The whole file is here already: the server has nothing past its end.
      if (serverSize == t.localSize && t.answer.ranges == 1 && t.SameResource(serverSize)) {
        why = FileNoLongerHeld(fd, path, t.localSize);
        if (!why.empty()) return Pass::Failed;
        Send(dscStarted, t.localSize);
        Finish(0);
        return Pass::Finished;
      }
      if (!t.restart && serverSize >= 0 && serverSize != t.localSize)
        t.Restart("the server's file is now " + std::to_string(serverSize) + " bytes, the partial file holds " +
                  std::to_string(t.localSize));
      if (!t.restart) t.why = "the server refused the rest of the file (416)";
    } else if (rc == CURLE_OK && (code == 200 || code == 206)) {
      t.Decide();  // an empty body
    }
  }
  if (t.restart) {
    why = t.why;
    Log("HTTP download " + path + ": " + why + ": starting again from the first byte");
    return Pass::Restart;
  }
  if (t.accepted && !t.ioError && !t.refused) t.Flush();  // the last, short block
  if (abort.load()) return Pass::Failed;
  if (t.refused && t.received > 0) {
    // Nothing of a refused answer stays.
    if (::ftruncate(fd, t.offset) == 0)
      Log("HTTP download " + path + ": " + t.why + ": the file is cut back to byte " + std::to_string(t.offset));
    else
      t.why += "; the file cannot be cut back: " + ErrnoText(errno);
  }
  if (t.accepted && !t.ioError && !t.refused && t.offset + t.received == t.total) {
    why = FileNoLongerHeld(fd, path, t.total);
    if (why.empty()) {
      Finish(t.received);
      return Pass::Finished;
    }
  } else if (!t.why.empty()) {
    why = t.why;
  } else if (t.accepted) {
    why = "the server ended the transfer at byte " + std::to_string(t.offset + t.received) + " of " +
          std::to_string(t.total);
    if (rc != CURLE_OK) why += " (" + std::string(curl_easy_strerror(rc)) + ")";
  } else {
    long code = 0;
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &code);
    why = rc != CURLE_OK ? std::string(curl_easy_strerror(rc)) : "the server answered " + std::to_string(code);
  }
  if (t.accepted && rc != CURLE_WRITE_ERROR) Log("dwNumberOfBytesRead = 0");
  Log("下载失败！" + std::to_string(t.received));
  return Pass::Failed;
}

bool THttpDownloader::State::Attempt() {
  why.clear();
  const std::string url = "http://" + std::string(taskrec::Trim(FieldView(report.szHost))) +
                          std::string(taskrec::Trim(FieldView(report.szUrl)));
  CurlUrl cu;
  char* checked = nullptr;
  if (!cu.u || curl_url_set(cu.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(cu.u, CURLUPART_URL, &checked, 0) != CURLUE_OK) {
    why = "the address is not usable: " + url;
    return false;
  }
  const std::string finalUrl(checked);
  curl_free(checked);

  // Never through a link put in the file's place.
  const platform::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) {
    why = errno == ELOOP ? "a link stands in the file's place" : "cannot open the file: " + ErrnoText(errno);
    return false;
  }
  Log("文件创建成功：" + path);

  std::vector<std::string> headers{OwnTrafficHeader};
  const std::string_view referer = taskrec::Trim(FieldView(report.szReferer));
  const std::string_view agent = taskrec::Trim(FieldView(report.szUserAgent));
  if (SafeHeaderValue(referer)) headers.push_back("Referer: " + std::string(referer));
  if (SafeHeaderValue(agent)) headers.push_back("User-Agent: " + std::string(agent));

  // A restart finds an empty file, so it cannot ask for one more.
  for (int pass = 0; pass < 2; ++pass) {
    const Pass p = OnePass(file.get(), finalUrl, headers);
    if (p != Pass::Restart) return p == Pass::Finished;
    if (::ftruncate(file.get(), 0) != 0) {
      why = "cannot cut the file: " + ErrnoText(errno);
      return false;
    }
    memory->Set({});
  }
  return false;
}

void THttpDownloader::State::Run() {
  memory->SetFailure({});
  while (!stopRetry.load()) {
    if (attempts >= 3) {
      if (why.empty()) why = "no reason given";
      Log("HTTP download " + path + " failed (status 103): " + why);
      memory->SetFailure(why);
      Send(dscFailed);
      break;
    }
    try {
      if (Attempt()) break;
      ++attempts;
      if (!abort.load()) Log("HTTP download " + path + ": attempt " + std::to_string(attempts) + " failed: " + why);
    } catch (...) {
      why = "an internal error";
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
  st_->memory = st_->opt.memory ? st_->opt.memory : std::make_shared<HttpTaskMemory>();
  if (!startLater) Start();
}

THttpDownloader::~THttpDownloader() { Stop(); }

std::string THttpDownloader::GetTaskID() const { return st_->id; }

bool THttpDownloader::Finished() const { return st_->finished.load(); }

std::string THttpDownloader::Failure() const { return st_->memory->Failure(); }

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
