// The RTMP engine end to end: nginx with its RTMP module serves a clip that
// ffmpeg makes here; Tidepull downloads it; statuses and the thumbnail reach
// the user-interface thread through the engine manager.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/Guid.h"
#include "core/DownloaderManager.h"
#include "platform/Paths.h"
#include "tests/core/HttpPeers.h"
#include "tests/core/QtTestApp.h"

using namespace coretest;

namespace {

std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// "video=N audio=M" packet counts as ffprobe reads them.
std::string PacketCounts(const std::string& file) {
  return Output("ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0 '" + file +
                "'");
}

class RtmpServer {
 public:
  explicit RtmpServer(const TempDir& dir) : dir_(dir) {}
  bool Start() {
    std::filesystem::create_directories(dir_ / "vod");
    return StartNginx(
        dir_, "rtmp.conf",
        [&](int port) {
          return "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n" + NginxHead(dir_, "rtmp.conf") +
                 // Its access log stays in the test's folder too.
                 "rtmp { access_log " + dir_ / "rtmp.access.log" +
                 "; server { listen 127.0.0.1:" + std::to_string(port) +
                 "; out_queue 16384; out_cork 8192; application vod { play " + dir_ / "vod" +
                 "; } application live { live on; } } }\n";
        },
        child_, port_);
  }
  int Port() const { return port_; }

 private:
  const TempDir& dir_;
  Child child_;
  int port_ = 0;
};

}  // namespace

TEST(RtmpEngineEndToEnd, VideoOnDemandDownloadsWithStatusesAndThumbnail) {
  TempDir dir;
  RtmpServer server(dir);
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine -t 6 "
                         "-c:v libx264 -preset ultrafast -b:v 1M -c:a aac -f flv '" +
                         dir / "vod/clip.flv" + "'")
                            .c_str()),
            0);
  App();
  platform::SetAppFolderForTesting(dir.path());
  std::filesystem::create_directories(dir / "Thumbnail");
  {
    TDownLoaderManager mgr(dir / "Downloads/", dir / "Thumbnail/");
    std::vector<TDownloadStatus> seen;
    mgr.OnStatus = [&](const TDownloadStatus& st) { seen.push_back(st); };
    auto report = MakeZeroed<TSnifferReport>();
    SetField(report.szProtocol, "rtmp");
    SetField(report.szFileExt, ".flv");
    SetField(report.rtmp.pApp, "vod");
    SetField(report.rtmp.ptcURL, "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/vod");
    SetField(report.rtmp.pStreamName, "clip.flv");
    report.rtmp.nDstPort = 1935;
    const std::string id = GuidToString(NewGuid());
    const std::string out = dir / "Downloads/clip.flv";
    ASSERT_TRUE(mgr.Start(id, out, false, report));
    auto has = [&](int code) {
      return std::any_of(seen.begin(), seen.end(), [&](const TDownloadStatus& s) { return s.code == code; });
    };
    ASSERT_TRUE(PumpUntil([&] { return has(dscFinished) || has(dscFailed); }, 60000));
    EXPECT_FALSE(has(dscFailed));
    EXPECT_TRUE(has(dscFinished));
    for (const auto& s : seen) EXPECT_EQ(std::string(FieldView(s.id)), id);
    EXPECT_TRUE(PumpUntil([&] { return has(dscThumbnail); }, 10000)) << "made off the user-interface thread";
    EXPECT_TRUE(Exists(dir / ("Thumbnail/" + id + ".jpg")));
    EXPECT_EQ(ReadFile(out).substr(0, 3), "FLV");
    EXPECT_EQ(PacketCounts(out), PacketCounts(dir / "vod/clip.flv"));
    EXPECT_TRUE(mgr.Stop(id));
    EXPECT_EQ(mgr.FindEngine(id), -1);
  }
  platform::SetAppFolderForTesting("");
}

TEST(RtmpEngineEndToEnd, LiveStreamIsMarkedLiveAndStops) {
  TempDir dir;
  RtmpServer server(dir);
  ASSERT_TRUE(server.Start());
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/live/s";
  Child publisher;
  // No length: the stream carries no duration, which is what makes it live.
  ASSERT_TRUE(publisher.Start({"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
                               "-c:v", "libx264", "-preset", "ultrafast", "-f", "flv", url}));
  App();
  platform::SetAppFolderForTesting(dir.path());
  {
    TDownLoaderManager mgr(dir / "Downloads/", dir / "Thumbnail/");
    std::vector<TDownloadStatus> seen;
    mgr.OnStatus = [&](const TDownloadStatus& st) { seen.push_back(st); };
    auto report = MakeZeroed<TSnifferReport>();
    SetField(report.szProtocol, "RTMP");
    SetField(report.rtmp.pApp, "live");
    SetField(report.rtmp.ptcURL, "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/live");
    SetField(report.rtmp.pStreamName, "s");
    const std::string id = GuidToString(NewGuid());
    // The publisher needs a moment before the stream can be played.
    bool live = false;
    for (int attempt = 0; attempt < 5 && !live; ++attempt) {
      seen.clear();
      ASSERT_TRUE(mgr.Start(id, dir / "Downloads/live.flv", false, report));
      live = PumpUntil(
          [&] {
            return std::any_of(seen.begin(), seen.end(),
                               [](const TDownloadStatus& s) { return s.code == dscDownloading && s.live == 1; });
          },
          8000);
      EXPECT_TRUE(mgr.Stop(id));
    }
    EXPECT_TRUE(live);
    EXPECT_EQ(mgr.FindEngine(id), -1);
    EXPECT_EQ(ReadFile(dir / "Downloads/live.flv").substr(0, 3), "FLV");
  }
  platform::SetAppFolderForTesting("");
}
