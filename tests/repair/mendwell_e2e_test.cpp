// End to end: a live stream published by ffmpeg to a local nginx-rtmp
// server, recorded by rtmpdump, repaired by Mendwell, then read back by
// flvmeta and ffprobe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "tests/repair/RepairTestSupport.h"

using namespace repair_test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

// The zeroed address asks the kernel for port 0, which binds some unused port, and getsockname
// then reads back the number. The result stays 0 when either call fails, which the test rejects
// before writing any configuration.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// Tells whether something is listening by completing a connection and dropping it at once. The
// test polls this to learn when nginx is up.
bool Accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A child process with its output in a log file, ended when this goes.
class Child {
 public:
  // The parent only records the pid. The child points stdout and stderr at the log and stdin at
  // /dev/null, so a tool such as ffmpeg cannot read keys from the terminal running the tests. A
  // failed fork leaves -1, which Stop treats as nothing to end.
  Child(const std::vector<std::string>& argv, const fs::path& log) {
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      const int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      ExecOrExit(argv);
    }
  }
  ~Child() { Stop(); }

  // Asks with SIGTERM first, then polls 50 times at 20 ms, so a child gets about a second to
  // finish before SIGKILL. Resetting pid_ once the child is reaped makes a second call harmless,
  // which matters because the test calls Stop itself and the destructor calls it again.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A failed ASSERT returns early, so cleanup rests on the locals: they are destroyed in reverse
// order, which ends ffmpeg, then nginx, and only then lets go of the directory holding their logs.
TEST(MendwellEndToEnd, RepairsALiveStreamRecordedFromRtmp) {
  if (!fs::exists(kRtmpModule)) GTEST_SKIP() << "nginx rtmp module not installed";
  ScratchDir dir;
  const int port = FreePort();
  ASSERT_GT(port, 0);
  // With "daemon off" and "master_process off" nginx stays in the very process that Child forked,
  // so the signals sent by Stop reach the server itself.
  WriteAll(dir / "nginx.conf",
           "load_module " + std::string(kRtmpModule) +
               ";\n"
               "daemon off;\nmaster_process off;\nworker_processes 1;\n"
               "pid " +
               (dir / "nginx.pid").string() + ";\n" + "error_log " + (dir / "error.log").string() + ";\n" +
               "events { worker_connections 64; }\n"
               "rtmp { access_log " +
               (dir / "access.log").string() + "; server { listen 127.0.0.1:" + std::to_string(port) +
               "; application live { live on; } } }\n");
  Child nginx(
      {"nginx", "-p", dir.path().string(), "-e", (dir / "error.log").string(), "-c", (dir / "nginx.conf").string()},
      dir / "nginx.out");
  bool up = false;
  // Up to 100 tries 50 ms apart give nginx about five seconds to start listening.
  for (int i = 0; i < 100 && !up; ++i) {
    up = Accepts(port);
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << ReadAll(dir / "error.log") << ReadAll(dir / "nginx.out");

  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/clip";
  // "-re" paces the 20 second clip in real time, so it is still being sent while the recording
  // runs, from about second 1 to second 5. At 15 frames a second, "-g 15" gives a keyframe each
  // second, so a recorder joining midway soon gets one.
  Child publisher({"ffmpeg",
                   "-hide_banner",
                   "-loglevel",
                   "error",
                   "-re",
                   "-f",
                   "lavfi",
                   "-i",
                   "testsrc=size=160x120:rate=15",
                   "-f",
                   "lavfi",
                   "-i",
                   "sine=frequency=440:sample_rate=22050",
                   "-t",
                   "20",
                   "-c:v",
                   "libx264",
                   "-preset",
                   "ultrafast",
                   "-tune",
                   "zerolatency",
                   "-g",
                   "15",
                   "-c:a",
                   "aac",
                   "-b:a",
                   "32k",
                   "-f",
                   "flv",
                   url},
                  dir / "ffmpeg.log");
  std::this_thread::sleep_for(1s);

  // A live recording ends when rtmpdump is interrupted; it closes the
  // file cleanly, possibly inside a tag, as a broken download would.
  const fs::path recorded = dir / "recorded.flv";
  // timeout sends SIGINT after 4 seconds and then reports a status of its own, so the exit code is
  // only printed on failure and the recorded file is what gets checked.
  const RunResult dump =
      repair_test::Run({"timeout", "-s", "INT", "4", "rtmpdump", "-q", "-v", "-r", url, "-o", recorded.string()});
  publisher.Stop();
  nginx.Stop();
  ASSERT_TRUE(fs::exists(recorded) && fs::file_size(recorded) > 1000)
      << "rtmpdump exit " << dump.exitCode << ": " << dump.output << ReadAll(dir / "ffmpeg.log");

  const fs::path repaired = dir / "recorded_repaired.flv";
  // Only the input is named; the repaired file is expected beside it with "_repaired" added to the
  // stem.
  std::vector<std::string> argv = {MENDWELL_PROGRAM, recorded.string()};
  const RunResult r = repair_test::Run(argv);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ASSERT_TRUE(fs::exists(repaired));

  EXPECT_EQ(CheckErrors(repaired), std::vector<std::string>{});
  const RunResult dumpMeta = repair_test::Run({"flvmeta", "-D", "-j", repaired.string()});
  // In FLV metadata 7 is AVC and 10 is AAC, matching the libx264 and aac encoders used by the
  // publisher.
  EXPECT_TRUE(Contains(dumpMeta.output, "\"videocodecid\":7")) << dumpMeta.output;
  EXPECT_TRUE(Contains(dumpMeta.output, "\"audiocodecid\":10")) << dumpMeta.output;

  // "csv=p=0" leaves out the section name, so the output is just the codec names.
  const RunResult probe = repair_test::Run(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", repaired.string()});
  EXPECT_EQ(probe.exitCode, 0) << probe.output;
  EXPECT_TRUE(Contains(probe.output, "h264")) << probe.output;
  EXPECT_TRUE(Contains(probe.output, "aac")) << probe.output;
}

}  // namespace
