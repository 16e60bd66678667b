// Traffic recorded with tcpdump (fixtures/record.sh) replayed through the
// parser with the real RTMP sniffer.
#include "rtmp/Tidepull.h"
#include "sniffer/ParseNetPackage.h"
#include "tests/sniffer/NetHarness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ravelock;
using namespace std::chrono_literals;

namespace {

// QW_SOURCE_DIR must be set: a null pointer cannot become a std::string.
std::string Fixture(const char* name) {
  return std::string(std::getenv("QW_SOURCE_DIR")) + "/tests/sniffer/fixtures/" + name;
}

// Returns the reports read within 5 s, waiting for `want` of them. The pipe is declared outside
// the parser's scope, so its sending end outlives the parser that writes to it.
std::vector<TSnifferReport> ReplayFile(const std::string& file, std::size_t want) {
  testnet::ReportPipe pipe;
  ParserOptions o;
  o.reportFd = pipe.senderEnd();
  o.lookupLocalAddress = false;
  o.checkOwner = false;  // recorded frames: no socket of theirs is left to ask about
  // Shorter than the 5 s for which reports are awaited, so a check that gets no answer still ends
  // in time.
  o.http.connectTimeoutMs = 2000;
  o.http.totalTimeoutMs = 2000;
  o.rtmp.init = [](RtmpSniffCallback cb) { return pzInitRTMPSniffer(cb); };
  o.rtmp.feed = [](std::uint32_t src, std::uint32_t dst, const std::uint8_t* p, int len, int sp, int dp) {
    return pzFeedRTMPSniffer(src, dst, p, len, sp, dp);
  };
  o.rtmp.uninit = [] { return pzUninitRTMPSniffer(); };
  std::vector<TSnifferReport> out;
  {
    TParseNetPackage parser(o);
    std::uint32_t net, mask;
    inet_pton(AF_INET, "127.0.0.0", &net);
    inet_pton(AF_INET, "255.0.0.0", &mask);
    // A fixed loopback network makes the result independent of the devices of the machine running
    // the test.
    parser.ownAddresses().SetForTesting({{net, mask}});
    parser.StartWorker();
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(file.c_str(), err);
    EXPECT_NE(p, nullptr) << err;
    // ASSERT_NE cannot be used in a function that returns a value, hence the check by hand.
    if (!p) return out;
    // Both pointers refer to libpcap's storage, which is valid only until the next read. The loop
    // ends at the end of the file or on a read error, since neither returns 1.
    pcap_pkthdr* h;
    const u_char* b;
    while (pcap_next_ex(p, &h, &b) == 1) parser.EnqueuePacket(CapturePacketHeader{0, 0, h->caplen, h->len}, b);
    pcap_close(p);
    EXPECT_TRUE(parser.WaitIdle(5s));
    out = pipe.Read(want, 5s);
  }
  return out;
}

}  // namespace

TEST(Fixtures, CurlDownloadOfAnFlv) {
  const auto got = ReplayFile(Fixture("http_flv.pcap"), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(FieldView(got[0].szProtocol), "HTTP");
  EXPECT_EQ(FieldView(got[0].szHost), "127.0.0.2:8080");
  EXPECT_EQ(FieldView(got[0].szUrl), "/video.flv?begin=0");
  EXPECT_EQ(FieldView(got[0].szReferer), "http://page.example/watch");
  // Tag 1 makes the check accept the URL whatever the answer, so the report does not depend on the
  // recorded server still running.
  EXPECT_EQ(got[0].tag, 1);
}

TEST(Fixtures, RtmpdumpConnectSplitOverTwoSegmentsReachesTheSniffer) {
  const auto got = ReplayFile(Fixture("rtmp_play.pcap"), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(FieldView(got[0].szProtocol), "RTMP");
  EXPECT_EQ(FieldView(got[0].rtmp.pApp), "live");
  EXPECT_EQ(FieldView(got[0].rtmp.ptcURL), "rtmp://127.0.0.3:1935/live");
  // The application and tcUrl come from the connect command, the stream name from the later play
  // command, so the sniffer must keep state between them.
  EXPECT_EQ(FieldView(got[0].rtmp.pStreamName), "clip1");
}
