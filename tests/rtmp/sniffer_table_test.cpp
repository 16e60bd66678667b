/*
 * Feeds made-up RTMP client traffic to the flow table and the sniffer and checks which streams
 * they report. The helpers build a client's packets: random handshake bytes, a connect, a
 * createStream and the plays. Passes hands packets to a FlowTable, runs parse passes over the
 * buffered bytes and gathers the reports, under a clock that moves only when a test moves it.
 * Several tests run twice, with a pass after each packet and with one pass at the end, because the
 * reports must not depend on how the bytes were cut up. The last test goes through Sniffer itself,
 * where the report arrives by callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "common/OwnTraffic.h"
#include "rtmp/Sniffer.h"
#include "tests/rtmp/Wire.h"

using namespace tidepull;
using wire::Bytes;
using wire::Hex;
using wire::operator+;

namespace {

Bytes Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// extra follows the command object as it stands, in the place of a connect's further arguments.
// agent is where a test puts OwnConnectMarker.
Bytes ConnectMessage(const std::string& app, const std::string& agent, const Bytes& extra = {}) {
  const Bytes body = wire::Str("connect") + wire::Num(1) +
                     wire::Obj({{"app", wire::Str(app)},
                                {"flashVer", wire::Str("LNX 10,0,32,18")},
                                {"swfUrl", wire::Str("http://example.invalid/player.swf")},
                                {"tcUrl", wire::Str("rtmp://127.0.0.1:1935/" + app)},
                                {"pageUrl", wire::Str("http://example.invalid/page.html")},
                                {"__useragent", wire::Str(agent)}}) +
                     extra;
  return wire::Chunks(3, 20, 0, 0, body);
}

Bytes PlayMessage(const std::string& path, double txn = 4.0) {
  return wire::Chunks(8, 20, 1, 0,
                      wire::Str("play") + wire::Num(txn) + wire::Null() + wire::Str(path) + wire::Num(-2000));
}

// A client's bytes: handshake, connect, createStream, then the plays.
std::vector<Bytes> Client(const Bytes& connect, const std::vector<Bytes>& plays) {
  // The sizes are those of the RTMP handshake: 1 + 1536 bytes for C0 and C1, then 1536 for C2. The
  // version byte is random too, so finding the connect cannot hang on it.
  std::vector<Bytes> packets = {Random(1537, 1), Random(1536, 2), connect,
                                wire::Chunks(3, 20, 0, 0, wire::Str("createStream") + wire::Num(2) + wire::Null())};
  for (const Bytes& p : plays) packets.push_back(p);
  return packets;
}

struct Passes {
  FlowTable table;
  std::vector<SniffedStream> reports;
  std::uint64_t now = 1000;
  // With pass false the bytes stay unread in the flow's buffer until a later Pass, which then
  // meets several messages at once.
  void Feed(const Bytes& b, int sport = 3000, int dport = 1935, bool pass = true) {
    EXPECT_EQ(table.Feed(0, b.data(), static_cast<std::int32_t>(b.size()), sport, dport, now), 0);
    if (pass) Pass();
  }
  void Pass() {
    auto r = table.ParsePass(now);
    reports.insert(reports.end(), r.begin(), r.end());
  }
};

TEST(SnifferFeed, FlowsByPort) {
  FlowTable t;
  const Bytes b = Random(100, 3);
  EXPECT_EQ(t.Feed(0, b.data(), 100, 3000, 8080, 0), 0);
  EXPECT_EQ(t.ActiveCount(), 0u);
  t.Feed(0, b.data(), 100, 3000, 1935, 0);
  t.Feed(0, b.data(), 100, 3000, 1935, 0);
  EXPECT_EQ(t.ActiveCount(), 1u);
  t.Feed(0, b.data(), 100, 3001, 1935, 0);
  EXPECT_EQ(t.ActiveCount(), 2u);
  t.Feed(0, b.data(), 100, 3002, 80, 0);
  t.Feed(0, b.data(), 100, 3003, 0x10000 + 443, 0);  // low 16 bits count
  EXPECT_EQ(t.ActiveCount(), 4u);
  // With a nonzero first argument and port 0, that number is the flow's key and the client port
  // does not matter: both packets land in flow 77, 200 bytes together.
  t.Feed(77, b.data(), 100, 5000, 0, 0);
  t.Feed(77, b.data(), 100, 5001, 0, 0);
  EXPECT_EQ(t.ActiveCount(), 5u);
  EXPECT_EQ(t.FindActive(77)->wpos, 200u);
  EXPECT_EQ(t.FindActive(3000)->wpos, 200u);
  const Bytes big = Random(5000, 4);
  // No pass has read anything, so of these 5000 bytes the flow holds no more than kBufferSize,
  // counted as wpos - rpos.
  t.Feed(0, big.data(), 5000, 4000, 1935, 0);
  const auto* f = t.FindActive(4000);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->wpos - f->rpos, FlowTable::kBufferSize);
  EXPECT_EQ(t.Feed(0, nullptr, 0, 4001, 1935, 0), 0);  // an empty payload only notes the flow
  EXPECT_EQ(t.ActiveCount(), 7u);
}

TEST(SnifferFeed, NotInitialised) {
  Sniffer s;
  const Bytes b = Random(10, 1);
  EXPECT_EQ(s.Feed(0, b.data(), 10, 3000, 1935), 10);
}

TEST(SnifferReports, ConnectThenPlays) {
  for (bool passEveryPacket : {true, false}) {
    Passes run;
    for (const Bytes& p : Client(ConnectMessage("live", "LNX 10,0,32,18", wire::Str("token123") + wire::Num(7)),
                                 {PlayMessage("clip1", 3.0), PlayMessage("clip1", 4.0), PlayMessage("clip2", 0.0)}))
      run.Feed(p, 3000, 1935, passEveryPacket);
    run.Pass();
    // Three plays give two reports: the second clip1 has another transaction number but the same
    // path, and is not reported again.
    ASSERT_EQ(run.reports.size(), 2u) << passEveryPacket;
    const SniffedStream& s = run.reports[0];
    EXPECT_EQ(s.app, "live");
    EXPECT_EQ(s.playPath, "clip1");
    EXPECT_EQ(s.flashVer, "LNX 10,0,32,18");
    EXPECT_EQ(s.tcUrl, "rtmp://127.0.0.1:1935/live");
    EXPECT_EQ(s.swfUrl, "http://example.invalid/player.swf");
    EXPECT_EQ(s.pageUrl, "http://example.invalid/page.html");
    EXPECT_EQ(s.extra, wire::Str("token123") + wire::Num(7));
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(run.reports[1].playPath, "clip2");
  }
}

// Each byte gets a feed and a pass of its own, so nearly every pass sees an unfinished message. It
// must wait for the rest rather than skip it, and must not report the finished play twice.
TEST(SnifferReports, ByteByByte) {
  Passes run;
  for (const Bytes& p : Client(ConnectMessage("vod", "x"), {PlayMessage("clip")}))
    for (std::uint8_t b : p) run.Feed(Bytes{b});
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(run.reports[0].playPath, "clip");
}

TEST(SnifferReports, NothingWithoutAConnectOrFromOurOwnClient) {
  {
    Passes run;
    for (const Bytes& p : {Random(1537, 1), PlayMessage("clip")}) run.Feed(p);
    EXPECT_TRUE(run.reports.empty());
  }
  for (bool passEveryPacket : {true, false}) {
    Passes run;
    for (const Bytes& p : Client(ConnectMessage("vod", OwnConnectMarker), {PlayMessage("clip"), PlayMessage("other")}))
      run.Feed(p, 3000, 1935, passEveryPacket);
    run.Pass();
    EXPECT_TRUE(run.reports.empty());
  }
}

TEST(SnifferReports, ExtraBytesEndOnAValue) {
  // Each string takes 100 bytes, a type byte, two length bytes and 97 characters, so the loop adds
  // 20 of them. With 32 bytes before them the message has 2032 bytes, within the limit. The 1000
  // bytes expected below are ten whole strings.
  Bytes extra;
  while (extra.size() < 2000) extra = extra + wire::Str(std::string(97, 'e'));
  // A small command object, so the message stays within the sniffer's 2048 bytes.
  const Bytes connect =
      wire::Chunks(3, 20, 0, 0, wire::Str("connect") + wire::Num(1) + wire::Obj({{"app", wire::Str("v")}}) + extra);
  Passes run;
  for (const Bytes& p : Client(connect, {PlayMessage("clip")})) run.Feed(p);
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(run.reports[0].extra.size(), 1000u);
}

TEST(SnifferReports, UnparseableInputDoesNotBlockTheFlow) {
  // A connect pattern behind a two-byte basic header, and one whose message
  // is too long: both are passed over, the real connect and play are found.
  Bytes bogus1 = ConnectMessage("bad", "x");
  // The old one-byte header becomes the second byte of the new one, so 00 00 stands for chunk
  // stream 64 and the rest of the message moves up by one.
  bogus1.insert(bogus1.begin(), 0x00);
  bogus1[1] = 0x00;  // basic header 00 xx: chunk stream 64 + xx
  Bytes bogus2 = ConnectMessage("bad2", "x");
  // Byte 0 is the basic header and bytes 1 to 3 the timestamp, so byte 4 is the top of the
  // three-byte length, now at least 0x7F0000.
  bogus2[4] = 0x7F;  // length far above the sniffer's message limit
  for (bool passEveryPacket : {true, false}) {
    Passes run;
    for (const Bytes& p : {Random(1537, 1), bogus1, bogus2, ConnectMessage("good", "x"), PlayMessage("clip")})
      run.Feed(p, 3000, 1935, passEveryPacket);
    run.Pass();
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_EQ(run.reports[0].app, "good");
  }
}

TEST(SnifferFlows, YoungFlowsAreRecycledAndKeptFlowsExpire) {
  Passes run;
  run.Feed(Random(5000, 1), 3000, 443);
  EXPECT_EQ(run.table.ActiveCount(), 1u);  // young: waits for a connect
  run.Feed(Random(4000, 2), 3000, 443);
  EXPECT_EQ(run.table.ActiveCount(), 0u);  // more than 8 KiB without one
  run.Feed(Random(100, 3), 3001, 443);
  // The flow was last fed at the old time, so its idle time is exactly the limit, which already
  // counts as expired.
  run.now += FlowTable::kYoungIdleMs;
  run.Pass();
  EXPECT_EQ(run.table.ActiveCount(), 0u);  // idle
  // A recycled flow starts empty.
  run.Feed(Random(10, 4), 3002, 443, false);
  EXPECT_EQ(run.table.FindActive(3002)->wpos, 10u);

  Passes kept;
  for (const Bytes& p : Client(ConnectMessage("vod", "x"), {})) kept.Feed(p, 4000);
  EXPECT_EQ(kept.table.ActiveCount(), 1u);
  kept.now += FlowTable::kKeptIdleMs - 1;
  kept.Pass();
  EXPECT_EQ(kept.table.ActiveCount(), 1u);
  // The pass one millisecond earlier did not renew the flow: idle time runs from the last packet,
  // not from the last pass.
  kept.now += 1;
  kept.Pass();
  EXPECT_EQ(kept.table.ActiveCount(), 0u);
  EXPECT_EQ(kept.table.PoolCount(), FlowTable::kPoolSize);
}

TEST(SnifferFlows, MoreFlowsThanThePool) {
  FlowTable t;
  const Bytes b = Random(50, 1);
  for (int port = 10000; port < 10000 + 300; ++port) ASSERT_EQ(t.Feed(0, b.data(), 50, port, 1935, 0), 0);
  EXPECT_EQ(t.ActiveCount(), 300u);
}

TEST(SnifferFlows, KeyedByBothAddressesAndBothPorts) {
  FlowTable t;
  const Bytes b = Random(100, 5);
  const std::uint32_t a = 0x0100007F, c = 0x0200007F, s1 = 0x0A00000A, s2 = 0x0B00000A;  // network order
  struct Packet {
    std::uint32_t src, dst;
    int sport, dport;
  } packets[] = {
      {a, s1, 3000, 1935}, {a, s1, 3000, 1935},  // one connection
      {c, s1, 3000, 1935},                       // another host, the same port
      {a, s2, 3000, 1935},                       // another server
      {a, s1, 3000, 443},                        // another server port
      {a, s1, 3001, 1935},                       // another client port
  };
  for (const auto& p : packets) ASSERT_EQ(t.FeedFlow(p.src, p.dst, b.data(), 100, p.sport, p.dport, 0), 0);
  EXPECT_EQ(t.ActiveCount(), 5u);
  FlowKey k;
  ASSERT_TRUE(FlowTable::KeyFor(a, s1, 0, 3000, 1935, k));
  ASSERT_NE(t.FindActive(k), nullptr);
  EXPECT_EQ(t.FindActive(k)->wpos, 200u);
  ASSERT_TRUE(FlowTable::KeyFor(c, s1, 0, 3000, 1935, k));
  EXPECT_EQ(t.FindActive(k)->wpos, 100u);

  // Two hosts' connections from the same port each report their own stream.
  Passes run;
  const auto connectA = ConnectMessage("appA", "x"), connectC = ConnectMessage("appC", "x");
  const auto clientA = Client(connectA, {PlayMessage("clipA")}), clientC = Client(connectC, {PlayMessage("clipC")});
  // Both clients have five packets, so one index serves both. Their packets alternate, and a key
  // without the host would mix the two connections in one buffer.
  for (std::size_t i = 0; i < clientA.size(); ++i) {
    run.table.FeedFlow(a, s1, clientA[i].data(), static_cast<std::int32_t>(clientA[i].size()), 3000, 1935, run.now);
    run.table.FeedFlow(c, s1, clientC[i].data(), static_cast<std::int32_t>(clientC[i].size()), 3000, 1935, run.now);
    run.Pass();
  }
  ASSERT_EQ(run.reports.size(), 2u);
  std::set<std::string> got = {run.reports[0].app + "/" + run.reports[0].playPath,
                               run.reports[1].app + "/" + run.reports[1].playPath};
  EXPECT_EQ(got, (std::set<std::string>{"appA/clipA", "appC/clipC"}));
}

TEST(SnifferFlows, BoundedAndGivenBackAfterAFlood) {
  Passes run;
  // A connection that saw a connect is not pushed out by a flood of others.
  const auto client = Client(ConnectMessage("live", "x"), {});
  for (const Bytes& p : client) run.Feed(p, 2000);
  const Bytes small = Random(40, 6);
  // The clock stands still, so no flow grows idle during the flood. Once kMaxFlows is reached a
  // new flow can only enter in place of another, and feeding must still give 0.
  for (int port = 1; port <= 65535; ++port) {
    ASSERT_EQ(run.table.FeedFlow(0x0100007F, 0x0200007F, small.data(), 40, port, 1935, run.now), 0);
    if (port % 512 == 0) run.Pass();
    ASSERT_LE(run.table.ActiveCount(), FlowTable::kMaxFlows);
  }
  EXPECT_EQ(run.table.ActiveCount(), FlowTable::kMaxFlows);
  ASSERT_NE(run.table.FindActive(2000u), nullptr) << "the kept flow stayed";
  run.Feed(PlayMessage("clip9"), 2000);
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(run.reports[0].playPath, "clip9");
  // Once idle, the flood's flows go; only the pool's worth is kept for reuse.
  run.now += FlowTable::kYoungIdleMs;
  run.Pass();
  EXPECT_EQ(run.table.ActiveCount(), 1u);
  EXPECT_EQ(run.table.PoolCount(), FlowTable::kPoolSize);
  // All but the kept flow expired, kMaxFlows - 1 of them; the pool took kPoolSize and the rest
  // were freed.
  EXPECT_EQ(run.table.TakeFreedCount(), FlowTable::kMaxFlows - 1 - FlowTable::kPoolSize)
      << "the expired flows beyond the pool are freed";
}

// The callback runs with no lock held: feeding the sniffer from inside it works.
std::atomic<int> g_calls{0};
Sniffer* g_sniffer = nullptr;
std::string g_path;
void FeedingCallback(const RtmpStreamParams* p) {
  // Written before the counter goes up: the test reads g_path after it has seen g_calls change,
  // and this order is what lets it read a plain string without a lock.
  g_path = p->pStreamName;
  const Bytes b = Random(10, 9);
  g_sniffer->Feed(0, b.data(), 10, 9999, 1935);
  ++g_calls;
}

TEST(SnifferThread, ReportsThroughTheCallback) {
  Sniffer s;
  g_sniffer = &s;
  ASSERT_EQ(s.Init(FeedingCallback), 0);
  // A second Init gives 0 as well, and the single call counted below shows that it does not double
  // the reports.
  EXPECT_EQ(s.Init(FeedingCallback), 0);
  for (const Bytes& p : Client(ConnectMessage("vod", "x"), {PlayMessage("clip")}))
    ASSERT_EQ(s.Feed(0, p.data(), static_cast<std::int32_t>(p.size()), 3000, 1935), 0);
  // The callback need not have run when Feed returns, so the test waits, for about two seconds,
  // and leaves early once the counter moves.
  for (int i = 0; i < 200 && g_calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g_calls.load(), 1);
  EXPECT_EQ(g_path, "clip");
  s.Uninit();
  const Bytes b = Random(10, 1);
  EXPECT_EQ(s.Feed(0, b.data(), 10, 3000, 1935), 10);
}

}  // namespace
