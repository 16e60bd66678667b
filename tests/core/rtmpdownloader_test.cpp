// The RTMP engine end to end: nginx with its RTMP module serves a clip that
// ffmpeg makes here; Tidepull downloads it; statuses and the thumbnail reach
// the user-interface thread through the engine manager.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "common/Guid.h"
#include "core/DownloaderManager.h"
#include "outside/log/PZLog.h"
#include "platform/Paths.h"
#include "tests/core/HttpPeers.h"
#include "tests/core/QtTestApp.h"

using namespace coretest;

namespace {

// Runs the command through the shell and gathers its standard output in pieces of up to 255
// characters; if the pipe can't be opened, the result is empty.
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
  // ffprobe reads the whole file to count and prints one line per stream, such as "video,150" for
  // six seconds at 25 frames a second.
  return Output("ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0 '" + file +
                "'");
}

// Keeps a reference to the folder, so the TempDir must be declared before the server and outlive
// it. Port() is 0 until Start() has succeeded.
class RtmpServer {
 public:
  explicit RtmpServer(const TempDir& dir) : dir_(dir) {}
  bool Start() {
    std::filesystem::create_directories(dir_ / "vod");
    // The configuration is built inside the callback because the port is known only once
    // StartNginx passes it in.
    return StartNginx(
        dir_, "rtmp.conf",
        [&](int port) {
          // nginx accepts load_module only ahead of blocks such as events, so this line comes
          // before the common head. The vod application plays files from the folder; live relays
          // what a publisher sends.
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
  // The clip is made after Start() because that creates the vod folder. Both sources are endless;
  // -t 6 ends the output after six seconds.
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine -t 6 "
                         "-c:v libx264 -preset ultrafast -b:v 1M -c:a aac -f flv '" +
                         dir / "vod/clip.flv" + "'")
                            .c_str()),
            0);
  App();
  platform::SetAppFolderForTesting(dir.path());
  std::filesystem::create_directories(dir / "Thumbnail");
  {
    // The inner scope destroys the manager before the application folder is reset below.
    TDownLoaderManager mgr(dir / "Downloads/", dir / "Thumbnail/");
    std::vector<TDownloadStatus> seen;
    // Statuses arrive on this thread while PumpUntil runs, so the vector needs no lock.
    mgr.OnStatus = [&](const TDownloadStatus& st) { seen.push_back(st); };
    auto report = MakeZeroed<TSnifferReport>();
    // Lower case here and upper case in the tests below: both spellings must select the RTMP
    // engine.
    SetField(report.szProtocol, "rtmp");
    SetField(report.szFileExt, ".flv");
    SetField(report.rtmp.pApp, "vod");
    SetField(report.rtmp.ptcURL, "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/vod");
    SetField(report.rtmp.pStreamName, "clip.flv");
    // Stays 1935 whatever port the server got; the download has to follow the port in ptcURL.
    report.rtmp.nDstPort = 1935;
    const std::string id = GuidToString(NewGuid());
    const std::string out = dir / "Downloads/clip.flv";
    ASSERT_TRUE(mgr.Start(id, out, false, report));
    auto has = [&](int code) {
      return std::any_of(seen.begin(), seen.end(), [&](const TDownloadStatus& s) { return s.code == code; });
    };
    // Failure ends the wait too, so a broken download is reported at once and not after the full
    // minute.
    ASSERT_TRUE(PumpUntil([&] { return has(dscFinished) || has(dscFailed); }, 60000));
    EXPECT_FALSE(has(dscFailed));
    EXPECT_TRUE(has(dscFinished));
    for (const auto& s : seen) EXPECT_EQ(std::string(FieldView(s.id)), id);
    // The thumbnail has a status of its own that may come after dscFinished, hence a second wait.
    EXPECT_TRUE(PumpUntil([&] { return has(dscThumbnail); }, 10000)) << "made off the user-interface thread";
    EXPECT_TRUE(Exists(dir / ("Thumbnail/" + id + ".jpg")));
    EXPECT_EQ(ReadFile(out).substr(0, 3), "FLV");
    // Equal packet counts show that no audio or video was lost, without asking for files that
    // match byte for byte.
    EXPECT_EQ(PacketCounts(out), PacketCounts(dir / "vod/clip.flv"));
    // A finished download keeps its engine until Stop(), which must still succeed and remove it.
    EXPECT_TRUE(mgr.Stop(id));
    EXPECT_EQ(mgr.FindEngine(id), -1);
  }
  platform::SetAppFolderForTesting("");
}

// A failed download leaves its reason in the log: the server's status code
// and message, or where the connection failed.
TEST(RtmpEngineEndToEnd, AFailureLogsWhy) {
  TempDir dir;
  RtmpServer server(dir);
  ASSERT_TRUE(server.Start());
  int closedPort = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads back
    // which.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    closedPort = ntohs(a.sin_port);
    ::close(fd);  // bound, never listening: a connect is refused
  }
  // In the first case the server answers but has no missing.flv; in the second the connection
  // itself is refused.
  const struct {
    int port;
    std::string logged;
  } cases[] = {
      {server.Port(), "NetStream.Play.StreamNotFound"},
      {closedPort, "cannot connect to 127.0.0.1:" + std::to_string(closedPort)},
  };
  App();
  platform::SetAppFolderForTesting(dir.path());
  const std::string log = dir / "rtmp.log";
  // Both cases write to this one log. Their expected texts differ, so a line from the first can't
  // satisfy the second.
  PZLogInit(log);
  for (const auto& c : cases) {
    TDownLoaderManager mgr(dir / "Downloads/", dir / "Thumbnail/");
    bool failed = false;
    // Once set, the flag stays set, even if another status follows the failure.
    mgr.OnStatus = [&](const TDownloadStatus& st) { failed = failed || st.code == dscFailed; };
    auto report = MakeZeroed<TSnifferReport>();
    SetField(report.szProtocol, "RTMP");
    SetField(report.rtmp.pApp, "vod");
    SetField(report.rtmp.ptcURL, "rtmp://127.0.0.1:" + std::to_string(c.port) + "/vod");
    SetField(report.rtmp.pStreamName, "missing.flv");
    ASSERT_TRUE(mgr.Start(GuidToString(NewGuid()), dir / "Downloads/missing.flv", false, report));
    EXPECT_TRUE(PumpUntil([&] { return failed; }, 30000)) << c.logged;
    // The log is polled because its line may reach the file later than the status reaches this
    // thread.
    EXPECT_TRUE(PumpUntil([&] { return ReadFile(log).find(c.logged) != std::string::npos; }, 5000)) << ReadFile(log);
  }
  // Closes the log before the end of the test removes its folder.
  PZLogUninit();
  platform::SetAppFolderForTesting("");
}

TEST(RtmpEngineEndToEnd, LiveStreamIsMarkedLiveAndStops) {
  TempDir dir;
  RtmpServer server(dir);
  ASSERT_TRUE(server.Start());
  // The publisher takes application and stream name in one address; the report below gives the
  // same two apart, as "live" and "s".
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
    // Up to five tries of eight seconds each, all under the same id. Clearing the list keeps
    // statuses from an earlier try from counting.
    for (int attempt = 0; attempt < 5 && !live; ++attempt) {
      seen.clear();
      ASSERT_TRUE(mgr.Start(id, dir / "Downloads/live.flv", false, report));
      live = PumpUntil(
          [&] {
            return std::any_of(seen.begin(), seen.end(),
                               [](const TDownloadStatus& s) { return s.code == dscDownloading && s.live == 1; });
          },
          8000);
      // Runs after every try, the successful one included: the publisher has no end, and the id
      // must be free before the next Start().
      EXPECT_TRUE(mgr.Stop(id));
    }
    EXPECT_TRUE(live);
    EXPECT_EQ(mgr.FindEngine(id), -1);
    // Even a download cut off by Stop() must leave a file that begins with the FLV signature.
    EXPECT_EQ(ReadFile(dir / "Downloads/live.flv").substr(0, 3), "FLV");
  }
  platform::SetAppFolderForTesting("");
}
