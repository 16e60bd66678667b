/*
 * Tests the checking of HTTP candidates from the inside out: the mapping of a Content-Type to an
 * extension, the throttle, a single probe, and the pool that runs probes on worker threads. The
 * first two need no network, and the throttle gets its time as an argument, so nothing sleeps
 * there. The others share one Python server on loopback, which logs its requests to a file. That
 * log is emptied before each test, and the tests read it to learn what was really sent.
 */
#include "sniffer/HttpCheck.h"
#include "common/OwnTraffic.h"
#include "tests/sniffer/NetHarness.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ravelock;
using namespace testnet;
using namespace std::chrono_literals;

// `big` tells whether the body is over the size bound. Vague types such as text/plain or
// application/octet-stream pass only when it is set, while video/mp4 passes without it. text/html
// is refused even when big.
TEST(ExtFromContentType, Table) {
  struct Row {
    const char* value;
    bool big;
    bool accepted;
    const char* ext;
  } rows[] = {
      {"audio/mp4", false, true, ".mp3"},
      {"audio/x-wav", false, true, ".wav"},
      {"audio/x-ms-wma", false, true, ".wma"},
      {"audio/x-mpeg", false, true, ".mp3"},
      {"video/x-msvideo", false, true, ".asf"},
      {"video/mpeg", false, true, ".mpeg"},
      {"video/quicktime", false, true, ".mov"},
      {"video/x-flv", false, true, ".flv"},
      {"video/mp4", false, true, ".mp4"},
      {"video/x-ms-asf", true, true, ".asf"},
      {"video/x-ms-asf", false, false, ""},
      {"video/x-ms-wmv", false, true, ".wmv"},
      {"video/webm", false, true, ".flv"},
      {"application/flv", false, true, ".flv"},
      {"application/mp3", false, true, ".mp3"},
      {"application/x-octet-stream", true, true, ".flv"},
      {"application/x-octet-stream", false, false, ""},
      {"binary/octet-stream", true, true, ".flv"},
      {"application/octet-stream", true, true, ".mp4"},
      {"application/octet-stream", false, false, ""},
      {"text/plain", true, true, ".flv"},
      {"text/plain", false, false, ""},
      {"application/x-shockwave-flash", true, true, ".flv"},
      {"application/x-rhapsodycontent", true, true, ".mp3"},
      {"text/html", true, false, ""},
      {"text/html; charset=utf-8", false, false, ""},
  };
  for (const auto& r : rows) {
    std::string ext;
    EXPECT_EQ(ExtFromContentType(r.value, r.big, ext), r.accepted) << r.value << " big=" << r.big;
    // For a refused type the table makes no demand on what `ext` holds.
    if (r.accepted) {
      EXPECT_EQ(ext, r.ext) << r.value;
    }
  }
}

// The steps follow a bucket of 3 tokens that gains 2 per second. At 0 ms a, b and c empty it, and
// the repeat of a costs nothing. d is refused until 500 ms bring one token; at 499 ms there are
// only 0.998. A refused key is not remembered, so d gets OverRate and not Repeat. By 10000 ms the
// bucket is full again, but holds no more than 3: a, b and c pass, d is still within 10 s of its
// check at 500 ms, and f finds nothing left.
TEST(CheckThrottle, RepeatsInTheWindowAndTheRate) {
  CheckThrottle::Options o;
  o.window = 10s;
  o.perSecond = 2;
  o.burst = 3;
  CheckThrottle t(o);
  using V = CheckThrottle::Verdict;
  const auto t0 = CheckThrottle::Clock::time_point{} + 100s;
  struct Step {
    std::chrono::milliseconds at;
    const char* key;
    V want;
  } steps[] = {
      {0ms, "a", V::Check},     {0ms, "a", V::Repeat},     {0ms, "b", V::Check},        {0ms, "c", V::Check},
      {0ms, "d", V::OverRate},  {499ms, "d", V::OverRate}, {500ms, "d", V::Check},      {500ms, "e", V::OverRate},
      {1000ms, "e", V::Check},  {9999ms, "a", V::Repeat},  {10000ms, "a", V::Check},    {10000ms, "b", V::Check},
      {10000ms, "c", V::Check}, {10000ms, "d", V::Repeat}, {10000ms, "f", V::OverRate},
  };
  for (const auto& s : steps) EXPECT_EQ(t.Admit(s.key, t0 + s.at), s.want) << s.key << " at " << s.at.count();

  // A flood of distinct addresses: what is remembered stays within the rate.
  CheckThrottle flood(o);
  int checked = 0;
  for (int i = 0; i < 100000; ++i)
    checked += flood.Admit("k" + std::to_string(i), t0 + std::chrono::milliseconds(i)) == V::Check;
  // The keys come 1 ms apart, over about 100 s: a burst of 3, then 2 per second, and 1 for
  // rounding, 204 in all.
  EXPECT_LE(checked, 3 + 2 * 100 + 1);
  // Only keys checked within the 10 s window need to be kept: 3 + 20 + 1 = 24.
  EXPECT_LE(flood.remembered(), 3u + 2 * 10 + 1);
}

namespace {

class CheckServer : public ::testing::Test {
 protected:
  // The server starts with the first test that needs it; a failure to start
  // fails that test (not skips it).
  void SetUp() override {
    // The directory marks that a start was tried. After a failed start it stays set, so later
    // tests do not wait again but fail at once on the port.
    if (!dir_) {
      curl_global_init(CURL_GLOBAL_DEFAULT);
      dir_ = new TempDir;
      server_ = new Child(
          StartProgram("python3", {std::string(std::getenv("QW_SOURCE_DIR")) + "/tests/sniffer/check_server.py",
                                   "127.0.0.1", dir_->file("port"), dir_->file("log")}));
      // The server writes its port to the file once it has one; the wait is at most 400 × 50 ms =
      // 20 s.
      for (int i = 0; i < 400 && ReadFile(dir_->file("port")).empty(); ++i) std::this_thread::sleep_for(50ms);
      port_ = std::atoi(ReadFile(dir_->file("port")).c_str());
    }
    ASSERT_GT(port_, 0) << "the test server did not start";
    WriteFile(dir_->file("log"), "");
  }
  static void TearDownTestSuite() {
    // The server goes before the directory that holds its files. Resetting the members lets a
    // repeated run of the suite start a new server.
    delete server_;
    delete dir_;
    server_ = nullptr;
    dir_ = nullptr;
    port_ = 0;
  }
  static std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  static std::string Log() { return ReadFile(dir_->file("log")); }
  static HttpCheckOptions Fast() {
    HttpCheckOptions o;
    o.connectTimeoutMs = 1500;
    o.totalTimeoutMs = 1500;
    return o;
  }
  // Time-outs far beyond any wait of the tests: a check on the silent server
  // ends only when the pool cancels it, and an answer is never too late.
  static HttpCheckOptions Endless() {
    HttpCheckOptions o;
    o.connectTimeoutMs = o.totalTimeoutMs = 3600 * 1000;
    return o;
  }
  // Static because gtest makes a new fixture object for each test, and the server must live on
  // between them.
  static TempDir* dir_;
  static Child* server_;
  static int port_;
};
TempDir* CheckServer::dir_ = nullptr;
Child* CheckServer::server_ = nullptr;
int CheckServer::port_ = 0;

}  // namespace

TEST_F(CheckServer, ProbeCases) {
  // A port on which nobody listens, for the case of a refused connection.
  const int closed = FreePort("127.0.0.1");
  // For application/octet-stream the length must be over 204800 bytes, so 204801 passes and 204800
  // does not. The length of 3221225472 does not fit in 32 signed bits and must still count as
  // large. With tag 1 a candidate is accepted but gets no extension from the answer.
  struct Case {
    const char* name;
    std::string url;
    int tag;
    bool accepted;
    const char* ext;
  } cases[] = {
      {"flv type", Url("/type?ct=video/x-flv"), 0, true, ".flv"},
      {"html", Url("/type?ct=text/html"), 0, false, ""},
      {"octet-stream one above the bound", Url("/type?ct=application/octet-stream&len=204801"), 0, true, ".mp4"},
      {"octet-stream at the bound", Url("/type?ct=application/octet-stream&len=204800"), 0, false, ""},
      {"octet-stream of 3 GiB", Url("/type?ct=application/octet-stream&len=3221225472"), 0, true, ".mp4"},
      {"Content-Type in capitals and blanks", Url("/type?ct=%20Video/X-FLV%20"), 0, true, ".flv"},
      {"headers over the buffer", Url("/type?ct=video/x-flv&pad=1300"), 0, false, ""},
      {"redirect: the final answer decides", Url("/redirect?to=/type%3Fct%3Dvideo/mp4"), 0, true, ".mp4"},
      {"redirect to another scheme refused", Url("/redirect?to=file:///etc/passwd"), 0, false, ""},
      {"media extension: accepted whatever the answer", Url("/type?ct=text/html"), 1, true, ""},
      {"media extension, nobody there: still accepted", "http://127.0.0.1:" + std::to_string(closed) + "/v.flv", 1,
       true, ""},
      {"no answer within the time-out", Url("/silent"), 0, false, ""},
  };
  // The silent server holds on until the client goes: only the time-out ends
  // that check. The others get all the time they need.
  for (const auto& c : cases) {
    const HttpCheckOptions o = c.url == Url("/silent") ? Fast() : Endless();
    const ProbeResult r = ProbeHttpUrl(c.url, "", "", c.tag, o, nullptr);
    EXPECT_EQ(r.accepted, c.accepted) << c.name;
    EXPECT_EQ(r.ext, c.ext) << c.name;
  }
}

TEST_F(CheckServer, RequestCarriesOwnHeaderRefererAndAgent) {
  ProbeHttpUrl(Url("/type?ct=video/x-flv&n=1"), "http://page/x", "UA1", 0, Fast(), nullptr);
  // Both values contain line breaks. The log must then show no Referer at all and the default user
  // agent, not shortened forms of the two.
  ProbeHttpUrl(Url("/type?ct=video/x-flv&n=2"), "http://page/\r\nX-Evil: 1", "UA\n2", 0, Fast(), nullptr);
  const std::string log = Log();
  // The log has one line per request, in the order of the two calls, as each probe returns before
  // the next begins.
  const auto first = log.substr(0, log.find('\n'));
  EXPECT_NE(first.find("\"method\": \"GET\""), std::string::npos) << first;
  const std::string own(OwnTrafficHeader);
  const std::string name = own.substr(0, own.find(':'));
  // Skips the colon and the blank after it, because the server logs name and value as a pair.
  const std::string value = own.substr(own.find(':') + 2);
  EXPECT_NE(first.find("[\"" + name + "\", \"" + value + "\"]"), std::string::npos) << first;
  EXPECT_NE(first.find("[\"Referer\", \"http://page/x\"]"), std::string::npos) << first;
  EXPECT_NE(first.find("[\"User-Agent\", \"UA1\"]"), std::string::npos) << first;
  const auto second = log.substr(log.find('\n') + 1);
  EXPECT_EQ(second.find("X-Evil"), std::string::npos) << "a value with a line break adds no header";
  EXPECT_EQ(second.find("Referer"), std::string::npos) << second;
  EXPECT_NE(second.find("[\"User-Agent\", \"InetURL:/1.0\"]"), std::string::npos) << second;
}

TEST_F(CheckServer, FloodOfOneRequestIsCheckedOnce) {
  // One worker takes the checks in the order they came: once the last
  // candidate's report is in, every earlier check has ended, and a third
  // report or request would already be seen.
  HttpCheckOptions o = Endless();
  o.workers = 1;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reported;
  // The callback runs on the worker's thread and uses the three variables above by reference; they
  // are declared before the pool so that they are destroyed after it.
  HttpCheckPool pool(o, [&](const TSnifferReport& r) {
    std::lock_guard lock(mu);
    reported.emplace_back(FieldView(r.szUrl));
    cv.notify_all();
  });
  auto r = MakeZeroed<TSnifferReport>();
  SetField(r.szProtocol, "HTTP");
  SetField(r.szProcoHead, "http://");
  SetField(r.szHost, "127.0.0.1:" + std::to_string(port_));
  SetField(r.szUrl, "/type?ct=video/x-flv&flood=1");
  SetField(r.szUserAgent, "UA1");
  int submitted = 0;
  // Submit returns whether the candidate was taken, so the sum counts those. The first one is, and
  // the other 1999 fall within the throttle's window.
  for (int i = 0; i < 2000; ++i) submitted += pool.Submit(r);
  EXPECT_EQ(submitted, 1);
  EXPECT_EQ(pool.repeats(), 1999u);
  // Another user agent is another request.
  SetField(r.szUserAgent, "UA2");
  EXPECT_TRUE(pool.Submit(r));
  const std::string last = "/type?ct=video/x-flv&last=1";
  SetField(r.szUrl, last);
  ASSERT_TRUE(pool.Submit(r));
  std::vector<std::string> got;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return std::count(reported.begin(), reported.end(), last) > 0; }))
        << "the last candidate was never reported";
    // Copied under the lock, so that the comparison below needs none.
    got = reported;
  }
  // The URL stands twice because each of the two user agents got its own check.
  EXPECT_EQ(got, (std::vector<std::string>{"/type?ct=video/x-flv&flood=1", "/type?ct=video/x-flv&flood=1", last}));
  EXPECT_TRUE(pool.Shutdown(60s));
  const std::string log = Log();
  int checks = 0;
  // Moving on by one after each find keeps the loop from finding the same place for ever.
  for (std::size_t at = 0; (at = log.find("flood=1", at)) != std::string::npos; ++at) ++checks;
  EXPECT_EQ(checks, 2) << log;
}

TEST_F(CheckServer, PoolBoundsConcurrencyQueueAndShutDown) {
  std::atomic<int> reported{0};
  HttpCheckOptions o = Endless();
  // The throttle would otherwise refuse most of the 1000 candidates before the queue filled.
  o.throttle.perSecond = o.throttle.burst = 1e9;  // the queue's bound alone
  auto pool = std::make_unique<HttpCheckPool>(o, [&](const TSnifferReport&) { ++reported; });
  auto candidate = [&](const std::string& path, bool longReferer = false) {
    auto r = MakeZeroed<TSnifferReport>();
    SetField(r.szProtocol, "HTTP");
    SetField(r.szProcoHead, "http://");
    SetField(r.szHost, "127.0.0.1:" + std::to_string(port_));
    SetField(r.szUrl, path);
    // Without a NUL the field counts as full, which is how a referer that was too long to fit can
    // be told.
    if (longReferer) std::memset(r.szReferer, 'r', sizeof r.szReferer);  // 261 characters, no NUL
    return r;
  };
  // A referer over 260 characters: neither checked nor reported.
  EXPECT_TRUE(pool->Submit(candidate("/type?ct=video/x-flv&skip=1", true)));
  // One check that is answered, then checks that hold their worker until the shut-down.
  EXPECT_TRUE(pool->Submit(candidate("/type?ct=video/x-flv&first=1")));
  int accepted = 0;
  for (int i = 0; i < 1000; ++i) accepted += pool->Submit(candidate("/silent?i=" + std::to_string(i)));
  // At most 256 candidates wait while 8 are held by the workers. The paths differ in their number,
  // so none is refused as a repeat, and each one not taken must show up in drops().
  EXPECT_LE(accepted, 256 + 8);
  EXPECT_EQ(pool->drops(), static_cast<std::uint64_t>(1000 - accepted));
  // Gives the one check with an answer up to 30 s; the silent ones cannot report, as their
  // time-out is an hour.
  for (int i = 0; i < 600 && reported.load() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GT(reported.load(), 0);
  EXPECT_TRUE(pool->Shutdown(60s)) << "checks in flight are cancelled";
  const std::string log = Log();
  int maxActive = 0;
  // Each log line gives the number of requests open at that moment; 10 is the length of the text
  // searched for, so atoi starts at the number. The highest must not exceed the 8 workers.
  for (std::size_t at = 0; (at = log.find("\"active\": ", at)) != std::string::npos; at += 10)
    maxActive = std::max(maxActive, std::atoi(log.c_str() + at + 10));
  EXPECT_LE(maxActive, 8);
  EXPECT_EQ(log.find("skip=1"), std::string::npos);
  EXPECT_FALSE(pool->Submit(candidate("/type?ct=video/x-flv"))) << "no candidate after shut-down";
}

TEST_F(CheckServer, ShutDownCancelsChecksWaitingOnASilentServer) {
  HttpCheckOptions o = Endless();
  o.workers = 2;
  HttpCheckPool pool(o, [](const TSnifferReport&) {});
  auto r = MakeZeroed<TSnifferReport>();
  SetField(r.szProtocol, "HTTP");
  SetField(r.szProcoHead, "http://");
  SetField(r.szHost, "127.0.0.1:" + std::to_string(port_));
  SetField(r.szUrl, "/silent");
  pool.Submit(r);
  pool.Submit(r);
  // The shut-down is meant to meet a check in flight, so wait up to 2 s until the server has
  // logged the request.
  for (int i = 0; i < 100 && Log().find("/silent") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  // The check's own time-out is an hour, so ending within 60 s means that it was cancelled.
  EXPECT_TRUE(pool.Shutdown(60s));
}
