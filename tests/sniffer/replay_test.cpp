// Captured traffic replayed from capture files through the parser: decoding,
// the RTMP feed, recognition, checks and reports, without root.
#include "sniffer/ParseNetPackage.h"
#include "tests/sniffer/Frames.h"
#include "tests/sniffer/NetHarness.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace ravelock;
using namespace std::chrono_literals;
using testnet::ReportPipe;

namespace {

// Holds one call of the feed hook. The payload is a copy, so it does not depend on the parser's
// buffer after the call.
struct Feed {
  int sport, dport;
  std::string payload;
};
// Guards gFeeds, which the feed hook fills and the tests read. Both are globals because the hooks
// capture nothing and have no other place to put their record.
std::mutex gFeedMu;
std::vector<Feed> gFeeds;
RtmpSniffCallback gSniffCb = nullptr;

// Stands in for the RTMP sniffer: it records what it is fed and does no decoding. The callback
// given to init is kept but not called, so the reports read in the replay tests come from request
// recognition alone.
RtmpSnifferApi RecordingRtmp() {
  RtmpSnifferApi api;
  api.init = [](RtmpSniffCallback cb) {
    gSniffCb = cb;
    return 0;
  };
  // The last two arguments are the source port and then the destination port. The two leading ones
  // are ignored.
  api.feed = [](std::uint32_t, std::uint32_t, const std::uint8_t* p, int len, int sp, int dp) {
    std::lock_guard l(gFeedMu);
    gFeeds.push_back({sp, dp, std::string(reinterpret_cast<const char*>(p), len)});
    return 0;
  };
  api.uninit = [] {
    gSniffCb = nullptr;
    return 0;
  };
  return api;
}

// Returns the address in network byte order, as inet_pton writes it. The text must be a valid
// dotted IPv4 address, since a is set only when parsing succeeds.
std::uint32_t Addr(const char* dotted) {
  std::uint32_t a;
  inet_pton(AF_INET, dotted, &a);
  return a;
}

std::string WritePcap(const testnet::TempDir& dir, const std::vector<std::vector<std::uint8_t>>& list) {
  const std::string file = dir.file("replay.pcap");
  // A dead handle captures nothing. It only supplies the link type and snapshot length for the
  // file header, and Ethernet has to match the frames written below.
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65536);
  pcap_dumper_t* d = pcap_dump_open(dead, file.c_str());
  for (const auto& f : list) {
    pcap_pkthdr h{};
    // Equal lengths mark the frame as captured whole. The time stamp stays zero.
    h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
    pcap_dump(reinterpret_cast<u_char*>(d), &h, f.data());
  }
  // Closing the dumper flushes the file, so this must come before anyone opens it for replay.
  pcap_dump_close(d);
  pcap_close(dead);
  return file;
}

// Returns void because ASSERT_NE needs that. If the file cannot be opened, only this function
// ends: the calling test goes on and fails later for lack of reports.
void Replay(const std::string& file, TParseNetPackage& parser) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(file.c_str(), err);
  ASSERT_NE(p, nullptr) << err;
  pcap_pkthdr* h;
  const u_char* b;
  // Any result other than 1, whether end of file or a read error, ends the loop. The bytes at b
  // belong to libpcap and last only until the next read, so the parser cannot keep the pointer.
  while (pcap_next_ex(p, &h, &b) == 1) {
    CapturePacketHeader hh{static_cast<std::uint32_t>(h->ts.tv_sec), static_cast<std::uint32_t>(h->ts.tv_usec),
                           h->caplen, h->len};
    parser.EnqueuePacket(hh, b);
  }
  pcap_close(p);
}

// Settings that cut the parser off from the machine it runs on. Address lookup is off, so a test
// that needs own addresses sets them itself. The probe program's path does not exist, and the
// short HTTP limits bound the wait for a server that does not answer.
ParserOptions ReplayOptions(int fd) {
  ParserOptions o;
  o.reportFd = fd;
  o.lookupLocalAddress = false;
  o.checkOwner = false;  // recorded frames: no socket of theirs is left to ask about
  o.rtmp = RecordingRtmp();
  o.http.connectTimeoutMs = 2000;
  o.http.totalTimeoutMs = 3000;
  o.mms.probeProgram = "/nonexistent/Coldharp";
  return o;
}

}  // namespace

// Six frames should give two reports and three feeds. The first request is both fed and reported,
// the RTSP one is only reported, and the UDP and empty TCP frames are only fed. The foreign and
// ARP frames leave no trace.
TEST(Replay, DecodeFeedRecogniseAndReport) {
  // The list outlives a single test, so frames fed by an earlier one must go before this parser
  // starts.
  gFeeds.clear();
  testnet::TempDir dir;
  const int closedPort = testnet::FreePort("127.0.0.1");
  const std::string host = "127.0.0.1:" + std::to_string(closedPort);
  auto tcp = [](std::string src, std::uint16_t dport, std::string payload) {
    frames::Spec s;
    s.src = std::move(src);
    s.dst = "127.0.0.1";
    s.dport = dport;
    s.payload = std::move(payload);
    return frames::Build(s);
  };
  // The payload is a complete media request, so only the EtherType can keep this frame from being
  // reported.
  frames::Spec arp;
  arp.etherType = 0x0806;
  arp.payload = "GET /arp.flv HTTP/1.1\r\n\r\n";
  frames::Spec udp;
  udp.proto = 17;
  udp.sport = 3000;
  udp.dport = 1935;
  udp.payload = "abc";
  const std::vector<std::vector<std::uint8_t>> list = {
      tcp("127.0.0.1", 80, "GET /video.flv?begin=77 HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: UA1\r\n\r\n"),
      tcp("10.1.2.3", 80, "GET /evil.flv HTTP/1.1\r\nHost: " + host + "\r\n\r\n"),  // not from this machine
      tcp("127.0.0.1", 554, "DESCRIBE rtsp://127.0.0.2/a.rm RTSP/1.0\r\nUser-Agent: RealMedia Player\r\n\r\n"),
      frames::Build(arp),
      frames::Build(udp),
      tcp("127.0.0.1", 1935, ""),
  };
  const std::string file = WritePcap(dir, list);

  // Declared before the parser and therefore destroyed after it, so the pipe exists for as long as
  // the parser holds its descriptor.
  ReportPipe pair;
  TParseNetPackage parser(ReplayOptions(pair.senderEnd()));
  parser.ownAddresses().SetForTesting({{Addr("127.0.0.0"), Addr("255.0.0.0")}});
  parser.StartWorker();
  Replay(file, parser);
  ASSERT_TRUE(parser.WaitIdle(2s));

  auto reports = pair.Read(2, 5s);
  ASSERT_EQ(reports.size(), 2u);
  // Keyed by protocol because the order of arrival is not fixed: the RTSP report goes out at once,
  // while the HTTP one first waits for a server check.
  std::map<std::string, TSnifferReport> byProto;
  for (auto& r : reports) byProto[std::string(FieldView(r.szProtocol))] = r;
  ASSERT_TRUE(byProto.count("RTSP"));
  ASSERT_TRUE(byProto.count("HTTP"));
  const auto& rtsp = byProto["RTSP"];
  EXPECT_EQ(FieldView(rtsp.szUrl), "127.0.0.2/a.rm");
  EXPECT_EQ(FieldView(rtsp.szFileExt), ".rm");
  EXPECT_EQ(FieldView(rtsp.szProcoHead), "rtsp://");
  const auto& http = byProto["HTTP"];
  EXPECT_EQ(http.tag, 1) << "a media extension is reported even when the server cannot be reached";
  // The recorded URL had begin=77, which was reset to 0 on the way to the report.
  EXPECT_EQ(FieldView(http.szUrl), "/video.flv?begin=0");
  EXPECT_EQ(FieldView(http.szHost), host);
  EXPECT_EQ(FieldView(http.szUserAgent), "UA1");
  EXPECT_TRUE(pair.Read(1, 500ms).empty()) << "nothing from the foreign or the ARP frame";

  std::lock_guard l(gFeedMu);
  // The RTMP sniffer keeps only ports 1935, 80, 443 and 0: the RTSP request
  // to 554 need not reach it.
  ASSERT_EQ(gFeeds.size(), 3u) << "every decoded packet to a port it keeps fed once, nothing else";
  EXPECT_EQ(gFeeds[0].dport, 80);
  EXPECT_EQ(gFeeds[0].payload.rfind("GET /video.flv", 0), 0u);
  EXPECT_EQ(gFeeds[1].sport, 3000);
  EXPECT_EQ(gFeeds[1].dport, 1935);
  EXPECT_EQ(gFeeds[1].payload, "abc");
  EXPECT_EQ(gFeeds[2].dport, 1935);
  EXPECT_EQ(gFeeds[2].payload, "") << "an empty payload is still fed";
}

// With a cap of 100000 bytes, 100 frames of 1000 bytes fill the queue exactly and the other 900
// are counted as drops. Since no worker takes frames out, the numbers are exact.
TEST(Replay, QueueIsBoundedInBytesAndOversizeFramesRefused) {
  ReportPipe pair;
  ParserOptions o = ReplayOptions(pair.senderEnd());
  o.queueCapBytes = 100000;
  TParseNetPackage parser(o);  // worker not started: the receiver "stalls"
  std::vector<std::uint8_t> frame(1000, 0);
  CapturePacketHeader h{0, 0, 1000, 1000};
  for (int i = 0; i < 1000; ++i) parser.EnqueuePacket(h, frame.data());
  EXPECT_LE(parser.queuedBytes(), 100000u);
  EXPECT_EQ(parser.drops(), 900u);
  // Larger than the lengths claimed below, so the headers never describe bytes beyond the buffer.
  // Neither the 65535-byte frame nor the empty one may change the queued byte count.
  std::vector<std::uint8_t> big(65536, 0);
  const auto before = parser.queuedBytes();
  parser.EnqueuePacket(CapturePacketHeader{0, 0, 65535, 65535}, big.data());
  parser.EnqueuePacket(CapturePacketHeader{0, 0, 0, 0}, big.data());
  EXPECT_EQ(parser.queuedBytes(), before);
}

// Loopback frames run to 64 KiB; most are bulk data nothing can use. Every
// one that the RTMP sniffer keeps or that may hold a request still arrives
// whole, and the queue bound counts each frame's full length.
TEST(Replay, LargeFramesKeptWholeWhereTheyMatter) {
  gFeeds.clear();
  const int closedPort = testnet::FreePort("127.0.0.1");
  const std::string host = "127.0.0.1:" + std::to_string(closedPort);
  // 60000 payload bytes with the given texts at the given offsets.
  auto big = [](std::uint16_t dport, std::vector<std::pair<std::size_t, std::string>> texts) {
    frames::Spec s;
    s.src = "127.0.0.1";
    s.dst = "127.0.0.2";
    s.dport = dport;
    s.payload.assign(60000, 'x');
    for (const auto& [at, text] : texts) s.payload.replace(at, text.size(), text);
    return frames::Build(s);
  };
  const std::string request = "GET /big.flv HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  const std::string late = "GET /late.flv HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  // The second and last frames show what the quick test does. A request at offset 2000 is found
  // because "RTSP" near the start lets its frame through, while the same request at offset 1000 is
  // missed because nothing before it does.
  const std::vector<std::vector<std::uint8_t>> list = {
      big(8080, {{0, request}}),
      big(8080, {{1, "RTSP"}, {2000, late}}),  // passes the quick test; the request comes late
      big(1935, {{0, "rtmp bytes"}}),          // ports the RTMP sniffer keeps
      big(0, {}),
      big(8080, {{1000, late}}),  // beyond the quick test's window and nothing in it
  };

  ReportPipe pair;
  TParseNetPackage parser(ReplayOptions(pair.senderEnd()));
  parser.ownAddresses().SetForTesting({{Addr("127.0.0.0"), Addr("255.0.0.0")}});
  parser.StartWorker();
  for (const auto& f : list) {
    const auto n = static_cast<std::uint32_t>(f.size());
    parser.EnqueuePacket(CapturePacketHeader{0, 0, n, n}, f.data());
  }
  ASSERT_TRUE(parser.WaitIdle(5s));
  // Frames that yield neither a feed nor a report count as handled too, so the total is all five.
  EXPECT_EQ(parser.handled(), list.size());

  auto reports = pair.Read(2, 5s);
  // The second and fifth frames carry the same URL, so this set could not show a report from the
  // fifth. The empty read that follows does.
  std::set<std::string> urls;
  for (const auto& r : reports) urls.insert(std::string(FieldView(r.szUrl)));
  EXPECT_EQ(urls, (std::set<std::string>{"/big.flv", "/late.flv"}));
  EXPECT_TRUE(pair.Read(1, 500ms).empty()) << "no request in the fifth frame's first bytes";

  std::lock_guard l(gFeedMu);
  // Indexing a port that was never fed gives 0, so a missing feed fails the comparison with 60000.
  std::map<int, std::size_t> fedLength;
  for (const auto& f : gFeeds) fedLength[f.dport] = f.payload.size();
  EXPECT_EQ(fedLength[1935], 60000u);
  EXPECT_EQ(fedLength[0], 60000u);
}

// A frame is 60000 payload bytes plus its headers, so three fit under 200000 and a fourth would
// pass it. Of ten frames, seven are therefore dropped.
TEST(Replay, QueueBoundCountsLargeFramesWhole) {
  ReportPipe pair;
  ParserOptions o = ReplayOptions(pair.senderEnd());
  o.queueCapBytes = 200000;
  TParseNetPackage parser(o);  // worker not started
  frames::Spec s;
  s.dport = 8080;
  s.payload.assign(60000, 'x');
  const auto f = frames::Build(s);
  const auto n = static_cast<std::uint32_t>(f.size());
  for (int i = 0; i < 10; ++i) parser.EnqueuePacket(CapturePacketHeader{0, 0, n, n}, f.data());
  EXPECT_EQ(parser.queuedBytes(), 3u * n);
  EXPECT_EQ(parser.drops(), 7u);
}

// The source port names the sending thread and the payload is that thread's counter. Order is
// checked per thread only, as the four may interleave freely. The total of 8000 also means that
// the queue's default bound must take the whole burst without a drop.
TEST(Replay, BurstFromFourThreadsDecodedOnceInOrder) {
  gFeeds.clear();
  ReportPipe pair;
  TParseNetPackage parser(ReplayOptions(pair.senderEnd()));
  parser.ownAddresses().SetForTesting({{Addr("127.0.0.0"), Addr("255.0.0.0")}});
  parser.StartWorker();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        frames::Spec s;
        s.proto = 17;
        s.sport = static_cast<std::uint16_t>(1000 + t);
        s.dport = 1935;
        s.payload = std::to_string(i);
        const auto f = frames::Build(s);
        parser.EnqueuePacket(
            CapturePacketHeader{0, 0, static_cast<std::uint32_t>(f.size()), static_cast<std::uint32_t>(f.size())},
            f.data());
      }
    });
  }
  // Joining comes first: while threads are still adding frames, the queue can run empty for a
  // moment and WaitIdle could return too early.
  for (auto& th : threads) th.join();
  ASSERT_TRUE(parser.WaitIdle(5s));
  std::lock_guard l(gFeedMu);
  ASSERT_EQ(gFeeds.size(), 8000u);
  std::map<int, int> next;
  for (const auto& f : gFeeds) {
    EXPECT_EQ(f.payload, std::to_string(next[f.sport])) << "thread " << f.sport;
    ++next[f.sport];
  }
}

// The tag carries the thread number and n the position within that thread, so a mixed, lost or
// reordered record shows up. begin=99 must arrive as begin=0, which shows that ReportUrl resets
// it.
TEST(ReportChannel, RecordsArriveWholeAndInOrderFromFourThreads) {
  ReportPipe pair;
  ReportChannel ch(pair.senderEnd());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto r = MakeZeroed<TSnifferReport>();
        r.tag = t;
        SetField(r.szUrl, "/v.flv?n=" + std::to_string(i) + "&begin=99");
        ch.ReportUrl(r);
      }
    });
  }
  // Reading starts while the threads are still sending. If they were joined first, a full pipe
  // could hold them up until their sends timed out and records were dropped.
  const auto got = pair.Read(200, 5s);
  // Must stay ahead of the ASSERT, which leaves the test on failure: destroying a std::thread that
  // is still joinable ends the program.
  for (auto& th : threads) th.join();
  ASSERT_EQ(got.size(), 200u);
  std::map<int, int> next;
  for (const auto& r : got) {
    EXPECT_EQ(FieldView(r.szUrl), "/v.flv?n=" + std::to_string(next[r.tag]) + "&begin=0");
    ++next[r.tag];
  }
}

// The second argument, 200, is the time out. Records go out quickly until the pipe is full; the
// next send then waits and is counted as dropped. The loop stops at that first drop, and 400 only
// bounds it should none occur.
TEST(ReportChannel, HungReceiverDropsAfterTheTimeOut) {
  ReportPipe pair;
  ReportChannel ch(pair.senderEnd(), 200);
  auto r = MakeZeroed<TSnifferReport>();
  SetField(r.szUrl, "/x.flv");
  // Nobody ever reads: a send that waited for the receiver would never return.
  for (int i = 0; i < 400 && ch.dropped() == 0; ++i) ch.ReportUrl(r);
  EXPECT_GE(ch.dropped(), 1u);
}

TEST(ReportChannel, RtmpRecordFields) {
  const std::uint8_t extra[3] = {1, 2, 3};
  std::vector<std::uint8_t> many(2000, 7);
  RtmpStreamParams p{
      "live", "LNX 9,0,124,2", "http://s/p.swf", "rtmp://127.0.0.3:1935/live", "http://page", "clip1", extra, 3, 0, 0};
  TSnifferReport r = MakeRtmpReport(p);
  EXPECT_EQ(FieldView(r.szProtocol), "RTMP");
  EXPECT_EQ(FieldView(r.szFileExt), ".flv");
  EXPECT_EQ(FieldView(r.szDestPort), "0");
  EXPECT_EQ(FieldView(r.szHost), "rtmp://127.0.0.3:1935/live");
  EXPECT_EQ(FieldView(r.szUrl), "clip1");
  EXPECT_EQ(FieldView(r.szProcoHead), "");
  EXPECT_EQ(FieldView(r.rtmp.pApp), "live");
  EXPECT_EQ(FieldView(r.rtmp.pStreamName), "clip1");
  EXPECT_EQ(r.rtmp.cbOptionInfo, 3);
  EXPECT_EQ(r.tag, 0);
  // The parameters hold only a pointer, so many must live until the report is made. Of the 2000
  // bytes offered, the record takes 1042 and gives that as its count.
  p.pOptionInfo = many.data();
  p.cbOptionInfo = 2000;
  r = MakeRtmpReport(p);
  EXPECT_EQ(r.rtmp.cbOptionInfo, 1042) << "the count never exceeds the copied bytes";
}
