#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include <csignal>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <mutex>

#include "core/HttpDownloader.h"
#include "core/TaskFiles.h"
#include "core/TaskManager.h"
#include "outside/log/PZLog.h"
#include "platform/Paths.h"
#include "tests/common/OtherUser.h"
#include "tests/core/HttpPeers.h"
#include "tests/core/QtTestApp.h"
#include "tests/support/Capability.h"
#include "tests/support/TestSupport.h"

using namespace coretest;

namespace {

std::mutex gMutex;
std::vector<TDownloadStatus> gStatuses;

void Collect(const TDownloadStatus& st) {
  std::lock_guard lock(gMutex);
  gStatuses.push_back(st);
}

std::vector<int> Codes() {
  std::lock_guard lock(gMutex);
  std::vector<int> v;
  for (const auto& s : gStatuses) v.push_back(s.code);
  return v;
}

int CountOf(int code) {
  const auto v = Codes();
  return static_cast<int>(std::count(v.begin(), v.end(), code));
}

std::vector<TDownloadStatus> Statuses() {
  std::lock_guard lock(gMutex);
  return gStatuses;
}

using testsupport::WaitFor;

// From now on the kernel refuses ftruncate(2) (EPERM) to the calling thread
// and to the threads it starts later.
bool RefuseFtruncate() {
#if defined(__x86_64__)
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ftruncate, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
#else
  return false;
#endif
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class HttpEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(gMutex);
      gStatuses.clear();
    }
    SetEngineThumbnailMaker([](const std::string&, const std::string&) { return false; });
  }
  void TearDown() override { SetEngineThumbnailMaker({}); }

  static TSnifferReport Report(int port, const std::string& url) {
    auto r = MakeZeroed<TSnifferReport>();
    SetField(r.szProtocol, "HTTP");
    SetField(r.szHost, " 127.0.0.1:" + std::to_string(port) + " ");
    SetField(r.szUrl, url);
    return r;
  }
  // Runs one engine until it reports its end (dscFinished or dscFailed).
  std::unique_ptr<THttpDownloader> Run(const TSnifferReport& report, const std::string& path,
                                       HttpEngineOptions opt = {}) {
    opt.thumbFolder = dir_ / "Thumbnail/";
    auto e =
        std::make_unique<THttpDownloader>("{00000000-0000-0000-0000-0000000000AA}", Collect, false, path, report, opt);
    EXPECT_TRUE(WaitFor([] { return CountOf(dscFinished) + CountOf(dscFailed) > 0; }, 60000));
    return e;
  }
  std::string CurlCopy(const std::string& url) {
    const std::string out = dir_ / "curl.out";
    EXPECT_EQ(std::system(("curl -s -o '" + out + "' '" + url + "'").c_str()), 0);
    return ReadFile(out);
  }

  TempDir dir_;
};

}  // namespace

TEST(HttpProgress, SamplesThrottleAndThumbnailOnAnInjectedClock) {
  HttpProgressMeter m;
  m.StartClock(0);
  m.BeginAttempt(1'000'000, 2'000'000);
  EXPECT_FALSE(m.Throttle());
  int reports = 0;
  std::int64_t now = 0;
  HttpProgressMeter::Step last;
  for (int i = 0; i < 13; ++i) {  // 13 blocks over 2600 ms: one sample at 2100 ms
    now += 200;
    if (now == 2000) now = 2100;
    const auto s = m.OnBlock(8192, now);
    EXPECT_EQ(s.thumbnail, i == 12) << "once, when more than 102400 bytes were read (13th block)";
    if (s.report) {
      ++reports;
      last = s;
    }
  }
  EXPECT_EQ(reports, 1);
  // 10 blocks (81920 bytes) in 2100 ms.
  EXPECT_EQ(last.speed, 39010);
  EXPECT_EQ(last.percent, 54) << "(1000000 + 81920) * 100 / 2000000, rounded";
  EXPECT_TRUE(m.Throttle());
  // Nothing is reported while nothing arrives, and a zero speed sends nothing.
  HttpProgressMeter slow;
  slow.StartClock(0);
  slow.BeginAttempt(0, 100);
  EXPECT_FALSE(slow.OnBlock(0, 2001).report);
  EXPECT_FALSE(slow.Throttle());
  EXPECT_TRUE(slow.OnBlock(1, 4002).report == false || slow.Speed() == 0);
  HttpProgressMeter exact;
  exact.StartClock(0);
  exact.BeginAttempt(0, 1000);
  EXPECT_FALSE(exact.OnBlock(400, 2000).report) << "the sample needs more than 2000 ms";
  const auto s = exact.OnBlock(1, 2001);
  EXPECT_TRUE(s.report);
  EXPECT_EQ(s.speed, 200);
  EXPECT_FALSE(exact.Throttle()) << "200 B/s is not more than 200";
}

TEST_F(HttpEngineTest, WholeFilesMatchCurlByteForByte) {
  Nginx ng(dir_);
  ASSERT_TRUE(ng.Start());
  for (std::size_t size : {std::size_t{4000}, std::size_t{8192}, std::size_t{3'000'001}}) {
    {
      std::lock_guard lock(gMutex);
      gStatuses.clear();
    }
    const std::string name = "clip" + std::to_string(size) + ".flv";
    WriteFile(ng.Www(name), RandomBytes(size, static_cast<unsigned>(size)));
    const std::string out = dir_ / name;
    auto e = Run(Report(ng.Port(), "/" + name), out);
    EXPECT_TRUE(e->Finished());
    EXPECT_EQ(CountOf(dscStarted), 1);
    EXPECT_EQ(CountOf(dscFinished), 1);
    EXPECT_EQ(CountOf(dscFailed), 0);
    EXPECT_EQ(Statuses().front().total, static_cast<std::int64_t>(size));
    EXPECT_EQ(std::string(FieldView(Statuses().front().id)), "{00000000-0000-0000-0000-0000000000AA}");
    const std::string mine = ReadFile(out);
    EXPECT_TRUE(mine == CurlCopy("http://127.0.0.1:" + std::to_string(ng.Port()) + "/" + name)) << size;
    EXPECT_EQ(mine.size(), size);
  }
  EXPECT_EQ(Occurrences(ng.AccessLog(), "\"1\""), 3) << "the own-traffic marker on every request";
}

TEST_F(HttpEngineTest, PartialFileResumesWithRangeAndACompleteOneIsNotRead) {
  Nginx ng(dir_);
  ASSERT_TRUE(ng.Start());
  const std::string body = RandomBytes(2'500'000, 7);
  WriteFile(ng.Www("v.flv"), body);
  const std::string out = dir_ / "v.flv";
  WriteFile(out, body.substr(0, 1'000'000));
  auto e = Run(Report(ng.Port(), "/v.flv"), out);
  EXPECT_EQ(CountOf(dscFinished), 1);
  EXPECT_EQ(Statuses().front().code, dscStarted);
  EXPECT_EQ(Statuses().front().total, 2'500'000);
  EXPECT_TRUE(ReadFile(out) == body);
  EXPECT_NE(ng.AccessLog().find("206 \"bytes=1000000-\""), std::string::npos) << ng.AccessLog();
  e.reset();

  // A complete file (a finish lost at shut-down): dscStarted, then dscFinished, nothing read.
  {
    std::lock_guard lock(gMutex);
    gStatuses.clear();
  }
  e = Run(Report(ng.Port(), "/v.flv"), out);
  EXPECT_EQ(Codes(), (std::vector<int>{dscStarted, dscFinished}));
  EXPECT_EQ(Statuses().front().total, 2'500'000);
  EXPECT_NE(ng.AccessLog().find("416 \"bytes=2500000-\""), std::string::npos);
  EXPECT_TRUE(ReadFile(out) == body);
}

TEST_F(HttpEngineTest, ServerWithoutRangeRestartsAndTruncates) {
  FaultServer fs(dir_);
  ASSERT_TRUE(fs.Start());
  const std::string out = dir_ / "v.flv";
  WriteFile(out, RandomBytes(900'000, 3));
  auto e = Run(Report(fs.Port(), "/plain/500000"), out);
  EXPECT_EQ(CountOf(dscFinished), 1);
  EXPECT_EQ(Statuses().front().total, 500'000);
  EXPECT_TRUE(ReadFile(out) == Pattern(0, 500'000));
}

// A new file has nothing to cut and is written without a truncation (which
// on ext4 makes the close wait for the whole file to reach the disk).
TEST_F(HttpEngineTest, NewFileIsWrittenWithoutATruncation) {
  Nginx ng(dir_);
  ASSERT_TRUE(ng.Start());
  const std::string body = RandomBytes(300'000, 11);
  WriteFile(ng.Www("new.flv"), body);
  const std::string out = dir_ / "new.flv";
  std::unique_ptr<THttpDownloader> e;
  // The engine's worker starts from a thread whose truncations fail.
  std::thread fenced([&] {
    ASSERT_TRUE(RefuseFtruncate());
    e = Run(Report(ng.Port(), "/new.flv"), out);
  });
  fenced.join();
  EXPECT_EQ(CountOf(dscFinished), 1);
  EXPECT_TRUE(ReadFile(out) == body);
}

TEST_F(HttpEngineTest, ShortTransfersResumeAndGiveUpWhenTheyAddNothing) {
  FaultServer fs(dir_);
  ASSERT_TRUE(fs.Start());
  auto e = Run(Report(fs.Port(), "/shortonce/300000/5000"), dir_ / "a.flv");
  EXPECT_EQ(CountOf(dscFinished), 1);
  EXPECT_TRUE(ReadFile(dir_ / "a.flv") == Pattern(0, 300'000));
  EXPECT_NE(fs.Log().find("\"Range\": \"bytes=295000-\""), std::string::npos);
  e.reset();
  {
    std::lock_guard lock(gMutex);
    gStatuses.clear();
  }
  e = Run(Report(fs.Port(), "/short/300000/5000"), dir_ / "b.flv");
  EXPECT_EQ(CountOf(dscFinished), 0);
  EXPECT_EQ(CountOf(dscFailed), 1);
  // The first answer added bytes; the three after it, whole again, add none.
  EXPECT_EQ(Occurrences(fs.Log(), "/short/300000/5000"), 4);
}

TEST_F(HttpEngineTest, UnusableAnswersFailAfterThreeAttempts) {
  FaultServer fs(dir_);
  ASSERT_TRUE(fs.Start());
  const std::string big = "http://127.0.0.1:" + std::to_string(fs.Port());
  struct Case {
    std::string url;
    std::int64_t total102;
    int requests;  // three that add nothing, after one that added bytes
  } cases[] = {
      {"/nocl/100000", -1, 3},                         // no Content-Length
      {"/404", -1, 3},                                 // an error page is never the video
      {"/big/5000000000/300000", 5'000'000'000LL, 4},  // 64-bit sizes; closes early
      {"/redirect?to=file:///etc/passwd", -1, 3},      // only http(s) on redirect
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(gMutex);
      gStatuses.clear();
    }
    const std::string out = dir_ / "out.bin";
    std::filesystem::remove(out);
    auto e = Run(Report(fs.Port(), c.url), out);
    EXPECT_EQ(CountOf(dscFailed), 1) << c.url;
    EXPECT_EQ(CountOf(dscFinished), 0) << c.url;
    EXPECT_EQ(Occurrences(fs.Log(), "\"path\": \"" + c.url + "\""), c.requests) << c.url;
    if (c.total102 > 0) {
      ASSERT_GE(Statuses().size(), 1u);
      EXPECT_EQ(Statuses().front().total, c.total102);
    } else {
      EXPECT_EQ(CountOf(dscStarted), 0) << c.url;
      EXPECT_EQ(ReadFile(out).size(), 0u) << c.url;
    }
  }
  // A redirect to http is followed.
  {
    std::lock_guard lock(gMutex);
    gStatuses.clear();
  }
  auto e = Run(Report(fs.Port(), "/redirect?to=" + big + "/plain/20000"), dir_ / "r.bin");
  EXPECT_EQ(CountOf(dscFinished), 1);
  EXPECT_TRUE(ReadFile(dir_ / "r.bin") == Pattern(0, 20000));
}

TEST_F(HttpEngineTest, RequestHeadersCarryMarkerAndOnlySafeValues) {
  FaultServer fs(dir_);
  ASSERT_TRUE(fs.Start());
  struct Case {
    std::string referer, agent;
    bool refererSent, agentSent;
  } cases[] = {
      {"http://page/", "Agent/1", true, true},
      {std::string(259, 'r'), std::string(260, 'a'), true, false},
      {"http://a/\nX-Evil: 1", "ok\x7f", false, false},
      {"", "", false, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    auto r = Report(fs.Port(), "/plain/100?case=" + std::to_string(i++));
    SetField(r.szReferer, c.referer);
    SetField(r.szUserAgent, c.agent);
    {
      std::lock_guard lock(gMutex);
      gStatuses.clear();
    }
    auto e = Run(r, dir_ / "h.bin");
    std::filesystem::remove(dir_ / "h.bin");
  }
  std::vector<std::string> lines;
  std::istringstream log(fs.Log());
  for (std::string l; std::getline(log, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_NE(lines[k].find("\"X-Quarrow-Own\": \"1\""), std::string::npos) << lines[k];
    EXPECT_EQ(lines[k].find("\"Referer\": null") == std::string::npos, cases[k].refererSent) << lines[k];
    EXPECT_EQ(lines[k].find("\"User-Agent\": null") == std::string::npos, cases[k].agentSent) << lines[k];
    EXPECT_EQ(lines[k].find("X-Evil"), std::string::npos);
  }
}

TEST_F(HttpEngineTest, StopEndsTheWorkerWithoutAnEndStatus) {
  FaultServer fs(dir_);
  ASSERT_TRUE(fs.Start());
  for (const std::string url : {"/stall/1000000/1000", "/noanswer"}) {
    {
      std::lock_guard lock(gMutex);
      gStatuses.clear();
    }
    THttpDownloader e("{00000000-0000-0000-0000-0000000000BB}", Collect, false, dir_ / "s.bin", Report(fs.Port(), url));
    ASSERT_TRUE(WaitFor([&] { return Occurrences(fs.Log(), url) == 1; }, 10000));
    e.Stop();
    EXPECT_FALSE(e.LeftBehind()) << url << ": the worker ended within the bounded wait";
    EXPECT_TRUE(Codes().empty()) << url << ": a stopped download sends nothing, not even dscStarted";
  }
}

TEST_F(HttpEngineTest, StalledServerIsGivenUp) {
  FaultServer fs(dir_);
  ASSERT_TRUE(fs.Start());
  HttpEngineOptions opt;
  opt.lowSpeedTimeSec = 1;
  opt.connectTimeoutSec = 2;
  // A body that stops after the headers, and a server that never answers.
  for (const std::string url : {"/stall/1000000/0", "/noanswer"}) {
    {
      std::lock_guard lock(gMutex);
      gStatuses.clear();
    }
    auto e = Run(Report(fs.Port(), url), dir_ / "s.bin", opt);
    EXPECT_EQ(CountOf(dscFailed), 1) << url;
    EXPECT_EQ(CountOf(dscFinished), 0) << url;
    EXPECT_EQ(Occurrences(fs.Log(), url), 3) << url;
  }
}

TEST_F(HttpEngineTest, ThumbnailIsTriedOnceAndReportedOnlyWhenMade) {
  Nginx ng(dir_);
  ASSERT_TRUE(ng.Start());
  WriteFile(ng.Www("t.flv"), RandomBytes(400'000, 9));
  for (bool made : {true, false}) {
    {
      std::lock_guard lock(gMutex);
      gStatuses.clear();
    }
    std::atomic<int> calls{0};
    std::string image;
    SetEngineThumbnailMaker([&](const std::string& video, const std::string& img) {
      ++calls;
      image = img;
      EXPECT_GT(std::filesystem::file_size(video), 102400u);
      return made;
    });
    const std::string out = dir_ / (made ? "t1.flv" : "t2.flv");
    auto e = Run(Report(ng.Port(), "/t.flv"), out);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(image, dir_ / "Thumbnail/{00000000-0000-0000-0000-0000000000AA}.jpg");
    EXPECT_EQ(CountOf(dscThumbnail), made ? 1 : 0);
    EXPECT_EQ(CountOf(dscFinished), 1);
  }
}

// Once its speed is known the engine pauses 20 ms before each block of at
// most 8192 bytes. The file's size is read at each progress report (the
// engine's own thread, right after it counted a block), so between two
// reports each new block sits behind a pause of its own: the bytes can only
// fall short of 8192 per 20 ms, whatever the machine's load. The server sends
// faster than that, so larger blocks or shorter pauses show.
TEST_F(HttpEngineTest, PacedEngineTakesOneBlockPerPause) {
  Nginx ng(dir_, "location /paced/ { limit_rate 2m; }");
  ASSERT_TRUE(ng.Start());
  std::filesystem::create_directories(ng.Www("paced"));
  WriteFile(ng.Www("paced/p.bin"), RandomBytes(24u << 20, 13));
  struct Tick {
    std::chrono::steady_clock::time_point at;
    std::uintmax_t size;
    std::int32_t speed;
  };
  std::mutex m;
  std::vector<Tick> ticks;
  const std::string out = dir_ / "p.bin";
  THttpDownloader e(
      "{00000000-0000-0000-0000-0000000000CC}",
      [&](const TDownloadStatus& st) {
        if (st.code != dscDownloading) return;
        const Tick t{std::chrono::steady_clock::now(), std::filesystem::file_size(out), st.speed};
        std::lock_guard lock(m);
        ticks.push_back(t);
      },
      false, out, Report(ng.Port(), "/paced/p.bin"));
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard lock(m);
        return ticks.size() >= 3;
      },
      60000));
  e.Stop();
  constexpr std::int64_t kBlock = 8192, kPauseUs = 20000;
  std::lock_guard lock(m);
  ASSERT_GT(ticks[0].speed, 200) << "the first sample turns the pacing on";
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    if (ticks[i - 1].speed <= 200) continue;  // a sample this slow turns it off
    const auto bytes = static_cast<std::int64_t>(ticks[i].size - ticks[i - 1].size);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(ticks[i].at - ticks[i - 1].at).count();
    EXPECT_GT(bytes, 0) << "report " << i;
    EXPECT_LE(bytes * kPauseUs, kBlock * us) << "report " << i << ": " << bytes << " bytes in " << us << " us";
    EXPECT_LE(ticks[i].speed, kBlock * 1'000'000 / kPauseUs) << "report " << i << ": the speed shown";
  }
}

// A report handed to the task manager becomes a file, a node in the task
// list and statuses on the user-interface thread, through the real engines.
TEST_F(HttpEngineTest, ReportToFinishedFileThroughTheTaskManager) {
  Nginx ng(dir_);
  ASSERT_TRUE(ng.Start());
  const std::string body = RandomBytes(700'000, 11);
  WriteFile(ng.Www("Clip01.flv"), body);
  platform::SetAppFolderForTesting(dir_.path());
  {
    TTaskManager tm(dir_ / "Downloads/", dir_ / "Thumbnail/");
    std::vector<TDownloadStatus> seen;
    std::string file;
    tm.OnStatus = [&](const TDownloadStatus& st) { seen.push_back(st); };
    tm.OnTaskAdded = [&](const std::string& name, const TTaskRecord& r, bool started) {
      EXPECT_EQ(name, "clip01");
      EXPECT_TRUE(started);
      file = taskrec::FileNameOf(r);
    };
    auto report = Report(ng.Port(), "/Clip01.flv");
    SetField(report.szFileExt, ".flv");
    tm.HandleReport(report);
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(PumpUntil([&] { return !seen.empty() && seen.back().code == dscFinished; }, 30000));
    EXPECT_EQ(seen.front().code, dscStarted);
    EXPECT_EQ(seen.front().total, 700'000);
    EXPECT_TRUE(ReadFile(file) == body);
    TTaskRecord r = MakeZeroed<TTaskRecord>();
    ASSERT_EQ(tm.TaskList()->Count(), 1);
    r = tm.TaskList()->ReadChecked(0);
    EXPECT_EQ(r.TotalSize, 700'000);
    EXPECT_EQ(r.bFinished, 1);
  }
  platform::SetAppFolderForTesting("");
}

TEST_F(HttpEngineTest, MalformedAddressFailsWithoutAFile) {
  auto r = Report(1, "/x.flv");
  SetField(r.szHost, "127.0.0.1:1 bad host");
  auto e = Run(r, dir_ / "bad.flv");
  EXPECT_EQ(Codes(), std::vector<int>{dscFailed});
  EXPECT_FALSE(Exists(dir_ / "bad.flv")) << "the address is checked before the file is made";
}

// Finished means the server's current file byte for byte. Each wrong answer
// is refused before anything of it is written (or the file is cut back to
// where the attempt began when the answer shows itself wrong later), or makes
// the engine fetch the file again from its first byte when the bytes held
// cannot be shown to belong to it; the good answer that follows completes the
// file, and an answer that adds bytes is followed by a request for the rest.
// A file taken away while it downloads, a link in its place, a file of two
// names or no regular file, or a file put there or changed by someone else is
// never reported finished, nor written into. The file is opened through the
// folder a guard checked, whatever a link on the way points to later.
TEST_F(HttpEngineTest, HostileAnswersNeverEndFinishedWithAWrongFile) {
  FaultServer fs(dir_);
  ASSERT_TRUE(fs.Start());
  const std::string log = dir_ / "Quarrow.log";
  PZLogInit(log);
  constexpr std::size_t n = 200'000, k = 50'000;
  // What becomes of the file while the first answer is under way.
  enum Taken { kNothing, kFile, kFolder, kReplaced, kZeroed };
  // What stands in the file's place when the engine starts: the partial
  // bytes (or nothing), a link to another file, the partial file with a
  // second name, a device; or the file is reached through another account's
  // link that the guard checked and its owner then points elsewhere.
  enum Stand { kPartial, kLink, kHardLink, kDevice, kTheirLink };
  // An earlier engine of the task left the partial file; before this one
  // starts, it is kept, or another file of its size takes its place, or
  // 1,000 bytes are added to it, or it is rewritten in place with zeros.
  enum Before { kNoEarlier, kKept, kSameSize, kAppended, kZeroedInPlace };
  const std::string whole = "\"Range\": null", tail = "\"Range\": \"bytes=50000-\"";
  struct Case {
    std::string url;
    std::size_t partial;  // correct bytes the file holds when the engine starts
    Taken taken;
    Stand stand;
    std::string failure;  // empty: ends finished; else the reason it fails with
    std::size_t version;  // of the server's file that it ends with
    // What each request carried, in order; none: twice the range the file held.
    std::vector<std::string> asked;
    std::string logged;  // a line of the log that says what was done
    Before before = kNoEarlier;
  } cases[] = {
      {"/hostile/tworanges/200000/50000", k, kNothing, kPartial, "", 0, {}, ""},
      {"/hostile/badlength/200000/50000", k, kNothing, kPartial, "", 0, {}, ""},
      {"/hostile/twolengths/200000/0", 0, kNothing, kPartial, "", 0, {}, ""},
      {"/hostile/listlength/200000/0", 0, kNothing, kPartial, "", 0, {}, ""},
      {"/hostile/empty/200000/50000", k, kNothing, kPartial, "", 0, {}, ""},
      {"/hostile/overlong/200000/50000", k, kNothing, kPartial, "", 0, {}, ""},
      {"/gate/200000?flag=" + dir_ / "flag1", 0, kFile, kPartial, "", 0, {}, ""},
      {"/gate/200000?flag=" + dir_ / "flag2",
       0,
       kFolder,
       kPartial,
       "cannot open the file: No such file or directory",
       0,
       {},
       ""},
      {"/range/200000?link", 0, kNothing, kLink, "a link stands in the file's place", 0, {}, ""},
      // A changed weak tag, or a date that changed beside a tag that went,
      // shows another version; a weak tag is never sent in If-Range, the date
      // goes instead.
      {"/changed/weak/200000/50000",
       0,
       kNothing,
       kPartial,
       "",
       1,
       {whole, tail + ", \"If-Range\": null", whole},
       "the server's file changed (ETag W/\"v1\", it was W/\"v0\"): starting again from the first byte"},
      {"/changed/weaksamedate/200000/50000",
       0,
       kNothing,
       kPartial,
       "",
       1,
       {whole, tail + ", \"If-Range\": \"Mon, 07 Dec 2026 10:00:00 GMT\"", whole},
       "the server's file changed (ETag W/\"v1\", it was W/\"v0\"): starting again from the first byte"},
      {"/changed/droppedtag/200000/50000",
       0,
       kNothing,
       kPartial,
       "",
       1,
       {whole, tail + ", \"If-Range\": \"\\\"v0\\\"\"", whole},
       "the server's file changed (Last-Modified Mon, 07 Dec 2026 11:00:00 GMT, it was Mon, 07 Dec 2026 10:00:00 GMT): "
       "starting again from the first byte"},
      // Answers that cannot show the file is whole: a part to a request for
      // all of it, a complete length of "*", a 416 that names no length.
      {"/hostile/partialwhole/200000/0",
       0,
       kNothing,
       kPartial,
       "",
       0,
       {whole, whole},
       "attempt 1 failed: the server sent a part of the file (206) to a request for all of it: refused"},
      {"/hostile/startotal/200000/50000",
       k,
       kNothing,
       kPartial,
       "",
       0,
       {tail, whole},
       "the server does not say its file's complete length (\"*\"): starting again from the first byte"},
      {"/bare416/200000",
       k,
       kNothing,
       kPartial,
       "",
       0,
       {tail, whole},
       "the server refused the rest of the file (416) without saying its length: starting again from the first byte"},
      // A complete file taken away while the 416 that says so is on its way.
      {"/gate416/200000?flag=" + dir_ / "flag3",
       n,
       kFile,
       kPartial,
       "",
       0,
       {"\"Range\": \"bytes=200000-\"", whole},
       "attempt 1 failed: the file was deleted while it downloaded"},
      // Another file renamed onto the download's place is left as it is.
      {"/gate/200000?flag=" + dir_ / "flag4",
       0,
       kReplaced,
       kPartial,
       "the download's file was replaced by another one: it is left as it is",
       0,
       {whole},
       ""},
      // A 200 is the whole file only when it says no range and holds the
      // length its version has: after a first answer that ended at byte
      // 50,000 (ETag "s" of 200,000 bytes), the rest comes as a 200 with a
      // Content-Range, or as a 200 of 150,000 bytes under the same tag or
      // date; or the very first answer is a 200 of the range 0-49999.
      {"/lying/range200/200000/50000",
       0,
       kNothing,
       kPartial,
       "",
       0,
       {whole, tail, tail},
       "attempt 1 failed: the whole answer (200) carries a Content-Range: it is a part of the file"},
      {"/lying/short200/200000/50000",
       0,
       kNothing,
       kPartial,
       "",
       0,
       {whole, tail + ", \"If-Range\": \"\\\"s\\\"\"", tail},
       "attempt 1 failed: the whole answer (200) holds 150000 bytes, the same version of the file 200000: it is a part "
       "of the file"},
      {"/lying/short200date/200000/50000",
       0,
       kNothing,
       kPartial,
       "",
       0,
       {whole, tail + ", \"If-Range\": \"Mon, 07 Dec 2026 10:00:00 GMT\"", tail},
       "attempt 1 failed: the whole answer (200) holds 150000 bytes, the same version of the file 200000: it is a part "
       "of the file"},
      {"/lying/first/200000/50000",
       0,
       kNothing,
       kPartial,
       "",
       0,
       {whole, whole},
       "attempt 1 failed: the whole answer (200) carries a Content-Range: it is a part of the file"},
      // Coded bytes are never the file's: a gzip 206 to the resume is
      // refused, and a server that only sends gzip is given up.
      {"/lying/gzip206/200000/50000",
       0,
       kNothing,
       kPartial,
       "",
       0,
       {whole, tail, tail},
       "attempt 1 failed: the answer is encoded (gzip): its bytes are not the file's"},
      {"/gzip/200000", 0, kNothing, kPartial, "the answer is encoded (gzip): its bytes are not the file's", 0,
       std::vector<std::string>(3, whole), ""},
      // Each valid piece of a range the server caps is progress.
      {"/capped/200000/50000",
       0,
       kNothing,
       kPartial,
       "",
       0,
       {whole, tail, "\"Range\": \"bytes=100000-\"", "\"Range\": \"bytes=150000-\""},
       "the server ended the transfer at byte 100000 of 200000: asking for the rest"},
      // The range unit in another case.
      {"/unitcase/200000", k, kNothing, kPartial, "", 0, {tail}, ""},
      // The partial file rewritten in place (same size) while the answer to
      // its resume is awaited.
      {"/waitrange/200000?flag=" + dir_ / "flag5",
       k,
       kZeroed,
       kPartial,
       "the download's file was changed by another program: it is left as it is",
       0,
       {tail},
       ""},
      // Never written into: a file of two names, a device.
      {"/range/200000?hardlink",
       k,
       kNothing,
       kHardLink,
       "the download's file has another name (a hard link): it is not written into",
       0,
       {},
       ""},
      {"/range/200000?device",
       0,
       kNothing,
       kDevice,
       "not a regular file stands in the file's place: it is not written into",
       0,
       {},
       ""},
      // What an earlier engine of the task left is continued only as it left
      // it: the same file, size and modification time.
      {"/range/200000?kept", k, kNothing, kPartial, "", 0, {tail}, "", kKept},
      {"/range/200000?samesize",
       k,
       kNothing,
       kPartial,
       "the download's file was replaced by another one: it is left as it is",
       0,
       {},
       "",
       kSameSize},
      {"/range/200000?appended",
       k,
       kNothing,
       kPartial,
       "the file holds 51000 bytes, not the 50000 this download left: it is left as it is",
       0,
       {},
       "",
       kAppended},
      {"/range/200000?zeroed",
       k,
       kNothing,
       kPartial,
       "the download's file was changed by another program: it is left as it is",
       0,
       {},
       "",
       kZeroedInPlace},
      // A new start and a resume through another account's link, checked
      // while it led to the download folder, then pointed at the user's.
      {"/range/200000?theirs-new", 0, kNothing, kTheirLink, "", 0, {whole}, ""},
      {"/range/200000?theirs-resume", k, kNothing, kTheirLink, "", 0, {tail}, ""},
  };
  const bool asRoot = ::geteuid() == 0;
  const std::vector<uid_t> others = asRoot ? othertest::FreeUids(1, 62400) : std::vector<uid_t>{};
  ASSERT_TRUE(!asRoot || others.size() == 1u);
  // Another account reaches the sticky folder its link is in.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  const std::string sticky = dir_ / "sticky", theirLink = sticky + "/link", home = dir_ / "home/";
  const std::string victim = dir_ / "victim.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    if ((c.stand == kTheirLink || c.stand == kDevice) && !asRoot) continue;
    {
      std::lock_guard lock(gMutex);
      gStatuses.clear();
    }
    const std::string folder = dir_ / "out/";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string file = folder + "f.flv";
    // The path the engine is given: the file's, or one through their link.
    const std::string out = c.stand == kTheirLink ? theirLink + "/f.flv" : file;
    if (c.partial) {
      WriteFile(file, Pattern(0, c.partial));
      // Older than any write the row makes, whatever the clock's grain.
      std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
    if (c.stand == kLink) {
      WriteFile(victim, "not yours");
      std::filesystem::create_symlink(victim, file);
    } else if (c.stand == kHardLink) {
      std::filesystem::create_hard_link(file, folder + "second.flv");
    } else if (c.stand == kDevice) {
      ASSERT_EQ(::mknod(file.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    }
    HttpEngineOptions opt;
    opt.thumbFolder = dir_ / "Thumbnail/";
    if (c.before != kNoEarlier) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      opt.memory = std::make_shared<HttpTaskResumeAndFailure>();
      opt.memory->SetLeft({true, st.st_dev, st.st_ino, st.st_size,
                           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
      if (c.before == kSameSize) {
        WriteFile(dir_ / "other", std::string(c.partial, 'o'));
        std::filesystem::rename(dir_ / "other", file);
      } else if (c.before == kAppended) {
        std::ofstream(file, std::ios::binary | std::ios::app) << std::string(1000, 'x');
      } else if (c.before == kZeroedInPlace) {
        WriteFile(file, std::string(c.partial, '\0'));
      }
    }
    platform::UniqueFd checked;
    if (c.stand == kTheirLink) {
      std::filesystem::remove_all(sticky);
      std::filesystem::remove_all(home);
      std::filesystem::create_directories(sticky);
      std::filesystem::create_directories(home);
      ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
      WriteFile(home + "f.flv", "precious");
      auto point = [&](const std::string& to) {
        return othertest::AsUser(others[0], [&] {
          ::unlink(theirLink.c_str());
          return ::symlink(to.c_str(), theirLink.c_str()) == 0 ? 0 : 1;
        });
      };
      ASSERT_EQ(point(folder), 0);
      TTaskFiles guard;
      guard.SetDownloadFolders({folder});
      checked = guard.CheckedFolder(out, true, "resuming");
      ASSERT_TRUE(checked) << "the way through their link leads to the download folder now";
      ASSERT_EQ(point(home), 0);
      opt.folder = checked.get();
    }
    std::string kept = c.stand == kDevice ? std::string() : ReadFile(file);
    THttpDownloader e("{00000000-0000-0000-0000-0000000000DD}", Collect, false, out, Report(fs.Port(), c.url), opt);
    if (c.taken != kNothing) {
      // The engine holds its file open before it asks.
      ASSERT_TRUE(WaitFor([&] { return Occurrences(fs.Log(), c.url) == 1; }, 30000));
      if (c.taken == kReplaced) {
        WriteFile(dir_ / "other", "other\n");
        std::filesystem::rename(dir_ / "other", out);
      } else if (c.taken == kZeroed) {
        WriteFile(out, std::string(c.partial, '\0'));
      } else {
        std::filesystem::remove_all(c.taken == kFile ? out : folder);
      }
      kept = ReadFile(out);
      WriteFile(c.url.substr(c.url.find('=') + 1), "");
    }
    ASSERT_TRUE(WaitFor([] { return CountOf(dscFinished) + CountOf(dscFailed) > 0; }, 60000));
    std::vector<std::string> asked;
    std::istringstream requests(fs.Log());
    for (std::string l; std::getline(requests, l);)
      if (l.find("\"" + c.url + "\"") != std::string::npos) asked.push_back(l);
    for (const std::string& l : asked)
      EXPECT_NE(l.find("\"Accept-Encoding\": \"identity\""), std::string::npos) << "only the file's own bytes: " << l;
    if (c.failure.empty()) {
      EXPECT_EQ(CountOf(dscFinished), 1);
      EXPECT_TRUE(ReadFile(file) == Pattern(0, n, c.version)) << ReadFile(file).size() << " bytes";
      // The answer after a wrong one asks for what the file held before it.
      std::vector<std::string> expected = c.asked;
      if (expected.empty()) {
        const std::string range = c.partial ? "\"bytes=" + std::to_string(c.partial) + "-\"" : "null";
        expected.assign(2, "\"Range\": " + range);
      }
      EXPECT_EQ(asked.size(), expected.size());
      for (std::size_t i = 0; i < std::min(asked.size(), expected.size()); ++i)
        EXPECT_NE(asked[i].find(expected[i]), std::string::npos) << asked[i];
      if (c.stand == kTheirLink) {
        EXPECT_TRUE(ReadFile(home + "f.flv") == "precious")
            << ReadFile(home + "f.flv").size() << " bytes: written where the link led later";
      }
    } else {
      EXPECT_EQ(CountOf(dscFinished), 0);
      EXPECT_EQ(CountOf(dscFailed), 1);
      EXPECT_EQ(e.Failure(), c.failure);
      if (c.stand == kLink) {
        EXPECT_TRUE(ReadFile(victim) == "not yours") << "written through the link";
        EXPECT_EQ(Occurrences(fs.Log(), c.url), 0);
      } else if (c.taken == kFile || c.taken == kFolder) {
        EXPECT_FALSE(Exists(out));
      } else {
        EXPECT_TRUE(ReadFile(file) == kept) << ReadFile(file).size() << " bytes: the file is left as it is";
        EXPECT_EQ(asked.size(), c.asked.size()) << "never asked for a tail of it";
      }
    }
    if (!c.logged.empty()) {
      EXPECT_NE(ReadFile(log).find("HTTP download " + out + ": " + c.logged), std::string::npos) << ReadFile(log);
    }
  }
  PZLogUninit();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
  if (!asRoot) QW_NEEDS_CAPABILITY("root, to make a device and to act as another account");
}

namespace {

// Engines whose every start first runs `before`: what another account does
// between the guard's check and the engine's open.
class EnginesAfterACheck : public TDownLoaderManager {
 public:
  using TDownLoaderManager::TDownLoaderManager;
  bool Start(std::string_view id, std::string_view path, bool startLater, const TSnifferReport& report) override {
    if (before) before();
    return TDownLoaderManager::Start(id, path, startLater, report);
  }
  std::function<void()> before;
};

}  // namespace

// Starting a task, the task manager checks its folder through the folder it
// opens and the engine writes through that very folder: a link of another
// account on the way, led to the download folder for the check and pointed
// at the user's folder right after it, sends no byte there. A new start and
// a resume.
TEST_F(HttpEngineTest, StartedTaskIsWrittenWhereTheGuardLooked) {
  if (::geteuid() != 0) QW_NEEDS_CAPABILITY("root, to act as another account");
  const std::vector<uid_t> others = othertest::FreeUids(1, 62500);
  ASSERT_EQ(others.size(), 1u);
  FaultServer fs(dir_);
  ASSERT_TRUE(fs.Start());
  platform::SetAppFolderForTesting(dir_.path());
  // Another account reaches the sticky folder its link is in.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  const std::string downloads = dir_ / "Downloads/", home = dir_ / "home/", sticky = dir_ / "sticky";
  const std::string link = sticky + "/link";
  for (const std::string& d : {downloads, home, sticky}) std::filesystem::create_directories(d);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  auto point = [&](const std::string& to) {
    return othertest::AsUser(others[0], [&] {
      ::unlink(link.c_str());
      return ::symlink(to.c_str(), link.c_str()) == 0 ? 0 : 1;
    });
  };
  for (const std::size_t partial : {std::size_t{0}, std::size_t{50'000}}) {
    SCOPED_TRACE(partial);
    std::filesystem::remove(downloads + "f.flv");
    if (partial) WriteFile(downloads + "f.flv", Pattern(0, partial));
    WriteFile(home + "f.flv", "precious");
    ASSERT_EQ(point(downloads), 0);
    auto engines = std::make_unique<EnginesAfterACheck>(downloads, dir_ / "Thumbnail/");
    engines->before = [&] { EXPECT_EQ(point(home), 0); };
    TTaskManager tm(downloads, dir_ / "Thumbnail/", {}, std::move(engines));
    std::vector<int> codes;
    tm.OnStatus = [&](const TDownloadStatus& st) { codes.push_back(st.code); };
    auto rec = MakeZeroed<TTaskRecord>();
    SetField(rec.ID, partial ? "{11111111-2222-3333-4444-000000000001}" : "{11111111-2222-3333-4444-000000000000}");
    taskrec::SetFileName(rec, link + "/f.flv");
    rec.report = Report(fs.Port(), "/range/200000?" + std::to_string(partial));
    ASSERT_TRUE(tm.StartTask(&rec));
    ASSERT_TRUE(
        PumpUntil([&] { return !codes.empty() && (codes.back() == dscFinished || codes.back() == dscFailed); }, 60000));
    EXPECT_EQ(codes.back(), dscFinished);
    EXPECT_TRUE(ReadFile(downloads + "f.flv") == Pattern(0, 200'000)) << ReadFile(downloads + "f.flv").size();
    EXPECT_TRUE(ReadFile(home + "f.flv") == "precious")
        << ReadFile(home + "f.flv").size() << " bytes: written where the link led after the check";
  }
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
  platform::SetAppFolderForTesting("");
}

// A failed download says why: in the log and to whoever shows the task.
TEST_F(HttpEngineTest, FailedDownloadSaysWhy) {
  FaultServer fs(dir_);
  ASSERT_TRUE(fs.Start());
  const std::string log = dir_ / "Quarrow.log";
  PZLogInit(log);
  struct Case {
    std::string url, out;
    rlim_t fileLimit;  // a full disk: writes past it fail
    std::string why;
  } cases[] = {
      {"/range/300000?full", dir_ / "full.flv", 100'000, "cannot write the file: File too large"},
      {"/short/300000/50000", dir_ / "short.flv", RLIM_INFINITY,
       "the server ended the transfer at byte 250000 of 300000"},
      {"/range/300000?ro", "/proc/quarrow-test.flv", RLIM_INFINITY, "cannot open the file: No such file or directory"},
  };
  const sighandler_t oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  for (const Case& c : cases) {
    {
      std::lock_guard lock(gMutex);
      gStatuses.clear();
    }
    rlimit lim = old;
    lim.rlim_cur = std::min(c.fileLimit, old.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    auto e = Run(Report(fs.Port(), c.url), c.out);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(CountOf(dscFailed), 1) << c.url;
    EXPECT_EQ(e->Failure().rfind(c.why, 0), 0u) << c.url << ": " << e->Failure();
    EXPECT_NE(ReadFile(log).find("HTTP download " + c.out + " failed (status 103): " + c.why), std::string::npos)
        << ReadFile(log);
  }
  std::signal(SIGXFSZ, oldHandler);
  PZLogUninit();
}

// A resume never joins two versions of a file. A task paused mid-way whose
// server file then changed is fetched again from its first byte: within one
// run the validator the server gave tells (also for a change of the same
// length), after a restart the length the task list recorded does. Nor is a
// file put in the paused task's place continued.
TEST_F(HttpEngineTest, ResumeOntoAChangedServerFileStartsAgain) {
  Nginx ng(dir_, "limit_rate 512k;");
  ASSERT_TRUE(ng.Start());
  const std::string log = dir_ / "Quarrow.log";
  PZLogInit(log);
  platform::SetAppFolderForTesting(dir_.path());
  // The engine's first thumbnail step holds it until it is asked to stop, so
  // the pause comes mid-way by construction.
  std::atomic<bool> holding{false}, pauseArmed{false}, release{false};
  SetEngineThumbnailMaker([&](const std::string&, const std::string&) {
    if (!pauseArmed.exchange(false)) return false;
    holding = true;
    WaitFor([&] { return release.load(); }, 60000);
    return false;
  });
  struct Case {
    std::string name;
    std::size_t newSize;
    bool restart;     // the program ends while the task is paused
    bool replaced;    // another file is put in the task's place instead
    std::string why;  // the log line that says why it starts again, or fails
  } cases[] = {
      {"another length in one run", 400'000, false, false, "the server sent the whole file to a request from byte "},
      {"the same length in one run", 700'000, false, false, "the server sent the whole file to a request from byte "},
      {"another length after a restart", 400'000, true, false, "the server's file is now 400000 bytes, it was 700000"},
      {"another file in its place", 700'000, false, true,
       "failed (status 103): the download's file was replaced by another one: it is left as it is"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "v" + std::to_string(round++) + ".flv";
    const std::string before = RandomBytes(700'000, 100 + round), after = RandomBytes(c.newSize, 200 + round);
    WriteFile(ng.Www(name), before);
    auto report = Report(ng.Port(), "/" + name);
    SetField(report.szFileExt, ".flv");
    std::vector<int> codes;
    std::string id, file;
    auto tm = std::make_unique<TTaskManager>(dir_ / "Downloads/", dir_ / "Thumbnail/");
    auto watch = [&](TTaskManager& m) { m.OnStatus = [&](const TDownloadStatus& st) { codes.push_back(st.code); }; };
    watch(*tm);
    tm->OnTaskAdded = [&](const std::string&, const TTaskRecord& r, bool) {
      id = taskrec::TrimmedId(r);
      file = taskrec::FileNameOf(r);
    };
    pauseArmed = true;
    holding = release = false;
    tm->HandleReport(report);
    ASSERT_FALSE(id.empty());
    auto recorded = [&] {
      auto r = MakeZeroed<TTaskRecord>();
      return tm->ReadTask(id, r) ? r.TotalSize : -1;
    };
    ASSERT_TRUE(PumpUntil([&] { return holding.load() && recorded() == 700'000; }, 60000));
    // Pause: the engine stops at the block it holds.
    tm->Engines()->EngineAt(tm->Engines()->FindEngine(id))->RequestStop();
    release = true;
    tm->StopTask(id);
    const std::uintmax_t partial = std::filesystem::file_size(file);
    ASSERT_GT(partial, 102'400u);
    ASSERT_LT(partial, 700'000u);
    EXPECT_TRUE(ReadFile(file) == before.substr(0, partial));

    if (c.replaced) {
      WriteFile(dir_ / "other", "other\n");
      std::filesystem::rename(dir_ / "other", file);
    } else {
      // The server's file changes (another time stamp, whatever its length).
      const auto stamp = std::filesystem::last_write_time(ng.Www(name));
      WriteFile(ng.Www(name + ".new"), after);
      std::filesystem::last_write_time(ng.Www(name + ".new"), stamp + std::chrono::hours(1));
      std::filesystem::rename(ng.Www(name + ".new"), ng.Www(name));
    }
    if (c.restart) {
      tm.reset();
      tm = std::make_unique<TTaskManager>(dir_ / "Downloads/", dir_ / "Thumbnail/");
      watch(*tm);
    }
    codes.clear();
    auto task = MakeZeroed<TTaskRecord>();
    ASSERT_TRUE(tm->ReadTask(id, task));
    EXPECT_EQ(task.TotalSize, 700'000);
    ASSERT_TRUE(tm->StartTask(&task));
    ASSERT_TRUE(
        PumpUntil([&] { return !codes.empty() && (codes.back() == dscFinished || codes.back() == dscFailed); }, 60000));
    if (c.replaced) {
      EXPECT_EQ(codes.back(), dscFailed);
      EXPECT_TRUE(ReadFile(file) == "other\n")
          << ReadFile(file).size() << " bytes: nothing is added to a file put in its place";
      EXPECT_EQ(Occurrences(ng.AccessLog(), "\"bytes=6-\""), 0);
      EXPECT_NE(ReadFile(log).find("HTTP download " + file + " " + c.why), std::string::npos) << ReadFile(log);
      continue;
    }
    EXPECT_TRUE(ReadFile(file) == after) << ReadFile(file).size() << " bytes";
    EXPECT_NE(ng.AccessLog().find("/" + name + " HTTP/1.1 2"), std::string::npos);
    EXPECT_NE(ng.AccessLog().find("\"bytes=" + std::to_string(partial) + "-\""), std::string::npos)
        << "the resume asked for the rest";
    EXPECT_NE(ReadFile(log).find("HTTP download " + file + ": " + c.why), std::string::npos) << ReadFile(log);
    ASSERT_TRUE(tm->ReadTask(id, task));
    EXPECT_EQ(task.TotalSize, static_cast<std::int64_t>(c.newSize));
    EXPECT_EQ(task.bFinished, 1);
  }
  platform::SetAppFolderForTesting("");
  PZLogUninit();
}
