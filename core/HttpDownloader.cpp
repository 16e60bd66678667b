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

// "bytes S-E/T" or "bytes */T" (the unit in any case); -1 for what is absent or "*".
struct ContentRange {
  bool present = false;
  std::int64_t start = -1;
  std::int64_t end = -1;  // the last byte's offset
  std::int64_t total = -1;
};

ContentRange ParseContentRange(std::string_view v) {
  ContentRange cr;
  v = taskrec::Trim(v);
  if (v.size() < 6 || !taskrec::EqualNoCase(v.substr(0, 5), "bytes") || v[5] != ' ') return cr;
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

// Empty while `fd` is still the file named `base` in `folder` and holds
// `size` bytes; otherwise what became of it.
std::string FileNoLongerHeld(int fd, int folder, const std::string& base, std::int64_t size) {
  struct stat mine {};
  struct stat named {};
  if (::fstat(fd, &mine) != 0) return "cannot read the file's state: " + ErrnoText(errno);
  if (mine.st_nlink == 0) return "the file was deleted while it downloaded";
  if (::fstatat(folder, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return "the file is gone from its folder (" + ErrnoText(errno) + ")";
  if (named.st_dev != mine.st_dev || named.st_ino != mine.st_ino)
    return "another file took the file's place while it downloaded";
  if (mine.st_size != size)
    return "the file holds " + std::to_string(mine.st_size) + " bytes, not the server's " + std::to_string(size);
  return {};
}

// The engine's fixed log texts (the lines in Chinese) are kept word for word;
// the lines it adds in English say what went wrong and why.
void Log(const std::string& line) { PZOutput(std::string_view(line)); }

// What one answer said about itself (the last answer, after redirects).
struct Answer {
  long code = 0;
  curl_off_t bodyLength = -1;  // the body's length as libcurl frames it; -1 when unknown
  int ranges = 0;              // Content-Range headers
  ContentRange range;
  std::vector<std::string> lengths;  // every Content-Length value
  std::string etag, lastModified;
  std::string coding;  // a content or transfer coding other than identity (and chunked)
};

using Validators = HttpTaskResumeAndFailure::Validators;

// The one validator If-Range can carry: a strong tag, else the date. A weak
// tag never goes there; it is compared when the answer comes.
std::string IfRangeOf(const Validators& known) {
  if (!known.etag.empty() && known.etag.rfind("W/", 0) != 0) return known.etag;
  return known.lastModified;
}

// ---- The resume rule: what an answer must show before its bytes are
// written to this file. `held` is what the file holds (the tail asked for
// starts there), `known` what those bytes came from.

struct Verdict {
  enum Kind { kTake, kRefuse, kRestart } kind = kRefuse;
  std::string why;         // for a refusal or a restart
  std::int64_t from = 0;   // where the answer's bytes go
  std::int64_t to = 0;     // where they stop
  std::int64_t whole = 0;  // the file's complete length
};

Verdict Refused(std::string why) { return {Verdict::kRefuse, std::move(why)}; }
Verdict Restarted(std::string why) { return {Verdict::kRestart, std::move(why)}; }
Verdict Taken(std::int64_t from, std::int64_t to, std::int64_t whole) { return {Verdict::kTake, {}, from, to, whole}; }

// Empty while an answer of complete length `total` shows the very version of
// the file that the bytes held came from; else what changed. Every validator
// either side has is compared.
std::string ChangedSince(const Validators& known, std::int64_t total, const Answer& a) {
  if (known.total > 0 && total != known.total)
    return total < 0
               ? "the server no longer says its file's length"
               : "the server's file is now " + std::to_string(total) + " bytes, it was " + std::to_string(known.total);
  if (!known.etag.empty() && !a.etag.empty() && a.etag != known.etag)
    return "the server's file changed (ETag " + a.etag + ", it was " + known.etag + ")";
  if (!known.lastModified.empty() && !a.lastModified.empty() && a.lastModified != known.lastModified)
    return "the server's file changed (Last-Modified " + a.lastModified + ", it was " + known.lastModified + ")";
  return {};
}

// Whether the answer names the version the bytes held came from: by its
// ETag when both sides have one, else by its date.
bool SameVersion(const Validators& known, const Answer& a) {
  if (!known.etag.empty() && !a.etag.empty()) return a.etag == known.etag;
  return !known.lastModified.empty() && a.lastModified == known.lastModified;
}

// A 200 or 206 answer, judged before its first byte is written.
Verdict JudgeAnswer(const Answer& a, std::int64_t held, const Validators& known) {
  if (a.code != 200 && a.code != 206) return Refused("the server answered " + std::to_string(a.code));
  // Only identity is asked for; coded bytes are not the file's.
  if (!a.coding.empty()) return Refused("the answer is encoded (" + a.coding + "): its bytes are not the file's");
  if (a.ranges > 1) return Refused("the answer has " + std::to_string(a.ranges) + " Content-Range headers");
  const std::int64_t length = AgreedLength(a.lengths);
  if (length == -2) return Refused("the answer's Content-Length headers disagree");
  // A length beside a chunked body, or one libcurl read otherwise.
  if (length >= 0 && a.bodyLength != length) return Refused("the answer's Content-Length does not frame its body");
  if (a.code == 200) {
    // The whole file, whatever the file held: it is written again from byte 0.
    // A 200 that says it carries a range, or holds another length than the
    // same version had, is a part of the file.
    if (a.ranges > 0) return Refused("the whole answer (200) carries a Content-Range: it is a part of the file");
    if (length < 0) return Refused("the answer does not say its length");
    if (length == 0) return Refused("the answer is empty");
    if (known.total > 0 && length != known.total && SameVersion(known, a))
      return Refused("the whole answer (200) holds " + std::to_string(length) +
                     " bytes, the same version of the file " + std::to_string(known.total) +
                     ": it is a part of the file");
    return Taken(0, length, length);
  }
  if (held == 0) return Refused("the server sent a part of the file (206) to a request for all of it: refused");
  const ContentRange& r = a.range;
  if (!r.present || r.start < 0) return Refused("a partial answer without a usable Content-Range");
  if (r.start != held)
    return Refused("the partial answer starts at byte " + std::to_string(r.start) + ", not at " + std::to_string(held));
  if (length >= 0 && length != r.end - r.start + 1)
    return Refused("the partial answer's Content-Length " + std::to_string(length) + " disagrees with its range " +
                   std::to_string(r.start) + "-" + std::to_string(r.end));
  // Without a complete length nothing can say the file is whole; a 200 can.
  if (r.total < 0 && known.total <= 0) return Restarted("the server does not say its file's complete length (\"*\")");
  if (std::string changed = ChangedSince(known, r.total, a); !changed.empty()) return Restarted(std::move(changed));
  return Taken(r.start, r.end + 1, r.total);
}

// A 416 to a request for the tail: the file is whole only when the server
// names its complete length, that is the length held, and the version is the
// same. Anything else fetches the file again from its first byte.
Verdict JudgeRangeRefused(const Answer& a, std::int64_t held, const Validators& known) {
  const ContentRange& r = a.range;
  if (a.ranges != 1 || !r.present || r.start >= 0 || r.total < 0)
    return Restarted("the server refused the rest of the file (416) without saying its length");
  if (std::string changed = ChangedSince(known, r.total, a); !changed.empty()) return Restarted(std::move(changed));
  if (r.total != held)
    return Restarted("the server's file is now " + std::to_string(r.total) + " bytes, the partial file holds " +
                     std::to_string(held));
  return Taken(held, held, held);
}

// ---- End of the resume rule.

std::int64_t ModifiedNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

HttpTaskResumeAndFailure::LeftFile LeftFileOf(const struct stat& st) {
  return {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), st.st_size,
          ModifiedNs(st)};
}

const char* const kChangedByAnother = "the download's file was changed by another program: it is left as it is";

// Empty while the opened file `st` may be written into: a regular file of
// one name.
std::string NotWritable(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file stands in the file's place: it is not written into";
  if (st.st_nlink > 1) return "the download's file has another name (a hard link): it is not written into";
  return {};
}

// Empty while the opened file `st`, about to be continued, is the file this
// task's engine left (or found first), as it left it; else why it is not. A
// rename or a change of mode keeps its modification time; a write does not.
std::string NotTheFileLeft(const struct stat& st, const HttpTaskResumeAndFailure::LeftFile& left) {
  if (!left.known) return {};      // nothing seen by this run yet
  if (st.st_size == 0) return {};  // nothing in it to continue or to lose
  if (st.st_dev != left.device || st.st_ino != left.inode)
    return "the download's file was replaced by another one: it is left as it is";
  if (st.st_size != left.size)
    return "the file holds " + std::to_string(st.st_size) + " bytes, not the " + std::to_string(left.size) +
           " this download left: it is left as it is";
  if (ModifiedNs(st) != left.modifiedNs) return kChangedByAnother;
  return {};
}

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

HttpTaskResumeAndFailure::Validators HttpTaskResumeAndFailure::Get() const {
  std::lock_guard lock(m_);
  return v_;
}

void HttpTaskResumeAndFailure::Set(Validators v) {
  std::lock_guard lock(m_);
  v_ = std::move(v);
}

void HttpTaskResumeAndFailure::SeedTotal(std::int64_t total) {
  std::lock_guard lock(m_);
  if (v_.total <= 0 && total > 0) v_.total = total;
}

HttpTaskResumeAndFailure::LeftFile HttpTaskResumeAndFailure::Left() const {
  std::lock_guard lock(m_);
  return left_;
}

void HttpTaskResumeAndFailure::SetLeft(LeftFile f) {
  std::lock_guard lock(m_);
  left_ = f;
}

std::string HttpTaskResumeAndFailure::Failure() const {
  std::lock_guard lock(m_);
  return failure_;
}

void HttpTaskResumeAndFailure::SetFailure(std::string why) {
  std::lock_guard lock(m_);
  failure_ = std::move(why);
}

namespace {
struct Transfer;
}

// Everything the worker touches; it outlives the engine when the worker is
// left behind.
struct THttpDownloader::State {
  std::string id;
  EngineStatusSink callback;
  std::string path;
  TSnifferReport report{};
  HttpEngineOptions opt;
  std::shared_ptr<HttpTaskResumeAndFailure> memory;
  platform::UniqueFd folder;  // the file is opened only through it
  bool folderGiven = false;   // by a guard: never opened again by its path
  std::string folderPath, base;

  std::atomic<bool> abort{false};
  std::atomic<bool> stopRetry{false};
  std::atomic<bool> finished{false};
  int attempts = 0;         // those that added nothing to the file
  std::string why;          // what made the last attempt fail
  bool progressed = false;  // the last attempt added bytes of the server's file
  bool foreign = false;     // another program changed the file while an answer was awaited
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
  platform::UniqueFd OpenFile();
  Pass OnePass(int fd, const std::string& url, const std::vector<std::string>& headers);
  Pass Judge(Transfer& t, CURLcode rc);
  Pass Complete(int fd, std::int64_t size, std::int64_t read, bool announce);
};

namespace {

// One transfer, driven by libcurl's callbacks. Every check of the answer is
// made before its first byte is written.
struct Transfer {
  THttpDownloader::State* st = nullptr;
  CURL* curl = nullptr;
  int fd = -1;
  std::int64_t localSize = 0;
  struct stat opened {};  // the file as the pass found it
  Validators known;       // what the bytes held so far came from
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

  void ReadStatus() {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.code);
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &answer.bodyLength);
  }

  // Judges the answer by the resume rule and, when it is taken, readies the file for it.
  bool Decide() {
    decided = true;
    ReadStatus();
    const Verdict v = JudgeAnswer(answer, localSize, known);
    if (v.kind == Verdict::kRestart) return Restart(v.why);
    if (v.kind == Verdict::kRefuse) return Refuse(v.why);
    return Prepare(v);
  }

  // Nothing was touched before this point.
  bool Prepare(const Verdict& v) {
    // The answer may have been awaited for long: the file must still be as
    // the pass found it, so no one else's bytes are continued.
    struct stat file {};
    if (::fstat(fd, &file) != 0) return Refuse("cannot read the file's state: " + ErrnoText(errno));
    if (std::string bad = NotWritable(file); !bad.empty()) return Refuse(std::move(bad));
    if (file.st_size != opened.st_size || ModifiedNs(file) != ModifiedNs(opened)) {
      st->foreign = true;
      return Refuse(kChangedByAnother);
    }
    if (v.from == 0 && localSize > 0) {
      Log("HTTP download " + st->path + ": the server sent the whole file to a request from byte " +
          std::to_string(localSize) + " (its file changed, or it cannot resume): starting again from the first byte");
      // A restart from the first byte must not leave old bytes behind. An
      // empty file is left alone: truncating it makes ext4 write the whole
      // new file out at its close.
      if (::ftruncate(fd, 0) != 0) return Refuse("cannot cut the file: " + ErrnoText(errno));
    }
    if (::lseek(fd, v.from, SEEK_SET) < 0) return Refuse("cannot seek in the file: " + ErrnoText(errno));
    offset = v.from;
    end = v.to;
    total = v.whole;
    Validators now{total, answer.etag, answer.lastModified};
    if (answer.code == 206) {  // of the version held, so what it leaves out still holds
      if (now.etag.empty()) now.etag = known.etag;
      if (now.lastModified.empty()) now.lastModified = known.lastModified;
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
    } else if ((name == "content-encoding" || name == "transfer-encoding") && !t->decided) {
      // Every coding but identity (and chunked, which libcurl undoes).
      std::string_view rest = value;
      while (t->answer.coding.empty() && !rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view coding = taskrec::Trim(rest.substr(0, comma));
        if (!coding.empty() && !taskrec::EqualNoCase(coding, "identity") &&
            !(name == "transfer-encoding" && taskrec::EqualNoCase(coding, "chunked")))
          t->answer.coding = coding;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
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

// The request of one pass: the caller's header lines, and the tail from what
// the file holds, only of the version its bytes came from. Empty when ready,
// else why it cannot be made.
std::string BuildRequest(Transfer& t, CurlList& headers, const std::string& url, const std::vector<std::string>& lines,
                         const HttpEngineOptions& opt) {
  for (const std::string& line : lines)
    if (!headers.Add(line)) return "cannot build the request: out of memory";
  if (t.localSize > 0) {
    const std::string validator = IfRangeOf(t.known);
    if (!validator.empty() && !headers.Add("If-Range: " + validator)) return "cannot build the request: out of memory";
  }
  CURL* h = t.curl;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.l);
  if (t.localSize > 0) curl_easy_setopt(h, CURLOPT_RANGE, (std::to_string(t.localSize) + "-").c_str());
  // The address always starts as http; a redirect may go to https, nowhere else.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Large receives: libcurl's 16 KB default costs six times the calls.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, opt.connectTimeoutSec);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, opt.lowSpeedTimeSec);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  return {};
}

// What the file at `fd` is now, as this task's engine leaves it.
HttpTaskResumeAndFailure::LeftFile LeftFileOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return LeftFileOf(st);
}

}  // namespace

// Builds, performs and judges one request.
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
  if (::fstat(fd, &t.opened) != 0) {
    why = "cannot read the file's state: " + ErrnoText(errno);
    return Pass::Failed;
  }
  t.known = memory->Get();
  t.block.reserve(kBlock);
  CurlHandle c;
  if (!c.h) {
    why = "cannot start a transfer: libcurl gave no handle";
    return Pass::Failed;
  }
  t.curl = c.h;
  CurlList headers;
  why = BuildRequest(t, headers, url, lines, opt);
  if (!why.empty()) return Pass::Failed;
  return Judge(t, curl_easy_perform(c.h));
}

// What a performed transfer comes to.
THttpDownloader::State::Pass THttpDownloader::State::Judge(Transfer& t, CURLcode rc) {
  if (abort.load()) return Pass::Failed;
  if (!t.decided && rc == CURLE_OK) {
    t.ReadStatus();
    if (t.answer.code == 416 && t.localSize > 0) {
      // The server has nothing past the end: the file may be whole already.
      const Verdict v = JudgeRangeRefused(t.answer, t.localSize, t.known);
      if (v.kind == Verdict::kTake) return Complete(t.fd, t.localSize, 0, true);
      t.Restart(v.why);
    } else if (t.answer.code == 200 || t.answer.code == 206) {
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
    if (::ftruncate(t.fd, t.offset) == 0)
      Log("HTTP download " + path + ": " + t.why + ": the file is cut back to byte " + std::to_string(t.offset));
    else
      t.why += "; the file cannot be cut back: " + ErrnoText(errno);
  }
  if (t.accepted && !t.ioError && !t.refused && t.offset + t.received == t.total) {
    if (Complete(t.fd, t.total, t.received, false) == Pass::Finished) return Pass::Finished;
  } else if (!t.why.empty()) {
    why = t.why;
  } else if (t.accepted) {
    why = "the server ended the transfer at byte " + std::to_string(t.offset + t.received) + " of " +
          std::to_string(t.total);
    if (rc != CURLE_OK) why += " (" + std::string(curl_easy_strerror(rc)) + ")";
  } else {
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    why = rc != CURLE_OK ? std::string(curl_easy_strerror(rc)) : "the server answered " + std::to_string(code);
  }
  if (t.accepted && rc != CURLE_WRITE_ERROR) Log("dwNumberOfBytesRead = 0");
  Log("下载失败！" + std::to_string(t.received));
  return Pass::Failed;
}

// Every end that says finished comes here: the file must still be the one
// written, in its folder, at the server's length.
THttpDownloader::State::Pass THttpDownloader::State::Complete(int fd, std::int64_t size, std::int64_t read,
                                                              bool announce) {
  why = FileNoLongerHeld(fd, folder.get(), base, size);
  if (!why.empty()) return Pass::Failed;
  if (announce) Send(dscStarted, size);
  Finish(read);
  return Pass::Finished;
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

  const platform::UniqueFd file = OpenFile();
  if (!file) return false;
  Log("文件创建成功：" + path);
  // Bytes are added only to a regular file of one name that this task's
  // engine left; another one is neither continued nor taken as ours.
  struct stat found {};
  if (::fstat(file.get(), &found) != 0) {
    why = "cannot read the file's state: " + ErrnoText(errno);
    return false;
  }
  why = NotWritable(found);
  if (why.empty()) why = NotTheFileLeft(found, memory->Left());
  if (!why.empty()) return false;
  // What the run finds first is what a later attempt must find again.
  if (!memory->Left().known) memory->SetLeft(LeftFileOf(found));

  std::vector<std::string> headers{OwnTrafficHeader, "Accept-Encoding: identity"};
  const std::string_view referer = taskrec::Trim(FieldView(report.szReferer));
  const std::string_view agent = taskrec::Trim(FieldView(report.szUserAgent));
  if (SafeHeaderValue(referer)) headers.push_back("Referer: " + std::string(referer));
  if (SafeHeaderValue(agent)) headers.push_back("User-Agent: " + std::string(agent));

  // A restart finds an empty file, so it cannot ask for one more.
  bool done = false;
  for (int pass = 0; pass < 2; ++pass) {
    const Pass p = OnePass(file.get(), finalUrl, headers);
    if (p != Pass::Restart) {
      done = p == Pass::Finished;
      break;
    }
    if (::ftruncate(file.get(), 0) != 0) {
      why = "cannot cut the file: " + ErrnoText(errno);
      break;
    }
    memory->Set({});
  }
  // A file another program changed keeps the record of what it was.
  if (!foreign) {
    const HttpTaskResumeAndFailure::LeftFile left = LeftFileOf(file.get());
    // Bytes added to a file that is no longer in its place are no progress.
    progressed = !done && left.known && left.size > found.st_size &&
                 FileNoLongerHeld(file.get(), folder.get(), base, left.size).empty();
    memory->SetLeft(left);
  }
  return done;
}

// The output file, opened through its folder (once opened, the folder stays
// the one used), never through a link in its place nor waiting on a device.
platform::UniqueFd THttpDownloader::State::OpenFile() {
  if (!folder) {
    if (folderGiven) {
      why = "cannot open the file: its checked folder could not be kept";
      return {};
    }
    folder.reset(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
      why = "cannot open the file: " + ErrnoText(errno);
      return {};
    }
  }
  platform::UniqueFd file(
      ::openat(folder.get(), base.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!file) why = errno == ELOOP ? "a link stands in the file's place" : "cannot open the file: " + ErrnoText(errno);
  return file;
}

void THttpDownloader::State::Run() {
  memory->SetFailure({});
  while (!stopRetry.load()) {
    if (attempts >= 3) {
      if (why.empty()) why = "no reason given";
      Log("HTTP download " + path + " failed (status " + std::to_string(dscFailed) + "): " + why);
      memory->SetFailure(why);
      Send(dscFailed);
      break;
    }
    try {
      progressed = false;
      if (Attempt()) break;
      if (progressed) {
        // A server may send a range in pieces: each that adds bytes is progress.
        if (!abort.load()) Log("HTTP download " + path + ": " + why + ": asking for the rest");
        continue;
      }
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
  const std::size_t slash = st_->path.rfind('/');
  st_->folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : st_->path.substr(0, slash);
  st_->base = slash == std::string::npos ? st_->path : st_->path.substr(slash + 1);
  st_->folderGiven = options.folder >= 0;
  if (st_->folderGiven) st_->folder.reset(::fcntl(options.folder, F_DUPFD_CLOEXEC, 0));
  st_->report = report;
  TerminateFields(st_->report);
  st_->opt = std::move(options);
  st_->memory = st_->opt.memory ? st_->opt.memory : std::make_shared<HttpTaskResumeAndFailure>();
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
