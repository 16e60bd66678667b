// Workers left behind by a bounded shut-down: the owner goes while a worker
// is still busy, and the worker ends later without touching freed memory
// (the sanitized build turns such a touch into a failure) or reporting.
#include "sniffer/HttpCheck.h"
#include "sniffer/ParseNetPackage.h"
#include "tests/sniffer/Frames.h"
#include "tests/sniffer/NetHarness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace ravelock;
using namespace std::chrono_literals;

namespace {

// A loopback server that takes connections and never answers.
class SilentServer {
 public:
  SilentServer() { listen_ = testnet::ListenTcpFree("127.0.0.1", port_); }
  ~SilentServer() {
    Hang();
    if (listen_ >= 0) close(listen_);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next connection, taken and held; false when none came in time.
  bool Take(std::chrono::milliseconds bound) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(bound.count())) != 1) return false;
    conn_ = accept(listen_, nullptr, nullptr);
    return conn_ >= 0;
  }
  // Reads the held connection until the request's header block has come:
  // from then on the client waits for an answer that is never sent.
  bool RequestRead(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{conn_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      const ssize_t n = recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Whether the client closed the held connection within `bound`.
  bool ClosedByClient(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{conn_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      const ssize_t n = recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return true;  // the request's bytes are read and ignored
    }
  }
  void Hang() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
  }

 private:
  int listen_ = -1, port_ = 0, conn_ = -1;
};

// Waits until the last holder of what `watch` follows let it go.
bool Released(const std::weak_ptr<int>& watch, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!watch.expired() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return watch.expired();
}

int ThreadCount() {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Waits until the threads left behind have ended: one still running its
// thread-exit clean-up while the test program ends races the libraries' own
// clean-up at exit.
bool ThreadsBackTo(int count, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (ThreadCount() > count && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return ThreadCount() <= count;
}

TSnifferReport Candidate(const std::string& host, const std::string& url, int tag) {
  auto r = MakeZeroed<TSnifferReport>();
  SetField(r.szProtocol, "HTTP");
  SetField(r.szProcoHead, "http://");
  SetField(r.szHost, host);
  SetField(r.szUrl, url);
  r.tag = tag;
  return r;
}

}  // namespace

// A media extension is accepted whatever the server says, so the check would
// report once the silent server lets go, were that result not dropped.
TEST(LeftBehind, HttpCheckOutlivesItsPool) {
  SilentServer server;
  const int threads = ThreadCount();
  auto reported = std::make_shared<std::atomic<int>>(0);
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> held = token;
  HttpCheckOptions o;
  o.workers = 1;
  auto pool =
      std::make_unique<HttpCheckPool>(o, [reported, token = std::move(token)](const TSnifferReport&) { ++*reported; });
  ASSERT_TRUE(pool->Submit(Candidate(server.host(), "/clip.flv", 1)));
  ASSERT_TRUE(server.Take(5s)) << "the check never connected";
  ASSERT_TRUE(server.RequestRead(5s)) << "the check never sent its request";

  EXPECT_FALSE(pool->Shutdown(0ms)) << "the worker is still inside the check";
  pool.reset();  // the worker is left behind with the pool's state
  server.Hang();
  EXPECT_TRUE(Released(held, 5s)) << "the worker ended and let its state go";
  EXPECT_EQ(reported->load(), 0);
  EXPECT_TRUE(ThreadsBackTo(threads, 30s)) << "the left worker's thread never ended";
}

namespace {

RtmpSniffCallback gStandInCallback = nullptr;

// The worker hands every payload to port 1935 to the RTMP sniffer before it
// recognises it: the stand-in's feed tells the test the worker got there.
std::mutex gReachedMu;
std::condition_variable gReachedCv;
bool gReached1935 = false;

bool WorkerReached1935(std::chrono::milliseconds bound) {
  std::unique_lock lock(gReachedMu);
  return gReachedCv.wait_for(lock, bound, [] { return gReached1935; });
}

RtmpSnifferApi StandInRtmp() {
  RtmpSnifferApi api;
  api.init = [](RtmpSniffCallback cb) {
    gStandInCallback = cb;
    return 0;
  };
  api.feed = [](std::uint32_t, std::uint32_t, const std::uint8_t*, int, int, int dport) {
    if (dport == 1935) {
      std::lock_guard lock(gReachedMu);
      gReached1935 = true;
      gReachedCv.notify_all();
    }
    return 0;
  };
  api.uninit = [] {
    gStandInCallback = nullptr;
    return 0;
  };
  return api;
}

void Enqueue(TParseNetPackage& parser, std::uint16_t dport, const std::string& payload) {
  frames::Spec s;
  s.dport = dport;
  s.payload = payload;
  const auto f = frames::Build(s);
  const auto n = static_cast<std::uint32_t>(f.size());
  parser.EnqueuePacket(CapturePacketHeader{0, 0, n, n}, f.data());
}

}  // namespace

// The parser's worker stuck sending on a full report channel outlives its
// one-second bound, with an HTTP check waiting on a silent server; the
// parser goes, and the worker, its checks and the RTMP sniffer's callback
// later find nothing freed and report nothing.
TEST(LeftBehind, ParserWorkerOutlivesTheParser) {
  {
    std::lock_guard lock(gReachedMu);
    gReached1935 = false;
  }
  SilentServer server;
  const int threads = ThreadCount();
  testnet::ReportPipe pair;
  ReportChannel filler(pair.senderEnd(), 50);
  auto r = MakeZeroed<TSnifferReport>();
  SetField(r.szUrl, "/filler");
  for (int i = 0; i < 1000 && filler.dropped() == 0; ++i) filler.ReportUrl(r);
  ASSERT_GT(filler.dropped(), 0u) << "the channel never filled";

  ParserOptions o;
  o.reportFd = pair.senderEnd();
  // No send time-out: the worker leaves its send only when the test makes room.
  o.reportSendTimeoutMs = 0;
  o.lookupLocalAddress = false;
  o.checkOwner = false;  // built frames: no socket of theirs is left to ask about
  o.rtmp = StandInRtmp();
  o.mms.probeProgram = "/nonexistent/Coldharp";
  auto parser = std::make_unique<TParseNetPackage>(o);
  in_addr net{}, mask{};
  inet_pton(AF_INET, "127.0.0.0", &net);
  inet_pton(AF_INET, "255.0.0.0", &mask);
  parser->ownAddresses().SetForTesting({{net.s_addr, mask.s_addr}});
  parser->StartWorker();
  Enqueue(*parser, 80, "GET /clip.flv HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n");
  Enqueue(*parser, 1935, "DESCRIBE rtsp://127.0.0.2/a.rm RTSP/1.0\r\nUser-Agent: RealMedia Player\r\n\r\n");
  ASSERT_TRUE(server.Take(5s)) << "the HTTP check never connected";
  // From here the worker's only way on is the report send on the full
  // channel, which has no time-out.
  ASSERT_TRUE(WorkerReached1935(10s)) << "the worker never reached the RTSP request";
  ASSERT_NE(gStandInCallback, nullptr);
  const RtmpSniffCallback sniffed = gStandInCallback;

  EXPECT_FALSE(parser->Shutdown()) << "the worker is still sending";
  parser.reset();
  // Room in the channel lets the worker's send end; its check is then
  // cancelled and the check's connection closed.
  const auto got = pair.Read(filler.sent() + 1, 3s);
  EXPECT_TRUE(server.ClosedByClient(5s)) << "the HTTP check ended";
  for (const auto& report : got) EXPECT_NE(FieldView(report.szUrl), "/clip.flv");
  RtmpStreamParams p{"live", "", "", "rtmp://127.0.0.3/live", "", "late", nullptr, 0, 0, 0};
  sniffed(&p);  // a stream found after the parser went
  EXPECT_TRUE(pair.Read(1, 300ms).empty());
  EXPECT_TRUE(ThreadsBackTo(threads, 30s)) << "the left worker's threads never ended";
}
