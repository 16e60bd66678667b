// Traffic recorded with tcpdump (fixtures/record.sh) replayed through the
// parser with the real RTMP sniffer.
#include "rtmp/Tidepull.h"
#include "sniffer/ParseNetPackage.h"
#include "tests/sniffer/NetHarness.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ravelock;
using namespace std::chrono_literals;

namespace {

std::string Fixture(const char* name) {
  return std::string(std::getenv("QW_SOURCE_DIR")) + "/tests/sniffer/fixtures/" + name;
}

std::vector<TSnifferReport> ReplayFile(const std::string& file, std::size_t want) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
  ParserOptions o;
  o.reportFd = sv[1];
  o.lookupLocalAddress = false;
  o.http.connectTimeoutMs = 2000;
  o.http.totalTimeoutMs = 2000;
  o.rtmp.init = [](RtmpSniffCallback cb) { return pzInitRTMPSniffer(cb); };
  o.rtmp.feed = [](int key, const std::uint8_t* p, int len, int sp, int dp) {
    return pzStartRTMPSniffer(key, p, len, sp, dp);
  };
  o.rtmp.uninit = [] { return pzUninitRTMPSniffer(); };
  std::vector<TSnifferReport> out;
  {
    TParseNetPackage parser(o);
    std::uint32_t net, mask;
    inet_pton(AF_INET, "127.0.0.0", &net);
    inet_pton(AF_INET, "255.0.0.0", &mask);
    parser.ownAddresses().SetForTesting({{net, mask}});
    parser.StartWorker();
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(file.c_str(), err);
    EXPECT_NE(p, nullptr) << err;
    if (!p) return out;
    pcap_pkthdr* h;
    const u_char* b;
    while (pcap_next_ex(p, &h, &b) == 1)
      parser.EnqueuePacket(CapturePacketHeader{0, 0, h->caplen, h->len}, b);
    pcap_close(p);
    EXPECT_TRUE(parser.WaitIdle(5s));
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (out.size() < want && std::chrono::steady_clock::now() < end) {
      pollfd pfd{sv[0], POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      TSnifferReport r;
      if (recv(sv[0], &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r)) out.push_back(r);
    }
  }
  close(sv[0]);
  close(sv[1]);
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
  EXPECT_EQ(got[0].tag, 1);
}

TEST(Fixtures, RtmpdumpConnectSplitOverTwoSegmentsReachesTheSniffer) {
  const auto got = ReplayFile(Fixture("rtmp_play.pcap"), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(FieldView(got[0].szProtocol), "RTMP");
  EXPECT_EQ(FieldView(got[0].rtmp.pApp), "live");
  EXPECT_EQ(FieldView(got[0].rtmp.ptcURL), "rtmp://127.0.0.3:1935/live");
  EXPECT_EQ(FieldView(got[0].rtmp.pStreamName), "clip1");
}
