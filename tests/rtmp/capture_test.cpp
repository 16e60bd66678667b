// The sniffer against captures of rtmpdump and ffmpeg playing from nginx
// (made by data/make_captures.sh), fed packet by packet.
#include <gtest/gtest.h>

#include <fstream>

#include "rtmp/Sniffer.h"
#include "tests/rtmp/Pcap.h"
#include "tests/rtmp/Wire.h"

using namespace tidepull;
using wire::Bytes;
using wire::operator+;

namespace {

std::string Data(const std::string& name) { return std::string(QW_SOURCE_DIR) + "/tests/rtmp/data/" + name; }

int CapturedPort() {
  std::ifstream in(Data("captures.txt"));
  std::string a, b, c;
  int port = 0;
  in >> a >> b >> c >> port;
  return port;
}

std::vector<SniffedStream> Sniff(const std::string& capture, bool passEveryPacket) {
  const int port = CapturedPort();
  FlowTable table;
  std::vector<SniffedStream> reports;
  const auto segments = pcap::ReadTcp(Data(capture));
  EXPECT_GT(segments.size(), 5u);
  for (const auto& s : segments) {
    // The capture's server port stands for 1935.
    const int dport = s.dport == port ? 1935 : s.dport;
    table.Feed(0, s.payload.data(), static_cast<std::int32_t>(s.payload.size()), s.sport, dport, 1000);
    if (passEveryPacket) {
      auto r = table.ParsePass(1000);
      reports.insert(reports.end(), r.begin(), r.end());
    }
  }
  auto r = table.ParsePass(1000);
  reports.insert(reports.end(), r.begin(), r.end());
  return reports;
}

TEST(SnifferCaptures, Rtmpdump) {
  const std::string tc = "rtmp://127.0.0.1:" + std::to_string(CapturedPort()) + "/vod";
  for (bool every : {true, false}) {
    const auto reports = Sniff("rtmpdump.pcap", every);
    ASSERT_EQ(reports.size(), 1u) << every;
    const SniffedStream& s = reports[0];
    EXPECT_EQ(s.app, "vod");
    EXPECT_EQ(s.tcUrl, tc);
    EXPECT_EQ(s.swfUrl, "http://example.invalid/player.swf");
    EXPECT_EQ(s.pageUrl, "http://example.invalid/page.html");
    EXPECT_EQ(s.flashVer, "LNX 10,0,32,18");
    EXPECT_EQ(s.playPath, "clip");
    EXPECT_EQ(s.extra, wire::Str("token123") + wire::Num(7));
    EXPECT_EQ(s.port, 0);
  }
}

TEST(SnifferCaptures, Ffmpeg) {
  const std::string tc = "rtmp://127.0.0.1:" + std::to_string(CapturedPort()) + "/vod";
  for (bool every : {true, false}) {
    const auto reports = Sniff("ffmpeg.pcap", every);
    ASSERT_EQ(reports.size(), 1u) << every;
    EXPECT_EQ(reports[0].app, "vod");
    EXPECT_EQ(reports[0].tcUrl, tc);
    EXPECT_EQ(reports[0].playPath, "clip");
  }
}

}  // namespace
