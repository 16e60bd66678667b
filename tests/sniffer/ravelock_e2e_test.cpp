// Ravelock end to end: real capture on the loopback device of a network
// namespace of the test's own, real servers and clients, the test in
// Quarrow's place.
#include "common/OwnTraffic.h"
#include "tests/common/OtherUser.h"
#include "tests/probe/AsfFixtures.h"
#include "tests/rtmp/Wire.h"
#include "tests/sniffer/QuarrowSide.h"
#include "tests/support/Capability.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

using namespace testnet;
using namespace std::chrono_literals;

namespace {

#define ENTER_NETNS()                                   \
  do {                                                  \
    std::string why;                                    \
    if (!EnterOwnNetns(&why)) QW_NEEDS_CAPABILITY(why); \
  } while (0)

// The bound of a wait for what must come (a report, a check, the capture
// getting ready): a safety net for a loaded machine, never a measure. What
// must not come is looked for over a short while after what must.
constexpr auto kMustCome = 60s;

// nginx's RTMP server in `dir`, its `rtmp { }` block holding `body`.
Child StartRtmpServer(const TempDir& dir, const std::string& body) {
  const std::string t = dir.path();
  WriteFile(dir.file("rtmp.conf"),
            "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
            "daemon off; master_process off; worker_processes 1;\n"
            "pid " +
                t + "/nginx.pid; error_log " + t +
                "/error.log;\n"
                "events { worker_connections 64; }\n"
                "rtmp { " +
                body + " }\n");
  return StartProgram("nginx", {"-p", t, "-c", dir.file("rtmp.conf"), "-e", t + "/error.log"});
}

int CountLines(const std::string& text, const std::string& part) {
  int hits = 0;
  std::size_t pos = 0;
  while ((pos = text.find(part, pos)) != std::string::npos) ++hits, pos += part.size();
  return hits;
}

// The file once it holds `count` lines with `part`, or as it is after `bound`.
std::string WaitForLines(const std::string& file, const std::string& part, int count, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  std::string text = ReadFile(file);
  while (CountLines(text, part) < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    text = ReadFile(file);
  }
  return text;
}

// Starts Ravelock and waits until its capture runs, so that a check for
// nothing reported afterwards means something.
void StartSniffer(QuarrowSide& q) {
  ASSERT_TRUE(q.UsePrivateCopy());
  ASSERT_TRUE(q.HoldLock());
  ASSERT_TRUE(q.Start());
  ASSERT_TRUE(q.WaitCaptureReady(kMustCome)) << "Ravelock did not get ready\n" << q.Log();
}

// The log's last line, without its time stamp.
std::string LastLine(const std::string& log) {
  std::string text = log;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string line = text.substr(text.rfind('\n') + 1);
  const auto tid = line.find("] ");
  return tid == std::string::npos ? line : line.substr(tid + 2);
}

constexpr const char* kEndLine =
    "sniffer: Quarrow's instance lock was let go (Quarrow closed); the sniffer ends (exit code 0)";

int SendAll(int fd, const std::vector<std::uint8_t>& frame) {
  return static_cast<int>(send(fd, frame.data(), frame.size(), 0));
}

}  // namespace

TEST(RavelockE2E, HttpCandidatesCheckedAndReportedOnce) {
  ENTER_NETNS();
  TempDir dir;
  const std::string root = dir.file("www");
  std::filesystem::create_directories(root);
  ASSERT_EQ(RunProgram("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "1", "-c:v",
                                  "flv", "-f", "flv", root + "/video.flv"}),
            0);
  WriteFile(root + "/watch", "<html>not media</html>");
  WriteFile(root + "/clip", std::string(1000, 'm'));
  auto nginx = StartNginx(dir, "127.0.0.2", root,
                          "location /watch { default_type text/html; }\n"
                          "location /clip { default_type video/mp4; }\n");
  ASSERT_TRUE(nginx);

  const std::string host = "127.0.0.2:" + std::to_string(nginx->port);
  auto get = [&](const std::string& path, const std::vector<std::string>& headers = {}) {
    return std::make_unique<HeldRequest>("127.0.0.2", nginx->port, GetRequest(host, path, headers), HostAddress());
  };

  QuarrowSide q;
  StartSniffer(q);

  // Our own request, and a page, give nothing.
  auto own = get("/video.flv", {OwnTrafficHeader});
  auto page = get("/watch?v=1");
  ASSERT_TRUE(own->sent() && page->sent());
  EXPECT_TRUE(q.Read(1, 2s).empty());

  // No extension: the check's Content-Type decides.
  auto clip = get("/clip?v=2");
  ASSERT_TRUE(clip->sent());
  auto got = q.Read(1, kMustCome);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(FieldView(got[0].szProtocol), "HTTP");
  EXPECT_EQ(FieldView(got[0].szFileExt), ".mp4");
  EXPECT_EQ(got[0].tag, 0);
  EXPECT_EQ(FieldView(got[0].szUrl), "/clip?v=2");

  // A media extension.
  auto video = get("/video.flv?begin=123", {"User-Agent: UA1", "Referer: http://page/x"});
  ASSERT_TRUE(video->sent());
  got = q.Read(1, kMustCome);
  ASSERT_EQ(got.size(), 1u);
  const TSnifferReport& r = got[0];
  EXPECT_EQ(FieldView(r.szProtocol), "HTTP");
  EXPECT_EQ(FieldView(r.szFileExt), ".flv");
  EXPECT_EQ(r.tag, 1);
  EXPECT_EQ(FieldView(r.szProcoHead), "http://");
  EXPECT_EQ(FieldView(r.szHost), "127.0.0.2:" + std::to_string(nginx->port));
  EXPECT_EQ(FieldView(r.szUrl), "/video.flv?begin=0");
  EXPECT_EQ(FieldView(r.szReferer), "http://page/x");
  EXPECT_EQ(FieldView(r.szUserAgent), "UA1");
  EXPECT_TRUE(q.Read(1, 3s).empty()) << "exactly one report; the check's own request gives none";

  const std::string log = WaitForLines(nginx->accessLog, "GET /watch?v=1 HTTP/1.1 own=[1]", 1, kMustCome);
  EXPECT_EQ(CountLines(log, "GET /video.flv?begin=123 HTTP/1.1 own=[-] ua=[UA1] ref=[http://page/x]"), 1) << log;
  EXPECT_EQ(CountLines(log, "GET /video.flv?begin=123 HTTP/1.1 own=[1] ua=[UA1] ref=[http://page/x]"), 1)
      << "the check repeats the request with the own-traffic header\n"
      << log;
  EXPECT_EQ(CountLines(log, "GET /watch?v=1 HTTP/1.1 own=[1]"), 1) << "the page was checked, not reported";
}

namespace {

// A user id with no account: nobody's files, no groups.
uid_t FreeUid() {
  for (uid_t uid = 61000; uid < 62000; ++uid)
    if (!getpwuid(uid) && !getgrgid(uid)) return uid;
  return 0;
}

// Another user's request, with the address, host and referer of that user's
// choosing, then the user's own to the same server from the same address:
// only the user's own is checked and reported.
void OnlyTheUsersOwnRequest(QuarrowSide& q, const std::string& addr, int port, const std::string& from,
                            const std::string& accessLog) {
  const uid_t other = FreeUid();
  ASSERT_NE(other, 0u);
  const std::string host = addr + ":" + std::to_string(port);
  HeldRequest theirs(addr, port,
                     GetRequest(host, "/injected-by-other-user.flv", {"Referer: http://other/page", "User-Agent: O/1"}),
                     from, other);
  ASSERT_TRUE(theirs.sent());
  EXPECT_TRUE(q.Read(1, 2s).empty()) << "another user's request was reported";
  HeldRequest mine(addr, port, GetRequest(host, "/mine.flv", {"User-Agent: Mine/1"}), from);
  ASSERT_TRUE(mine.sent());
  const auto got = q.Read(1, kMustCome);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(FieldView(got[0].szUrl), "/mine.flv");
  EXPECT_TRUE(q.Read(1, 3s).empty()) << "another user's request was reported";
  const std::string log = WaitForLines(accessLog, "GET /mine.flv HTTP/1.1 own=[1]", 1, kMustCome);
  EXPECT_EQ(CountLines(log, "GET /mine.flv HTTP/1.1 own=[1]"), 1) << "the user's own request is checked\n" << log;
  EXPECT_EQ(CountLines(log, "GET /injected-by-other-user.flv HTTP/1.1 own=[-]"), 1) << log;
  EXPECT_EQ(CountLines(log, "GET /injected-by-other-user.flv HTTP/1.1 own=[1]"), 0)
      << "the sniffer fetched another user's address\n"
      << log;
}

}  // namespace

TEST(RavelockE2E, AnotherUsersRequestOverLoopbackGivesNoReportAndNoCheck) {
  if (geteuid() != 0) QW_NEEDS_CAPABILITY("acting as another user needs root");
  ENTER_NETNS();
  TempDir dir;
  const std::string root = dir.file("www");
  std::filesystem::create_directories(root);
  auto nginx = StartNginx(dir, "127.0.0.2", root);
  ASSERT_TRUE(nginx);
  QuarrowSide q;
  StartSniffer(q);
  OnlyTheUsersOwnRequest(q, "127.0.0.2", nginx->port, HostAddress(), nginx->accessLog);
}

TEST(RavelockE2E, AnotherUsersRequestOverADeviceGivesNoReportAndNoCheck) {
  if (geteuid() != 0) QW_NEEDS_CAPABILITY("acting as another user needs root");
  TwoHosts hosts;
  std::string why;
  if (!hosts.Make(&why)) QW_NEEDS_CAPABILITY(why);
  ASSERT_EQ(RunProgram("ip", {"link", "set", "lo", "up"}), 0);
  TempDir dir;
  const std::string root = dir.file("www");
  std::filesystem::create_directories(root);
  std::optional<Nginx> remote;
  ASSERT_TRUE(hosts.There([&] { remote = StartNginx(dir, hosts.thereAddr, root); }));
  ASSERT_TRUE(remote);
  QuarrowSide q;
  StartSniffer(q);
  OnlyTheUsersOwnRequest(q, hosts.thereAddr, remote->port, hosts.hereAddr, remote->accessLog);
}

namespace {

// What the user's server sends back may look like a request, a file of
// another account's for one: an HTTP request for an address of that
// account's choosing, and an RTMP client's connect and play.
std::string PlantedHttpRequest() {
  return "GET http://127.0.0.3:8081/media/x.flv HTTP/1.1\r\nHost: 127.0.0.3:8081\r\nUser-Agent: Planted/1\r\n\r\n";
}

std::string PlantedRtmpPlay() {
  using wire::operator+;
  const wire::Bytes connect = wire::Chunks(
      3, 20, 0, 0, wire::Connect("live", "LNX 10,0,32,18", "", "rtmp://127.0.0.3:1935/live", "", {}, "Planted/1"));
  const wire::Bytes play = wire::Chunks(
      8, 20, 1, 0, wire::Str("play") + wire::Num(4) + wire::Null() + wire::Str("planted") + wire::Num(-2000));
  const wire::Bytes all = connect + play;
  return std::string(all.begin(), all.end());
}

std::string Urls(const std::vector<TSnifferReport>& reports) {
  std::string out;
  for (const auto& r : reports) out += std::string(FieldView(r.szHost)) + " " + std::string(FieldView(r.szUrl)) + "\n";
  return out;
}

}  // namespace

// Another account plants the files in a folder the user's file server serves
// and fetches them over keep-alive connections made before the sniffer
// started, so no handshake of theirs is seen; one of its clients sits on
// port 1935. The answers come from sockets of the user's, which the user's
// server accepted.
TEST(RavelockE2E, RequestShapedAnswersOfTheUsersServerGiveNoReportAndNoCheck) {
  if (geteuid() != 0) QW_NEEDS_CAPABILITY("acting as another user needs root");
  ENTER_NETNS();
  const std::string theirHttp = "127.0.0.4", theirRtmp = "127.0.0.5";
  ASSERT_NE(HostAddress(), theirHttp);
  ASSERT_NE(HostAddress(), theirRtmp);
  TempDir dir, targetDir;
  const std::string root = dir.file("www");
  std::filesystem::create_directories(root);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(root.c_str(), 01777), 0);  // anyone may put files here
  WriteFile(root + "/hello.txt", "hello");
  WriteFile(root + "/mine.flv", std::string(1000, 'm'));
  auto server = StartNginx(dir, "127.0.0.2", root);
  ASSERT_TRUE(server);
  // The address the planted request names.
  std::filesystem::create_directories(targetDir.file("www/media"));
  WriteFile(targetDir.file("www/media/x.flv"), std::string(1000, 'x'));
  auto target = StartNginx(targetDir, "127.0.0.3", targetDir.file("www"), "", 8081);
  ASSERT_TRUE(target);

  const uid_t other = FreeUid();
  ASSERT_NE(other, 0u);
  ASSERT_EQ(othertest::AsUser(other,
                              [&] {
                                WriteFile(root + "/request.txt", PlantedHttpRequest());
                                WriteFile(root + "/play.txt", PlantedRtmpPlay());
                                return ReadFile(root + "/play.txt") == PlantedRtmpPlay() ? 0 : 1;
                              }),
            0);
  const std::string host = "127.0.0.2:" + std::to_string(server->port);
  HeldRequest http("127.0.0.2", server->port, GetRequest(host, "/hello.txt"), theirHttp, other);
  HeldRequest rtmp("127.0.0.2", server->port, GetRequest(host, "/hello.txt"), theirRtmp, other, 1935);
  ASSERT_TRUE(http.sent() && rtmp.sent());

  QuarrowSide q;
  StartSniffer(q);
  ASSERT_TRUE(http.Send(GetRequest(host, "/request.txt")));
  ASSERT_TRUE(rtmp.Send(GetRequest(host, "/play.txt")));
  const auto reflected = q.Read(2, 3s);
  EXPECT_TRUE(reflected.empty()) << "the server's answers were reported:\n" << Urls(reflected);

  // The user's own request to the same server is still seen.
  HeldRequest mine("127.0.0.2", server->port, GetRequest(host, "/mine.flv"), theirHttp);
  ASSERT_TRUE(mine.sent());
  const auto got = q.Read(1, kMustCome);
  ASSERT_EQ(got.size(), 1u) << Urls(got);
  EXPECT_EQ(FieldView(got[0].szUrl), "/mine.flv");
  const auto late = q.Read(1, 3s);
  EXPECT_TRUE(late.empty()) << "the server's answers were reported:\n" << Urls(late);
  const std::string log = WaitForLines(server->accessLog, "GET /mine.flv HTTP/1.1 own=[1]", 1, kMustCome);
  EXPECT_EQ(CountLines(log, "GET /request.txt HTTP/1.1 own=[-]"), 1) << log;
  EXPECT_EQ(CountLines(log, "GET /play.txt HTTP/1.1 own=[-]"), 1) << log;
  EXPECT_EQ(ReadFile(target->accessLog), "") << "the sniffer fetched the planted address";
}

TEST(RavelockE2E, RtspDescribeReportedAtOnce) {
  ENTER_NETNS();
  QuarrowSide q;
  StartSniffer(q);
  int port = 0;
  const int srv = ListenTcpFree("127.0.0.2", port);
  ASSERT_GE(srv, 0);
  const int cli = ConnectTcp("127.0.0.2", port, HostAddress());
  ASSERT_GE(cli, 0);
  const std::string req = "DESCRIBE rtsp://127.0.0.2/a.rm RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: RealMedia Player\r\n\r\n";
  ASSERT_EQ(send(cli, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  const auto got = q.Read(1, kMustCome);
  close(cli);
  close(srv);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(FieldView(got[0].szProtocol), "RTSP");
  EXPECT_EQ(FieldView(got[0].szUrl), "127.0.0.2/a.rm");
  EXPECT_EQ(FieldView(got[0].szFileExt), ".rm");
  EXPECT_EQ(FieldView(got[0].szProcoHead), "rtsp://");
}

TEST(RavelockE2E, EndsSoonAfterTheLockIsReleased) {
  ENTER_NETNS();
  QuarrowSide q;
  StartSniffer(q);
  q.ReleaseLock();
  // Well within the minute between looks at the lock: the release is seen as it happens.
  ASSERT_TRUE(q.process()->waitFor(30s)) << "Ravelock did not notice the release";
  EXPECT_EQ(q.process()->exitCode(), 0);
  EXPECT_EQ(LastLine(q.Log()), kEndLine) << q.Log();
}

// A holder that dies lets the lock go without removing its file.
TEST(RavelockE2E, EndsSoonAfterTheLockHolderIsKilled) {
  ENTER_NETNS();
  QuarrowSide q;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    auto lock = platform::InstanceLock::TryAcquire(q.lockName());
    const char c = lock ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  ASSERT_GT(holder, 0);
  close(ready[1]);
  char c = 0;
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');
  ASSERT_TRUE(q.UsePrivateCopy());
  ASSERT_TRUE(q.Start());
  ASSERT_TRUE(q.WaitCaptureReady(kMustCome)) << q.Log();
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_TRUE(q.process()->waitFor(30s)) << "Ravelock did not notice the holder's end";
  EXPECT_EQ(q.process()->exitCode(), 0);
  EXPECT_EQ(LastLine(q.Log()), kEndLine) << q.Log();
}

TEST(RavelockE2E, EndsAtOnceWithoutLockOrReportChannel) {
  ENTER_NETNS();
  struct Case {
    const char* name;
    bool lock;
    std::vector<std::string> args;  // empty: the regular ones
  } cases[] = {
      {"no lock", false, {}},
      {"descriptor 0", true, {"0", "1", "@"}},
      {"not a number", true, {"abc", "1", "@"}},
      {"trailing text", true, {"3x", "1", "@"}},
      {"signed", true, {"-3", "1", "@"}},
      {"huge", true, {"99999999999999999999", "1", "@"}},
      {"no arguments", true, {"", "", ""}},
      {"descriptor that is not open", true, {"5", "1", "@"}},
      {"a pipe as descriptor 3", true, {"3", "1", "@"}},
  };
  for (auto& c : cases) {
    QuarrowSide q;
    ASSERT_TRUE(q.UsePrivateCopy());  // its own log tells whether capture was started
    if (c.lock) {
      ASSERT_TRUE(q.HoldLock());
    }
    std::vector<std::string> args = c.args;
    for (auto& a : args)
      if (a == "@") a = q.lockName();
    int pipeFds[2] = {-1, -1};
    const bool pipeAs3 = std::string(c.name) == "a pipe as descriptor 3";
    if (pipeAs3) {
      ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    }
    ASSERT_TRUE(q.Start(args, pipeAs3 ? pipeFds[1] : -1)) << c.name;
    // With the lock held and capture started it would run on until the test's end.
    ASSERT_TRUE(q.process()->waitFor(30s)) << c.name;
    EXPECT_EQ(q.process()->exitCode(), 0) << c.name;
    EXPECT_EQ(q.Log(), "") << c.name << ": capture was started";
    if (pipeAs3) {
      close(pipeFds[0]);
      close(pipeFds[1]);
    }
  }
}

TEST(RavelockE2E, QuietNetworkIsNoReasonToEnd) {
  ENTER_NETNS();
  TempDir dir;
  const std::string root = dir.file("www");
  std::filesystem::create_directories(root);
  WriteFile(root + "/clip.flv", std::string(1000, 'f'));
  auto nginx = StartNginx(dir, "127.0.0.2", root);
  ASSERT_TRUE(nginx);
  QuarrowSide q;
  StartSniffer(q);  // no traffic at all
  // Longer than the tries without a packet once took before the program ended.
  std::this_thread::sleep_for(6500ms);
  ASSERT_TRUE(q.process()->running()) << q.Log();
  HeldRequest clip("127.0.0.2", nginx->port, GetRequest("127.0.0.2:" + std::to_string(nginx->port), "/clip.flv"),
                   HostAddress());
  ASSERT_TRUE(clip.sent());
  const auto got = q.Read(1, kMustCome);
  ASSERT_EQ(got.size(), 1u) << "a request after a quiet while is still seen";
  EXPECT_EQ(FieldView(got[0].szUrl), "/clip.flv");
}

TEST(RavelockE2E, NothingToCaptureEndsWithItsOwnExitCode) {
  ENTER_NETNS();
  QuarrowSide q;
  ASSERT_TRUE(q.UsePrivateCopy());
  ASSERT_TRUE(q.HoldLock());
  setenv("NETSCOOP_INTERFACES", "nosuchdevice", 1);
  const bool started = q.Start();
  unsetenv("NETSCOOP_INTERFACES");
  ASSERT_TRUE(started);
  ASSERT_TRUE(q.process()->waitFor(10s));
  EXPECT_EQ(q.process()->exitCode(), 3);
  EXPECT_NE(q.Log().find("capture: cannot capture on any device"), std::string::npos) << q.Log();
}

// Without the capture capability the log says how to get it: the installed
// copy, who may run it, and how a new member's login picks the group up.
TEST(RavelockE2E, WithoutTheCapabilityTheLogNamesTheCaptureGroup) {
  ENTER_NETNS();
  QuarrowSide q;
  ASSERT_TRUE(q.UsePrivateCopy());
  ASSERT_TRUE(q.HoldLock());
  // Started from a thread whose bounding set lacks the capability, which
  // its child inherits.
  bool started = false;
  std::thread([&] { started = prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0) == 0 && q.Start(); }).join();
  ASSERT_TRUE(started);
  ASSERT_TRUE(q.process()->waitFor(15s));
  EXPECT_EQ(q.process()->exitCode(), 3);
  const std::string log = q.Log();
  EXPECT_NE(log.find("install-sniffer.sh"), std::string::npos) << log;
  EXPECT_NE(log.find("group quarrow-capture"), std::string::npos) << log;
  EXPECT_NE(log.find("newgrp quarrow-capture"), std::string::npos) << log;
}

TEST(RavelockE2E, FramesFromAnotherHostGiveNothing) {
  TwoHosts hosts;
  std::string why;
  if (!hosts.Make(&why)) QW_NEEDS_CAPABILITY(why);
  ASSERT_EQ(RunProgram("ip", {"link", "set", "lo", "up"}), 0);
  TempDir dir, remoteDir;
  const std::string root = dir.file("www");
  std::filesystem::create_directories(root);
  WriteFile(root + "/x.flv", std::string(1000, 'x'));
  // A service of this machine that a forged request would make it fetch ...
  auto local = StartNginx(dir, "127.0.0.2", root);
  ASSERT_TRUE(local);
  // ... and a server on the other host that this machine really asks.
  std::optional<Nginx> remote;
  ASSERT_TRUE(hosts.There([&] { remote = StartNginx(remoteDir, hosts.thereAddr, root); }));
  ASSERT_TRUE(remote);
  const int raw = hosts.RawSocketThere();
  ASSERT_GE(raw, 0);

  QuarrowSide q;
  StartSniffer(q);
  const std::string request =
      "GET /x.flv HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(local->port) + "\r\nUser-Agent: Forged/1\r\n\r\n";
  const std::array<std::uint8_t, 6> everyone = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Forged {
    const char* name;
    bool broadcast;
    std::string src, dst;
  } forged[] = {
      {"this machine's address as source", false, hosts.hereAddr, hosts.hereAddr},
      {"a loopback source", false, "127.0.0.1", hosts.hereAddr},
      {"to the broadcast address", true, hosts.hereAddr, hosts.broadcast},
  };
  for (const auto& f : forged) {
    const auto frame =
        TcpFrame(f.broadcast ? everyone : hosts.hereMac(), hosts.thereMac(), f.src, f.dst, 40000, local->port, request);
    ASSERT_EQ(SendAll(raw, frame), static_cast<int>(frame.size())) << f.name;
    // The same to port 80, which the RTMP sniffer watches too.
    const auto to80 =
        TcpFrame(f.broadcast ? everyone : hosts.hereMac(), hosts.thereMac(), f.src, f.dst, 40001, 80, request);
    ASSERT_EQ(SendAll(raw, to80), static_cast<int>(to80.size())) << f.name;
  }
  close(raw);
  {
    // A frame leaving by the link with a loopback source belongs on the loopback device alone.
    const int out = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ASSERT_GE(out, 0);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = static_cast<int>(if_nametoindex("vhere"));
    ASSERT_EQ(bind(out, reinterpret_cast<const sockaddr*>(&sll), sizeof sll), 0);
    const auto frame = TcpFrame(hosts.thereMac(), hosts.hereMac(), "127.0.0.1", hosts.thereAddr, 40002, 80, request);
    ASSERT_EQ(SendAll(out, frame), static_cast<int>(frame.size()));
    close(out);
  }

  // This machine's own request over the same link is still seen.
  HeldRequest own(hosts.thereAddr, remote->port,
                  GetRequest(hosts.thereAddr + ":" + std::to_string(remote->port), "/x.flv", {"User-Agent: Mine/1"}),
                  hosts.hereAddr);
  ASSERT_TRUE(own.sent());
  auto got = q.Read(1, kMustCome);
  ASSERT_EQ(got.size(), 1u) << "only the machine's own request";
  EXPECT_EQ(FieldView(got[0].szHost), hosts.thereAddr + ":" + std::to_string(remote->port));
  EXPECT_EQ(FieldView(got[0].szUserAgent), "Mine/1");
  EXPECT_TRUE(q.Read(1, 4s).empty()) << "only the machine's own request";
  EXPECT_EQ(ReadFile(local->accessLog), "") << "the forged requests made this machine fetch nothing";
}

TEST(RavelockE2E, WindowsMediaRequestProbedByTheProbeProgram) {
  ENTER_NETNS();
  TempDir dir;
  ASSERT_TRUE(MakeAsfFixtures(dir.file("www")));
  std::filesystem::copy_file(dir.file("www") + "/clip.wmv", dir.file("www") + "/clip.asf");
  auto nginx = StartNginx(dir, "127.0.0.2", dir.file("www"));
  ASSERT_TRUE(nginx);
  QuarrowSide q;
  StartSniffer(q);
  const std::string host = "127.0.0.2:" + std::to_string(nginx->port);
  HeldRequest player("127.0.0.2", nginx->port, GetRequest(host, "/clip.asf", {"User-Agent: NSPlayer/12.0.7601"}),
                     HostAddress());
  ASSERT_TRUE(player.sent());
  const auto got = q.Read(1, kMustCome);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(q.Read(1, 2s).empty()) << "the probe's own requests give no report";
  const TSnifferReport& r = got[0];
  EXPECT_EQ(FieldView(r.szProtocol), "MMS");
  EXPECT_EQ(FieldView(r.szProcoHead), "http://");
  EXPECT_EQ(FieldView(r.szFileExt), ".wmv");
  EXPECT_EQ(FieldView(r.szHost), host);
  EXPECT_EQ(FieldView(r.szUrl), "/clip.asf");
  EXPECT_EQ(r.tag, 0);
}

TEST(RavelockE2E, WindowsMediaRequestOnTheDefaultPortGivesOneReport) {
  ENTER_NETNS();
  TempDir dir;
  ASSERT_TRUE(MakeAsfFixtures(dir.file("www")));
  std::filesystem::copy_file(dir.file("www") + "/clip.wmv", dir.file("www") + "/clip.asf");
  auto nginx = StartNginx(dir, "127.0.0.2", dir.file("www"), "", 80);
  ASSERT_TRUE(nginx);
  QuarrowSide q;
  StartSniffer(q);
  // The player names no port; the probe's own requests name port 80 and
  // carry no marker of ours.
  HeldRequest player("127.0.0.2", 80, GetRequest("127.0.0.2", "/clip.asf", {"User-Agent: NSPlayer/12.0.7601"}),
                     HostAddress());
  ASSERT_TRUE(player.sent());
  const auto got = q.Read(1, kMustCome);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(FieldView(got[0].szProtocol), "MMS");
  EXPECT_EQ(FieldView(got[0].szHost), "127.0.0.2:80");
  EXPECT_TRUE(q.Read(1, 5s).empty()) << "one request, one report, one probe";
  const std::string log = ReadFile(nginx->accessLog);
  EXPECT_NE(log.find("NSPlayer/4.1.0.3856"), std::string::npos) << "the probe asked over Windows Media HTTP\n" << log;
}

TEST(RavelockE2E, RtmpPlayReportedByTheRtmpSniffer) {
  ENTER_NETNS();
  TempDir dir;
  Child nginx = StartRtmpServer(
      dir, "access_log " + dir.path() + "/access.log; server { listen 127.0.0.3:1935; application live { live on; } }");
  ASSERT_TRUE(WaitForPort("127.0.0.3", 1935, kMustCome));
  QuarrowSide q;
  StartSniffer(q);
  Child publisher = StartProgram("ffmpeg", {"-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                                            "-t", "60", "-c:v", "flv", "-f", "flv", "rtmp://127.0.0.3/live/clip1"});
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(q.Read(1, 500ms).empty()) << "publishing is not playing";

  auto expectStream = [&](const char* who) {
    const auto got = q.Read(1, kMustCome);
    ASSERT_EQ(got.size(), 1u) << who;
    const TSnifferReport& r = got[0];
    EXPECT_EQ(FieldView(r.szProtocol), "RTMP") << who;
    EXPECT_EQ(FieldView(r.szFileExt), ".flv") << who;
    EXPECT_EQ(FieldView(r.szDestPort), "0") << who;
    EXPECT_EQ(FieldView(r.rtmp.pApp), "live") << who;
    EXPECT_EQ(FieldView(r.rtmp.ptcURL), "rtmp://127.0.0.3:1935/live") << who;
    EXPECT_EQ(FieldView(r.szHost), "rtmp://127.0.0.3:1935/live") << who;
    EXPECT_EQ(FieldView(r.rtmp.pStreamName), "clip1") << who;
    EXPECT_EQ(FieldView(r.szUrl), "clip1") << who;
    EXPECT_EQ(r.tag, 0) << who;
  };
  if (geteuid() == 0) {
    // Another user's player: its flow is checked when it is made and never fed.
    const std::string other = std::to_string(FreeUid());
    Child player = StartProgram("setpriv", {"--reuid=" + other, "--regid=" + other, "--clear-groups", "rtmpdump", "-q",
                                            "-r", "rtmp://127.0.0.3/live/clip1", "--live", "-o", "/dev/null"});
    EXPECT_TRUE(q.Read(1, 5s).empty()) << "another user's stream was reported";
    EXPECT_TRUE(player->running()) << "the other user's player did not play";
  }
  {
    Child player = StartProgram("rtmpdump", {"-q", "-r", "rtmp://127.0.0.3/live/clip1", "--live", "-o", "/dev/null"});
    expectStream("rtmpdump");
  }
  {
    Child player = StartProgram("ffmpeg", {"-v", "error", "-i", "rtmp://127.0.0.3/live/clip1", "-f", "null", "-"});
    expectStream("ffmpeg");
  }
  EXPECT_TRUE(q.Read(1, 1s).empty());
}

namespace {

// Connects to a port nobody listens on every 100 ms until it goes, as a
// browser's failing side requests do.
class ClosedPortKnocker {
 public:
  ClosedPortKnocker(const std::string& addr, int port) {
    thread_ = std::thread([this, addr, port] {
      std::unique_lock lock(mu_);
      while (!stop_) {
        lock.unlock();
        const int fd = ConnectTcp(addr, port);
        if (fd >= 0) close(fd);
        lock.lock();
        cv_.wait_for(lock, 100ms, [&] { return stop_; });
      }
    });
  }
  ~ClosedPortKnocker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

// Short requests end long before the sniffer reads them: on loopback a whole
// answer is over in a few milliseconds, and the client's socket is then in
// TIME_WAIT (no owner) or gone. Every one of the user's is still reported.
TEST(RavelockE2E, EveryShortRequestOfTheUsersIsReported) {
  ENTER_NETNS();
  TempDir dir, rtmpDir;
  const std::string root = dir.file("www"), vod = rtmpDir.file("vod");
  ASSERT_TRUE(MakeAsfFixtures(root));
  std::filesystem::copy_file(root + "/clip.wmv", root + "/clip.asf");
  std::filesystem::create_directories(vod);
  ASSERT_EQ(RunProgram("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "4", "-c:v",
                                  "flv", "-f", "flv", root + "/clip.flv"}),
            0);
  auto http = StartNginx(dir, "127.0.0.2", root, "", 80);
  ASSERT_TRUE(http);
  Child rtmp = StartRtmpServer(rtmpDir, "server { listen 127.0.0.3:1935; application vod { play " + vod + "; } }");
  ASSERT_TRUE(WaitForPort("127.0.0.3", 1935, kMustCome));
  const int closedPort = FreePort("127.0.0.4");
  ClosedPortKnocker knocker("127.0.0.4", closedPort);

  QuarrowSide q;
  StartSniffer(q);

  // A client, run as another account when `as` is set; its exit code.
  auto client = [](std::optional<uid_t> as, const std::string& program, std::vector<std::string> args) {
    if (!as) return RunProgram(program, args);
    const std::string id = std::to_string(*as);
    args.insert(args.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", program});
    return RunProgram("setpriv", args);
  };
  // One fresh short request of each kind, for the address `name`; the
  // protocol and address each is to be reported with.
  using Report = std::pair<std::string, std::string>;
  auto requestEach = [&](const std::string& name, std::optional<uid_t> as) {
    std::filesystem::create_hard_link(root + "/clip.flv", vod + "/" + name + ".flv");
    EXPECT_EQ(client(as, "curl",
                     {"-sf", "-o", "/dev/null", "-e", "http://127.0.0.2/page.html", "-A",
                      "Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0", "http://127.0.0.2/clip.flv?" + name}),
              0);
    // 2: rtmpdump took the stream for cut short (nginx-rtmp's last frames); it was played.
    const int played = client(as, "rtmpdump", {"-q", "-r", "rtmp://127.0.0.3/vod/" + name, "-o", "/dev/null"});
    EXPECT_TRUE(played == 0 || played == 2) << played;
    EXPECT_EQ(client(as, "curl",
                     {"-sf", "-o", "/dev/null", "-A", "NSPlayer/12.0.7601.17514", "http://127.0.0.2/clip.asf?" + name}),
              0);
    return std::set<Report>{{"HTTP", "/clip.flv?" + name}, {"RTMP", name}, {"MMS", "/clip.asf?" + name}};
  };
  auto seen = [](const TSnifferReport& r) {
    return Report{std::string(FieldView(r.szProtocol)), std::string(FieldView(r.szUrl))};
  };
  auto text = [](const Report& r) { return r.first + " " + r.second; };

  // Each round another account's requests come first: they give nothing.
  std::optional<uid_t> other;
  if (geteuid() == 0) other = FreeUid();
  std::map<std::string, int> sent, reported;
  std::vector<std::string> missing, foreign;
  constexpr int kRounds = 10;
  for (int i = 0; i < kRounds && missing.empty() && foreign.empty(); ++i) {
    if (other) requestEach("theirs" + std::to_string(i), other);
    auto expected = requestEach("mine" + std::to_string(i), std::nullopt);
    for (const auto& r : expected) ++sent[r.first];
    while (!expected.empty()) {
      const auto got = q.Read(1, kMustCome);
      if (got.empty()) break;
      const Report r = seen(got[0]);
      if (expected.erase(r))
        ++reported[r.first];
      else
        foreign.push_back(text(r));
    }
    for (const auto& r : expected) missing.push_back(text(r));
  }
  for (const auto& r : q.Read(1, 2s)) foreign.push_back(text(seen(r)));
  EXPECT_EQ(reported, sent);
  EXPECT_TRUE(missing.empty()) << "not reported: " << ::testing::PrintToString(missing) << "\n" << q.Log();
  EXPECT_TRUE(foreign.empty()) << "reported, though not the user's: " << ::testing::PrintToString(foreign) << "\n"
                               << q.Log();
}
