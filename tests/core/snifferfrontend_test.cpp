// The sniffer front-end against a scripted fake sniffer program: how it is
// started, what the intake keeps, and the restart after the program ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/SnifferFrontEnd.h"
#include "platform/Process.h"
#include "tests/core/QtTestApp.h"
#include "tests/core/TestUtil.h"
#include "tests/support/Capability.h"

using namespace std::chrono;

namespace {

struct Start {
  long long ms = 0;
  int pid = 0;
  std::string line;
};

class SnifferUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coretest::App();
    setenv("FAKE_SNIFFER_SCRIPT", (dir_ / "script").c_str(), 1);
    setenv("FAKE_SNIFFER_LOG", (dir_ / "log").c_str(), 1);
  }
  void TearDown() override {
    for (const Start& s : Starts()) ::kill(s.pid, SIGKILL);
    unsetenv("FAKE_SNIFFER_SCRIPT");
    unsetenv("FAKE_SNIFFER_LOG");
  }
  void Script(const std::string& text) { coretest::WriteFile(dir_ / "script", text); }
  std::vector<Start> Starts() const {
    std::vector<Start> out;
    std::istringstream in(coretest::ReadFile(dir_ / "log"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("start ", 0) != 0) continue;
      Start s;
      std::istringstream l(line);
      std::string word;
      l >> word >> s.ms >> word >> s.pid;
      s.line = line;
      out.push_back(s);
    }
    return out;
  }
  bool Logged(const std::string& part) const {
    return coretest::ReadFile(dir_ / "log").find(part) != std::string::npos;
  }
  // The sniffer's own log, as the front-end hands it over.
  std::string NetLog(const char* suffix = "") const {
    return coretest::ReadFile(dir_ / ("netlog.txt" + std::string(suffix)));
  }
  // The fake captures nothing; by default it counts as able to.
  std::unique_ptr<TManagerSnifferUrl> Make(
      const std::string& program = FAKE_SNIFFER_PATH,
      TManagerSnifferUrl::CaptureCheck canCapture = [](const std::string&) { return true; }) {
    auto m = std::make_unique<TManagerSnifferUrl>(program, true, lock_, std::move(canCapture), dir_ / "netlog.txt");
    m->OnReport = [this](const TSnifferReport& r) { got_.push_back(r); };
    m->OnStateChanged = [this] { ++stateChanges_; };
    return m;
  }
  std::vector<std::string> Urls() const {
    std::vector<std::string> out;
    for (const auto& r : got_) out.emplace_back(FieldView(r.szUrl));
    return out;
  }

  coretest::TempDir dir_;
  std::string lock_ = "Quarrow fake lock " + std::to_string(getpid());
  std::vector<TSnifferReport> got_;
  int stateChanges_ = 0;
};

int GrantCapture(const std::string& file) {
  platform::SpawnOptions o;
  o.program = "setcap";
  o.args = {"cap_net_raw=ep", file};
  o.stdoutToNull = o.stderrToNull = true;
  auto c = platform::Spawn(o);
  return c ? c->waitOrKill(std::chrono::seconds(20)).value_or(-1) : -1;
}

// The raw attribute as the kernel stores it: revision and flags, then
// (permitted, inheritable) pairs, then in revision 3 the namespace's root.
std::string Caps(std::uint32_t magic, std::uint32_t permitted, std::size_t size, std::uint32_t rootId = 0) {
  std::string out(size, '\0');
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4 && at + i < size; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(0, magic);
  put(4, permitted);
  if (size >= 24) put(20, rootId);
  return out;
}

TEST(SnifferCapture, FileCapabilityRuleTable) {
  constexpr std::uint32_t kNetRaw = 1u << 13, kNetAdmin = 1u << 12;
  struct Case {
    const char* what;
    std::string attr;
    bool grants;
  } cases[] = {
      {"cap_net_raw=ep", Caps(0x02000001, kNetRaw, 20), true},
      {"cap_net_raw,cap_net_admin=eip", Caps(0x02000001, kNetRaw | kNetAdmin, 20), true},
      {"cap_net_raw=p (not effective)", Caps(0x02000000, kNetRaw, 20), false},
      {"cap_net_admin=ep only", Caps(0x02000001, kNetAdmin, 20), false},
      {"revision 1", Caps(0x01000001, kNetRaw, 12), true},
      {"revision 3, this namespace", Caps(0x03000001, kNetRaw, 24, 0), true},
      {"revision 3, another namespace", Caps(0x03000001, kNetRaw, 24, 100000), false},
      {"revision 2 cut short", Caps(0x02000001, kNetRaw, 12), false},
      {"revision 2 too long", Caps(0x02000001, kNetRaw, 24), false},
      {"unknown revision", Caps(0x07000001, kNetRaw, 20), false},
      {"empty", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TManagerSnifferUrl::FileCapsGrantCapture(c.attr.data(), c.attr.size()), c.grants) << c.what;
}

TEST(SnifferCapture, CannotCaptureTextGivesTheCommand) {
  struct Case {
    std::string program, command;
  } cases[] = {
      {"/opt/quarrow/Ravelock", "setcap cap_net_raw=ep /opt/quarrow/Ravelock"},
      {"/home/a b/Ravelock", "setcap cap_net_raw=ep '/home/a b/Ravelock'"},
      {"/tmp/it's/Ravelock", "setcap cap_net_raw=ep '/tmp/it'\\''s/Ravelock'"},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(TManagerSnifferUrl::CannotCaptureText(c.program).contains(QString::fromStdString(c.command)))
        << TManagerSnifferUrl::CannotCaptureText(c.program).toStdString();
}

// The check is made on the real attribute, for a user other than root:
// without the capability the program is not started at all (it would only
// end again), and once it is granted the watchdog starts it.
TEST_F(SnifferUrlTest, ProgramThatCannotCaptureWaitsForTheCapability) {
  if (::geteuid() != 0) QW_NEEDS_CAPABILITY("root, to grant a file capability");
  namespace fs = std::filesystem;
  const std::string copy = dir_ / "sniffer-copy";
  fs::copy_file(FAKE_SNIFFER_PATH, copy);
  EXPECT_TRUE(TManagerSnifferUrl::SnifferCanCapture(copy, 0)) << "root captures";
  EXPECT_FALSE(TManagerSnifferUrl::SnifferCanCapture(copy, 1000));
  Script("hang\n");
  auto m = Make(copy, [](const std::string& p) { return TManagerSnifferUrl::SnifferCanCapture(p, 1000); });
  EXPECT_TRUE(m->CannotCapture());
  EXPECT_TRUE(m->Watching());
  EXPECT_EQ(m->SnifferPid(), -1);
  EXPECT_FALSE(m->Running());

  ASSERT_EQ(GrantCapture(copy), 0);
  EXPECT_TRUE(TManagerSnifferUrl::SnifferCanCapture(copy, 1000));
  ASSERT_TRUE(
      coretest::PumpUntil([&] { return m->Running() && stateChanges_ >= 2; }, 3 * TManagerSnifferUrl::kRestartDelayMs));
  EXPECT_FALSE(m->CannotCapture());
  ASSERT_TRUE(coretest::PumpUntil([&] { return !Starts().empty(); }, 5000));
  EXPECT_EQ(Starts().size(), 1u) << "started once, when it could capture";
}

TEST_F(SnifferUrlTest, StartedWithOnlyAPrivateChannelAndNeverEnded) {
  Script("hang\n");
  auto m = Make();
  ASSERT_TRUE(m->Watching());
  ASSERT_TRUE(coretest::PumpUntil([&] { return !Starts().empty(); }, 5000));
  const Start s = Starts().front();
  EXPECT_NE(s.line.find("argv [3] [1] [" + lock_ + "]"), std::string::npos) << s.line;
  EXPECT_NE(s.line.find("fd3 seqpacket"), std::string::npos) << s.line;
  // A socket pair has no address anyone else could reach.
  EXPECT_NE(s.line.find("peer unnamed"), std::string::npos) << s.line;
  EXPECT_NE(s.line.find("peerpid " + std::to_string(getpid())), std::string::npos) << s.line;
  EXPECT_NE(s.line.find("others 0"), std::string::npos) << "descriptors leaked into the sniffer: " << s.line;
  EXPECT_EQ(m->SnifferPid(), s.pid);

  // The sniffer never ends by itself: a front-end that waited for it would never go.
  m.reset();
  EXPECT_EQ(::kill(s.pid, 0), 0) << "the sniffer must outlive its front-end";
}

TEST_F(SnifferUrlTest, IntakeKeepsWholeHttpAndRtmpReportsInOrder) {
  Script(
      "send HTTP /a.flv\n"
      "send rtmp /b\n"
      "send MMS /mms\n"
      "send RTSP /rtsp\n"
      "size 100 HTTP\n"
      "size 5000 HTTP\n"
      "size 4523 HTTP\n"
      "empty\n"
      "nonul\n"
      "send HTTP /last.flv\n"
      "hang\n");
  auto m = Make();
  ASSERT_TRUE(coretest::PumpUntil([&] { return got_.size() >= 4; }, 5000));
  coretest::PumpUntil([] { return false; }, 200);
  ASSERT_EQ(got_.size(), 4u);
  EXPECT_EQ(Urls()[0], "/a.flv");
  EXPECT_EQ(Urls()[1], "/b");
  EXPECT_EQ(Urls()[3], "/last.flv");
  // A record without any NUL: every field ends inside its array.
  const TSnifferReport& raw = got_[2];
  EXPECT_EQ(FieldView(raw.szUrl).size(), sizeof raw.szUrl - 1);
  EXPECT_EQ(FieldView(raw.szHost).size(), sizeof raw.szHost - 1);
  EXPECT_EQ(FieldView(raw.rtmp.pStreamName).size(), sizeof raw.rtmp.pStreamName - 1);
  EXPECT_EQ(raw.rtmp.cbOptionInfo, static_cast<int>(sizeof raw.rtmp.pOptionInfo));
}

TEST_F(SnifferUrlTest, ReportsWhileNotAcceptingAreDroppedForGood) {
  Script("wait " + (dir_ / "go1") + "\n" + "send HTTP /off.flv\nmark off-sent\n" + "wait " + (dir_ / "go2") + "\n" +
         "send HTTP /on.flv\nhang\n");
  auto m = Make();
  m->SetAccept(false);
  coretest::WriteFile(dir_ / "go1", "");
  ASSERT_TRUE(coretest::PumpUntil([&] { return Logged("mark off-sent"); }, 5000));
  coretest::PumpUntil([] { return false; }, 200);
  m->SetAccept(true);
  coretest::WriteFile(dir_ / "go2", "");
  ASSERT_TRUE(coretest::PumpUntil([&] { return !got_.empty(); }, 5000));
  coretest::PumpUntil([] { return false; }, 100);
  EXPECT_EQ(Urls(), std::vector<std::string>{"/on.flv"});
}

TEST_F(SnifferUrlTest, EndedSnifferRestartsAfterThePauseUntilTold) {
  Script("send HTTP /run.flv\nexit 0\n");
  auto m = Make();
  // Only the end of the pause starts it again.
  ASSERT_TRUE(coretest::PumpUntil([&] { return Starts().size() >= 2; }, 10 * TManagerSnifferUrl::kRestartDelayMs));
  const auto starts = Starts();
  const long long gap = starts[1].ms - starts[0].ms;
  EXPECT_GE(gap, TManagerSnifferUrl::kRestartDelayMs);
  EXPECT_EQ(starts[0].line.substr(starts[0].line.find("argv")), starts[1].line.substr(starts[1].line.find("argv")))
      << "same command line on every start";
  // Each start has a channel of its own, and both were heard.
  ASSERT_TRUE(coretest::PumpUntil([&] { return got_.size() >= 2; }, 2000));

  // Told to stop during the pause: no further start.
  m->StopWatchdog();
  coretest::PumpUntil([] { return false; }, TManagerSnifferUrl::kRestartDelayMs + 500);
  EXPECT_EQ(Starts().size(), 2u);
  EXPECT_FALSE(m->Watching());
}

// The program may end at any moment while its reports are being read: a
// flood keeps the reader busy as it ends, so the end comes after the poll
// that woke the reader. The end is still seen and every report kept, an
// empty message read after the end included. Several at once, and in three
// rounds, as the end lands in that window only now and then: without the
// reader's check of the end at the read, 19 of 20 single rounds failed, and
// 20 of 20 runs of three.
TEST_F(SnifferUrlTest, EndWhileReportsAreReadIsSeenAndEveryReportKept) {
  constexpr int kRounds = 3, kFronts = 6, kReports = 300;
  std::string script;
  std::vector<std::string> want;
  for (int i = 0; i < kReports; ++i) {
    script += "send HTTP /f" + std::to_string(i) + "\n";
    want.push_back("/f" + std::to_string(i));
  }
  want.push_back("/last");
  Script(script + "empty\nsend HTTP /last\nexit 0\n");
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::vector<std::string>> urls(kFronts);
    std::vector<std::unique_ptr<TManagerSnifferUrl>> fronts;
    auto logOf = [&](int i) { return dir_ / ("netlog-" + std::to_string(round) + "-" + std::to_string(i) + ".txt"); };
    for (int i = 0; i < kFronts; ++i) {
      fronts.push_back(std::make_unique<TManagerSnifferUrl>(
          FAKE_SNIFFER_PATH, true, lock_, [](const std::string&) { return true; }, logOf(i)));
      fronts.back()->OnReport = [&urls, i](const TSnifferReport& r) { urls[i].emplace_back(FieldView(r.szUrl)); };
      ASSERT_TRUE(fronts.back()->Watching());
    }
    for (int i = 0; i < kFronts; ++i) {
      EXPECT_TRUE(coretest::PumpUntil(
          [&] { return coretest::ReadFile(logOf(i)).find("ended with exit status 0") != std::string::npos; }, 20000))
          << "the end of the program was never seen\n"
          << coretest::ReadFile(logOf(i));
      ASSERT_TRUE(coretest::PumpUntil([&] { return urls[i].size() >= want.size(); }, 20000)) << urls[i].size();
      EXPECT_EQ(std::vector<std::string>(urls[i].begin(), urls[i].begin() + want.size()), want);
    }
  }
}

TEST_F(SnifferUrlTest, ProgramGoneAtARestartIsTriedAgainAfterAnotherPause) {
  namespace fs = std::filesystem;
  const std::string copy = dir_ / "sniffer-copy";
  fs::copy_file(FAKE_SNIFFER_PATH, copy);
  Script("wait " + (dir_ / "go") + "\nexit 0\n");
  auto m = Make(copy);
  ASSERT_TRUE(coretest::PumpUntil([&] { return !Starts().empty(); }, 5000));
  fs::rename(copy, dir_ / "sniffer-away");
  const auto ended = steady_clock::now();
  coretest::WriteFile(dir_ / "go", "");  // it ends now; the first restart finds nothing
  // The failed restart is said in the sniffer's log; only then is the program put back.
  ASSERT_TRUE(coretest::PumpUntil([&] { return NetLog().find("cannot be started") != std::string::npos; },
                                  10 * TManagerSnifferUrl::kRestartDelayMs))
      << NetLog();
  EXPECT_EQ(Starts().size(), 1u);
  fs::rename(dir_ / "sniffer-away", copy);
  ASSERT_TRUE(coretest::PumpUntil([&] { return Starts().size() >= 2; }, 10 * TManagerSnifferUrl::kRestartDelayMs));
  // Both pauses lie between the end and the next start, whatever the load.
  const long long gap = duration_cast<milliseconds>(steady_clock::now() - ended).count();
  const int retry = 2 * TManagerSnifferUrl::kRestartDelayMs + TManagerSnifferUrl::kRetryPauseMs;
  EXPECT_GE(gap, retry) << "the failed start waits the pause and a little more";
  EXPECT_TRUE(m->Watching());
}

// A sniffer that keeps ending: its log goes aside once, at the first start,
// and every restart adds to it, so the first run's lines outlive two restarts.
TEST_F(SnifferUrlTest, FirstRunsLogIsKeptAcrossRestarts) {
  coretest::WriteFile(dir_ / "netlog.txt", "an earlier start\n");
  Script("say ran\nexit 1\n");
  auto m = Make();
  ASSERT_TRUE(coretest::PumpUntil([&] { return Starts().size() >= 3; }, 10 * TManagerSnifferUrl::kRestartDelayMs));
  const std::vector<Start> starts = Starts();
  const std::string third = "ran pid " + std::to_string(starts[2].pid);
  ASSERT_TRUE(coretest::PumpUntil([&] { return NetLog().find(third) != std::string::npos; }, 20000)) << NetLog();
  m->StopWatchdog();
  const std::string log = NetLog();
  ASSERT_NE(log.find("ran pid " + std::to_string(starts[0].pid)), std::string::npos) << "the first run's lines\n"
                                                                                     << log;
  // Each run in turn; an end is said before the next start.
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string pid = std::to_string(starts[i].pid);
    std::vector<std::string> lines = {"sniffer: starting ", "ran pid " + pid};
    if (i < 2) lines.push_back("sniffer: process " + pid + " ended with exit status 1");
    for (const std::string& line : lines) {
      const std::size_t found = log.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
      at = found + 1;
    }
  }
  EXPECT_EQ(NetLog(".1"), "an earlier start\n") << "moved aside once, by the first start";
}

// The first start fails (the program is away when the watchdog first starts
// it, the capability having come late): the log still goes aside only once,
// so the failed start's lines and the run before it outlive the next start.
TEST_F(SnifferUrlTest, FailedFirstStartMovesTheLogAsideOnlyOnce) {
  namespace fs = std::filesystem;
  coretest::WriteFile(dir_ / "netlog.txt", "an earlier start\n");
  const std::string copy = dir_ / "sniffer-copy";
  fs::copy_file(FAKE_SNIFFER_PATH, copy);
  Script("say ran\nhang\n");
  auto allowed = std::make_shared<std::atomic<bool>>(false);
  auto m = Make(copy, [allowed](const std::string&) { return allowed->load(); });
  ASSERT_TRUE(m->CannotCapture()) << "not started here: the first start is the watchdog's";
  fs::rename(copy, dir_ / "sniffer-away");
  ASSERT_TRUE(coretest::PumpUntil([&] { return NetLog().find("cannot be started") != std::string::npos; },
                                  10 * TManagerSnifferUrl::kRestartDelayMs))
      << NetLog();
  *allowed = true;
  fs::rename(dir_ / "sniffer-away", copy);
  ASSERT_TRUE(coretest::PumpUntil([&] { return !Starts().empty(); }, 10 * TManagerSnifferUrl::kRestartDelayMs));
  const std::string ran = "ran pid " + std::to_string(Starts().front().pid);
  ASSERT_TRUE(coretest::PumpUntil([&] { return NetLog().find(ran) != std::string::npos; }, 20000)) << NetLog();
  const std::string log = NetLog();
  const std::size_t failed = log.find("cannot be started");
  ASSERT_NE(failed, std::string::npos) << "the failed start's lines were moved aside\n" << log;
  EXPECT_NE(log.find("sniffer: starting", failed), std::string::npos) << log;
  EXPECT_LT(failed, log.find(ran)) << log;
  EXPECT_EQ(NetLog(".1"), "an earlier start\n") << "moved aside once, by the failed first start";
}

TEST_F(SnifferUrlTest, MissingProgramMeansNoDetectionAndNoRetries) {
  auto m = Make((dir_ / "no-such-sniffer"));
  EXPECT_FALSE(m->Watching());
  EXPECT_EQ(m->SnifferPid(), -1);
  EXPECT_EQ(m->ProgramPath(), dir_ / "no-such-sniffer");
}

TEST(SnifferUrlIntake, MessageRuleTable) {
  auto base = MakeZeroed<TSnifferReport>();
  struct Case {
    const char* protocol;
    std::size_t size;
    bool truncated;
    bool kept;
  } cases[] = {
      {"HTTP", sizeof(TSnifferReport), false, true},      {" rtmp ", sizeof(TSnifferReport), false, true},
      {"Http", sizeof(TSnifferReport), false, true},      {"MMS", sizeof(TSnifferReport), false, false},
      {"RTSP", sizeof(TSnifferReport), false, false},     {"", sizeof(TSnifferReport), false, false},
      {"HTTP", sizeof(TSnifferReport) - 1, false, false}, {"HTTP", 100, false, false},
      {"HTTP", sizeof(TSnifferReport), true, false},
  };
  for (const Case& c : cases) {
    TSnifferReport r = base;
    SetField(r.szProtocol, c.protocol);
    TSnifferReport out;
    EXPECT_EQ(TManagerSnifferUrl::TakeMessage(&r, c.size, c.truncated, out), c.kept)
        << "'" << c.protocol << "' " << c.size << (c.truncated ? " truncated" : "");
  }
  TSnifferReport out;
  EXPECT_FALSE(TManagerSnifferUrl::TakeMessage(nullptr, sizeof(TSnifferReport), false, out));
}

}  // namespace
