/*
 * Decides whether a candidate address serves media by requesting it and judging the response
 * headers, without taking in the body. Submit() passes a candidate through the queue limit and the
 * throttle; a worker then takes it, Check() builds the address and ProbeHttpUrl() asks the server,
 * and accepted candidates go to the report callback. The queue, the stopping flag and the throttle
 * are used under mu, while transfers and reports run without it. Each worker shares ownership of
 * the Shared part, so Shutdown() can give up on one that is still running.
 */
#include "sniffer/HttpCheck.h"

#include "common/OwnTraffic.h"
#include "outside/log/PZLog.h"
#include "sniffer/Recognise.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace ravelock {
namespace {

struct ContentRow {
  const char* a;
  const char* b;  // null: the first test alone decides
  const char* ext;
  bool bigOnly;
};

// The first matching row decides, so exact types must stand before the catch-all of their family:
// "audio/x-wav" gives .wav, while "audio/ogg" matches no exact row and gets .mp3. Both tests look
// for the text anywhere in the value, so parameters after the type do no harm.
constexpr ContentRow kRows[] = {
    {"audio", "audio/x-mpeg", ".mp3", false},
    {"audio", "audio/x-wav", ".wav", false},
    {"audio", "audio/x-ms-wma", ".wma", false},
    {"audio", nullptr, ".mp3", false},
    {"video", "video/x-msvideo", ".asf", false},
    {"video", "video/mpeg", ".mpeg", false},
    {"video", "video/quicktime", ".mov", false},
    {"video", "video/x-flv", ".flv", false},
    {"video", "video/mp4", ".mp4", false},
    {"video", "video/x-ms-asf", ".asf", true},
    {"video", "video/x-ms-wmv", ".wmv", false},
    {"video", nullptr, ".flv", false},
    {"flv", nullptr, ".flv", false},
    {"mp3", nullptr, ".mp3", false},
    {"application/x-octet-stream", nullptr, ".flv", true},
    {"binary/octet-stream", nullptr, ".flv", true},
    {"application/octet-stream", nullptr, ".mp4", true},
    {"text/plain", nullptr, ".flv", true},
    {"application/x-shockwave-flash", nullptr, ".flv", true},
    {"application/x-rhapsodycontent", nullptr, ".mp3", true},
};

bool HasControlByte(std::string_view s) {
  // Unsigned, so bytes from 0x80 up are not taken for negative and pass.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// The text between `name` and the CR LF after it, when that CR LF comes 1 to
// 99 bytes later.
bool HeaderValue(std::string_view block, std::string_view name, std::string_view& value) {
  const int at = PosInBuffer(name, block);
  if (at < 0) return false;
  const std::string_view rest = block.substr(at + name.size());
  const auto crlf = rest.find("\r\n");
  // Only a completely empty value is refused here. One that holds a single space passes and
  // becomes empty when the caller trims it.
  if (crlf == std::string_view::npos || crlf < 1 || crlf > 99) return false;
  value = rest.substr(0, crlf);
  return true;
}

// What OnHeader gathers during one transfer. The limit must be set before the transfer starts,
// because with 0 every line counts as overflow.
struct Transfer {
  std::string headers;
  bool overflow = false;
  std::size_t limit = 0;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl hands over one complete header line per call, without a terminating zero, so the
  // length has to come from the arguments.
  const std::string_view line(data, size * count);
  // Only the final response counts: a new status line starts the block anew.
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // Redirects and interim answers such as 100 Continue each bring a status line. An overflow in
    // one of them must not spoil the final response.
    t->headers.clear();
    t->overflow = false;
  }
  // With a limit of 1300 at most 1299 bytes are kept. A shorter line may still be added after an
  // overflow, but the flag makes ProbeHttpUrl() ignore the whole block.
  if (t->headers.size() + line.size() >= t->limit)
    t->overflow = true;
  else
    t->headers.append(line);
  return size * count;
}

size_t OnBody(char*, size_t, size_t, void*) {
  // Taking fewer bytes than offered makes libcurl end the transfer with CURLE_WRITE_ERROR, which
  // ProbeHttpUrl() counts as success.
  return 0;  // the body is never read
}

}  // namespace

bool ExtFromContentType(std::string_view value, bool big, std::string& ext) {
  for (const auto& row : kRows) {
    if (value.find(row.a) == std::string_view::npos) continue;
    if (row.b && value.find(row.b) == std::string_view::npos) continue;
    // Ends the search rather than trying later rows: a small "video/x-ms-asf" is refused and must
    // not reach the general "video" row.
    if (row.bigOnly && !big) return false;
    ext = row.ext;
    return true;
  }
  return false;
}

ProbeResult ProbeHttpUrl(const std::string& url, std::string_view referer, std::string_view userAgent, int tag,
                         const HttpCheckOptions& options, const std::atomic<bool>* cancel) {
  ProbeResult result;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return result;
  curl_slist* list = curl_slist_append(nullptr, OwnTrafficHeader);
  // A value with a control byte would add header lines of its own: left out.
  if (!referer.empty() && !HasControlByte(referer))
    list = curl_slist_append(list, ("Referer: " + std::string(referer)).c_str());
  if (!userAgent.empty() && !HasControlByte(userAgent))
    list = curl_slist_append(list, ("User-Agent: " + std::string(userAgent)).c_str());
  // libcurl keeps only the pointer it is given, so the list has to live until the transfer is
  // over. The strings themselves were copied by curl_slist_append.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

  Transfer t;
  t.limit = options.headerBufferSize;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Used only when the list has no User-Agent line, as a header of the same name in the list
  // replaces this one.
  curl_easy_setopt(h, CURLOPT_USERAGENT, "InetURL:/1.0");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Applies to redirects, so a server cannot send the check on to another scheme such as ftp.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // Transfers run on several threads at once, and libcurl's signal-based timeouts do not suit
  // threaded programs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, options.totalTimeoutMs);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  // Driven through a multi handle so a shut-down is noticed within 100 ms,
  // even while waiting for a silent server. The flag is looked at after each
  // wait, so a check that has sent its request is always inside that wait.
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  if (CURLM* multi = curl_multi_init()) {
    curl_multi_add_handle(multi, h);
    int running = 1;
    while (curl_multi_perform(multi, &running) == CURLM_OK && running) {
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
      if (cancel && cancel->load()) break;
    }
    int left = 0;
    // The result must be read before the handle is removed, since the message does not survive
    // curl_multi_remove_handle.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
    curl_multi_remove_handle(multi, h);
    curl_multi_cleanup(multi);
  }
  // Stopping at the first body byte is the normal end.
  const bool gotHeaders = (rc == CURLE_OK || rc == CURLE_WRITE_ERROR) && !t.overflow;
  const std::string_view block = gotHeaders ? std::string_view(t.headers) : std::string_view();

  std::int64_t length = 0;
  std::string_view value;
  if (HeaderValue(block, "Content-Length:", value)) {
    const std::string_view digits = Trim(value);
    std::int64_t parsed = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // The whole value must be a number: "204801" counts as big, while "12abc" leaves the length at
    // 0. A missing or odd length therefore fails the rows that demand a big file.
    if (ec == std::errc() && end == digits.data() + digits.size()) length = parsed;
  }
  // Accepted whatever the server answered, even when the transfer failed. With `ext` empty,
  // Check() leaves the report's own extension alone.
  if (tag == 1) {
    result.accepted = true;
    return result;
  }
  if (HeaderValue(block, "Content-Type:", value))
    result.accepted = ExtFromContentType(Lower(Trim(value)), length > 204800, result.ext);
  return result;
}

// Forgets old keys, then refuses repeats, and only then takes a token. A repeat thus costs no
// token, and it does not lengthen the window of the first check either.
CheckThrottle::Verdict CheckThrottle::Admit(const std::string& key, Clock::time_point now) {
  // Entries are in order of admission, so the loop can stop at the first one still inside the
  // window. With a 10 s window, a key admitted at 0 s may pass again at exactly 10 s.
  while (!order_.empty() && now - order_.front().first >= options_.window) {
    auto it = seen_.find(order_.front().second);
    if (it != seen_.end() && it->second == order_.front().first) seen_.erase(it);
    order_.pop_front();
  }
  if (seen_.count(key)) return Verdict::Repeat;
  // The bucket is full from construction, so the first call only sets the time from which
  // refilling counts.
  if (!started_) {
    started_ = true;
    refilled_ = now;
  }
  const double elapsed = std::chrono::duration<double>(now - refilled_).count();
  if (elapsed > 0) {
    // At 20 a second, 50 ms add one token, and an empty bucket of 40 is full after 2 s. Fractions
    // are kept, so frequent calls lose nothing.
    tokens_ = std::min(options_.burst, tokens_ + elapsed * options_.perSecond);
    refilled_ = now;
  }
  if (tokens_ < 1) return Verdict::OverRate;
  tokens_ -= 1;
  // Only admitted keys are remembered, so the rate bounds this memory too.
  seen_[key] = now;
  order_.emplace_back(now, key);
  return Verdict::Check;
}

std::string CheckKey(const TSnifferReport& r) {
  // Scheme, host and path are joined as one address. The line breaks keep the other parts apart:
  // referer "ab" with agent "c" differs from "a" with "bc". Only the host is lower-cased, since
  // letter case matters in a path.
  std::string key(Trim(FieldView(r.szProcoHead)));
  key += Lower(Trim(FieldView(r.szHost)));
  key += Trim(FieldView(r.szUrl));
  key += '\n';
  key += Trim(FieldView(r.szReferer));
  key += '\n';
  key += Trim(FieldView(r.szUserAgent));
  return key;
}

struct HttpCheckPool::Shared {
  Shared(HttpCheckOptions o, ReportFn r) : options(o), report(std::move(r)), throttle(o.throttle) {}
  void Work();
  void Check(TSnifferReport r);

  const HttpCheckOptions options;
  const ReportFn report;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<TSnifferReport> queue;
  bool stopping = false;
  // Set by Shutdown: checks in progress end, and what they found is dropped.
  std::atomic<bool> cancel{false};
  // Atomic, so the pool's counter methods can read them without taking mu.
  std::atomic<std::uint64_t> drops{0}, repeats{0}, overRate{0};
  CheckThrottle throttle;  // guarded by mu
};

HttpCheckPool::HttpCheckPool(HttpCheckOptions options, ReportFn report)
    : shared_(std::make_shared<Shared>(options, std::move(report))) {
  for (int i = 0; i < options.workers; ++i) {
    auto w = std::make_unique<platform::WorkerThread>();
    // The lambda holds its own copy of the shared pointer and not the pool, which lets a worker
    // outlive the pool. A thread that fails to start is not kept, and the pool runs with fewer.
    if (w->Start([s = shared_] { s->Work(); })) workers_.push_back(std::move(w));
  }
}

// Workers still running after the wait are left behind by Shutdown.
HttpCheckPool::~HttpCheckPool() { Shutdown(std::chrono::milliseconds(5000)); }

std::uint64_t HttpCheckPool::drops() const { return shared_->drops.load(); }
std::uint64_t HttpCheckPool::repeats() const { return shared_->repeats.load(); }
std::uint64_t HttpCheckPool::overRate() const { return shared_->overRate.load(); }

bool HttpCheckPool::Submit(const TSnifferReport& r) {
  Shared& s = *shared_;
  const std::string key = CheckKey(r);
  {
    std::lock_guard lock(s.mu);
    // Tested before the throttle, so a candidate dropped for a full queue uses no token and is not
    // remembered. It may be submitted again at once.
    if (!s.stopping && s.queue.size() < s.options.queueMax) {
      switch (s.throttle.Admit(key, CheckThrottle::Clock::now())) {
        case CheckThrottle::Verdict::Check:
          s.queue.push_back(r);
          s.cv.notify_one();
          return true;
        case CheckThrottle::Verdict::Repeat:
          ++s.repeats;
          return false;
        case CheckThrottle::Verdict::OverRate:
          // Logs the 1st, 100th, 200th and so on, so a flood of candidates does not flood the log.
          if (const auto n = ++s.overRate; n == 1 || n % 100 == 0)
            PZLog(std::string_view("HTTP checks over their rate: " + std::to_string(n) + " dropped"));
          return false;
      }
    }
  }
  // Reached for a full queue and for a stopped pool alike.
  const auto n = ++s.drops;
  if (n == 1 || n % 100 == 0) PZLog(std::string_view("HTTP check queue full: " + std::to_string(n) + " dropped"));
  return false;
}

void HttpCheckPool::Shared::Work() {
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait(lock, [&] { return stopping || !queue.empty(); });
    // Tested before the queue is touched, because the wait also ends on stopping with nothing
    // queued.
    if (stopping) break;
    TSnifferReport r = queue.front();
    queue.pop_front();
    // The candidate is a copy by now, so the lock can go: a transfer may take many seconds, and
    // Submit() and the other workers need mu meanwhile.
    lock.unlock();
    // A failure in one check, or in the report callback, must end neither the thread nor the loop.
    // The lock is taken again afterwards because the wait needs it held.
    try {
      Check(r);
    } catch (...) {
    }
    lock.lock();
  }
}

void HttpCheckPool::Shared::Check(TSnifferReport r) {
  if (Lower(Trim(FieldView(r.szProtocol))) != "http") return;  // only HTTP candidates are checked
  // Candidates with an overlong field are dropped without a request and without a report.
  if (FieldView(r.szHost).size() > 260 || FieldView(r.szUrl).size() > 520 || FieldView(r.szReferer).size() > 260 ||
      FieldView(r.szUserAgent).size() > 260)
    return;
  const std::string url = std::string(Trim(FieldView(r.szProcoHead))) + std::string(Trim(FieldView(r.szHost))) +
                          std::string(Trim(FieldView(r.szUrl)));
  const ProbeResult res = ProbeHttpUrl(url, FieldView(r.szReferer), FieldView(r.szUserAgent), r.tag, options, &cancel);
  // The second look at `cancel` also covers candidates with tag 1, which count as accepted even
  // when their transfer was aborted.
  if (!res.accepted || cancel.load()) return;
  if (!res.ext.empty()) SetField(r.szFileExt, res.ext);
  report(r);
}

bool HttpCheckPool::Shutdown(std::chrono::milliseconds bound) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  // Set under mu, so a worker that is just about to sleep cannot miss the wake-up. `stopping` ends
  // the idle workers, and `cancel` ends the transfers in progress.
  s.stopping = true;
  s.cancel = true;
  s.queue.clear();
  s.cv.notify_all();
  // Workers need mu to leave their wait or finish a check, so it must be free before they are
  // waited for.
  lock.unlock();
  // One bound for the whole pool, as the workers end together.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool ended = true;
  for (auto& w : workers_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Stop() stands before `&& ended`, so each worker is still stopped after an earlier one ran
    // late. With a bound of 5000 ms, if the first takes 1200, the next gets about 3800; once the
    // time is used up, the rest get 0.
    ended = w->Stop(std::max(left, std::chrono::milliseconds(0)), "HTTP check worker", [](const std::string& line) {
      PZLog(std::string_view(line));
    }) && ended;
  }
  return ended;
}

}  // namespace ravelock
