// The converter launcher against a small fake converter program and the
// real converter, over the real message pipes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <QCoreApplication>
#include <QPointer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/ConverterCommandLine.h"
#include "common/WideFileUtils.h"
#include "conversion/ConversionJob.h"
#include "conversion/ConverterLauncher.h"
#include "outside/media/EncoderFormats.h"
#include "platform/Fd.h"
#include "platform/Socket.h"
#include "tests/converter/ToolRun.h"
#include "tests/support/QtAppEnvironment.h"
#include "tests/support/TestSupport.h"

namespace {

[[maybe_unused]] ::testing::Environment* const g_qtApp =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtAppEnvironment<QCoreApplication>("launcher_test"));

struct Report {
  int code, a, b;
  bool operator==(const Report&) const = default;
};

// Runs the event loop until `done` or `ms` pass.
bool Pump(const std::function<bool()>& done, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

TConvertElement Job(int id) {
  TConvertElement e = MakeZeroed<TConvertElement>();
  e.Id = id;
  WideStrPCopy(e.SourceFile, u"/in/clip.flv");
  WideStrPCopy(e.OutputFile, u"/out/clip.mp4");
  return e;
}

class LauncherTest : public ::testing::Test {
 protected:
  testsupport::ScratchDir dir{"qw-launcher"};
  std::string log() const { return (dir / "fake.log").string(); }
  std::string LogText() const { return testsupport::ReadFile(dir / "fake.log"); }
  int Count(const std::string& line) const {
    const std::string text = LogText();
    int n = 0;
    for (std::size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1))
      if (at == 0 || text[at - 1] == '\n') ++n;
    return n;
  }

  // A launcher on the fake program in `mode`, recording its reports.
  std::unique_ptr<TConsoleConverter> Make(const char* mode, std::string program = FAKE_CONVERTER) {
    ::setenv("FAKE_CONVERTER_MODE", mode, 1);
    ::setenv("FAKE_CONVERTER_LOG", log().c_str(), 1);
    auto l = std::make_unique<TConsoleConverter>(nullptr, std::move(program));
    QObject::connect(l.get(), &TFormConverter::report, [this](int c, int a, int b) { reports.push_back({c, a, b}); });
    QObject::connect(l.get(), &TFormConverter::hostClosed, [this] { hostClosedBeforeReports = reports.size(); });
    return l;
  }
  bool AllDone() const {
    return std::any_of(reports.begin(), reports.end(), [](const Report& r) { return r.code == kReportAllDone; });
  }
  // Waits for the fake's end line after the launcher is gone.
  bool FakeEnded() const {
    return testsupport::WaitFor([&] { return LogText().find("CLOSES") != std::string::npos; }, 10000);
  }
  std::vector<Report> reports;
  std::size_t hostClosedBeforeReports = 999;
};

TEST_F(LauncherTest, ASuccessfulJobRelaysInOrderAndClosesTwice) {
  auto l = Make("ok");
  l->Convert({Job(7)});
  ASSERT_TRUE(Pump([&] { return AllDone(); }));
  Pump([] { return false; }, 400);  // nothing more may come, not even from the program's end
  EXPECT_EQ(reports, (std::vector<Report>{{kReportStarted, 0, 0}, {kReportProgress, 7, 50}, {kReportAllDone, 7, 0}}));
  EXPECT_EQ(hostClosedBeforeReports, 2u);  // the host closed before the end was relayed
  EXPECT_TRUE(l->jobsOut());
  l->onHostMoved();  // once the jobs are out, a host move asks for one more REPAINT
  ASSERT_TRUE(testsupport::WaitFor([&] { return Count("CTL 1045") == 2; }));
  l.reset();
  ASSERT_TRUE(FakeEnded());
  const std::string text = LogText();
  EXPECT_EQ(Count("CTL 1045"), 2) << text;  // one REPAINT at READY, one for the move
  // (Their order across two pipes is not observable on the receiving side.)
  EXPECT_EQ(Count("JOB 1160 7"), 1);
  EXPECT_EQ(Count("CLOSES 2"), 1) << text;  // host close, then the launcher's end
}

TEST_F(LauncherTest, AFailureWhileConvertingGivesThePairOnce) {
  auto l = Make("fail");
  l->Convert({Job(3)});
  ASSERT_TRUE(Pump([&] { return AllDone(); }));
  Pump([] { return false; }, 600);
  EXPECT_EQ(reports, (std::vector<Report>{{kReportStarted, 0, 0}, {kReportFailed, 3, 0}, {kReportAllDone, 3, 0}}));
}

TEST_F(LauncherTest, AProgramThatEndsOrNeverStartsGivesTheFailurePair) {
  struct Case {
    const char* mode;
    std::string program;
    std::vector<Report> want;
  };
  const Case cases[] = {
      {"die_mid",
       FAKE_CONVERTER,
       {{kReportStarted, 0, 0}, {kReportProgress, 4, 10}, {kReportFailed, 4, 0}, {kReportAllDone, 4, 1}}},
      {"never_ready", FAKE_CONVERTER, {{kReportFailed, 4, 0}, {kReportAllDone, 4, 1}}},
      {"ok", "/nonexistent/Tessaly", {{kReportFailed, 4, 0}, {kReportAllDone, 4, 1}}},
      {"ok", "Tessaly", {{kReportFailed, 4, 0}, {kReportAllDone, 4, 1}}},  // never a PATH search
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.program);
    reports.clear();
    auto l = Make(c.mode, c.program);
    l->Convert({Job(4)});
    ASSERT_TRUE(Pump([&] { return AllDone(); }));
    Pump([] { return false; }, 400);
    EXPECT_EQ(reports, c.want);
  }
}

TEST_F(LauncherTest, AUserStopReportsNoFailure) {
  auto l = Make("hang");
  l->Convert({Job(5)});
  ASSERT_TRUE(Pump([&] { return !reports.empty(); }));
  l->Stop();
  ASSERT_TRUE(testsupport::WaitFor([&] { return LogText().find("STOPPED") != std::string::npos; }));
  Pump([] { return false; }, 700);
  EXPECT_EQ(reports, (std::vector<Report>{{kReportStarted, 0, 0}}));
}

TEST_F(LauncherTest, ReportsOfOtherJobsAreDropped) {
  auto l = Make("foreign");
  l->Convert({Job(9)});
  ASSERT_TRUE(Pump([&] { return AllDone(); }));
  Pump([] { return false; }, 300);
  EXPECT_EQ(reports, (std::vector<Report>{{kReportProgress, 9, 40}, {kReportAllDone, 9, 0}}));
}

TEST_F(LauncherTest, ALauncherFreedWithoutConvertStartsNothingAndReturnsAtOnce) {
  // A client on the control pipe gets whatever the launcher sends. Without a
  // program the stop and the move send nothing, so nothing waits for a
  // program to take a message.
  platform::UniqueFd peer(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(peer);
  {
    auto l = Make("ok");
    ASSERT_TRUE(l->pipesCreated());
    sockaddr_un addr{};
    socklen_t len = 0;
    ASSERT_TRUE(platform::UnixAddress(l->pipeName(1), &addr, &len));
    ASSERT_EQ(::connect(peer.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    l->Stop();
    l->onHostMoved();
    EXPECT_EQ(l->child(), nullptr);
  }
  // The launcher's end closes the pipe; a message sent before would come first.
  pollfd p{peer.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  char byte = 0;
  EXPECT_LE(::recv(peer.get(), &byte, 1, 0), 0) << "a message was sent to no program";
  EXPECT_FALSE(std::filesystem::exists(log()));
}

// The main window's queue: on 0x403 it frees the launcher and starts the
// next job; the old job's late 0x404 must neither reach nor stop the new one.
TEST_F(LauncherTest, TheFailurePairFreesTheLauncherOnceAndTheNextJobRuns) {
  std::unique_ptr<TConsoleConverter> current = Make("fail");
  int started = 0;
  std::vector<Report> seen;
  std::function<void(int)> startNext;
  startNext = [&](int id) {
    ++started;
    current = Make(id == 1 ? "fail" : "ok");
    QObject::connect(current.get(), &TFormConverter::report, [&, id](int c, int a, int b) {
      seen.push_back({c, a, b});
      if (c == kReportFailed && id == 1) startNext(2);  // frees the launcher that is emitting
    });
    current->Convert({Job(id)});
  };
  startNext(1);
  ASSERT_TRUE(Pump([&] {
    return std::any_of(seen.begin(), seen.end(), [](const Report& r) { return r == Report{kReportAllDone, 2, 0}; });
  }));
  Pump([] { return false; }, 300);
  EXPECT_EQ(started, 2);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Report& r) { return r.a == 1; }), 1);  // only 0x403
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Report& r) { return r.code == kReportAllDone; }), 1);
  current.reset();
}

// One whole conversion through the real converter, from a finished download
// row to the file ffprobe reads.
TEST_F(LauncherTest, RealConverterConvertsAnFlvFromADownloadRow) {
  const testsupport::OwnRuntimeFolder runtime;      // a copy of this test running at once has its own converter
  const testsupport::OwnAppFolder app(dir.path());  // the converter's log goes there, not beside the program
  ASSERT_FALSE(runtime.path().empty());
  const std::string flv = (dir / "clip.flv").string();
  ASSERT_TRUE(convtest::MakeClip(flv, 1.0, "160x120", 25, {"-c:v", "flv", "-c:a", "libmp3lame", "-ar", "44100"}));
  TXMLProductionFormat store(QW_SOURCE_DIR "/data/", dir.path().string() + "/");  // "Profiles" in the scratch folder
  TDownloadNodeData row;
  row.State = dscFinished;
  taskrec::SetFileName(row.Task, flv);
  TConverterArray items = MakeConverterArray({row});
  const std::u16string out = Utf8ToWide((dir / "Out").string());
  ASSERT_EQ(ApplyFormatToItems(store, media::EncoderFormats(), StringToFourCC("1003"), out, items), ProfileResult::Ok);
  ASSERT_TRUE(CheckJobBeforeSend(items[0], media::EncoderFormats()).ok());
  items[0].Job.Id = 1;

  auto l = std::make_unique<TConsoleConverter>(nullptr, ConverterProgramPath(QW_BIN_DIR));
  QObject::connect(l.get(), &TFormConverter::report, [this](int c, int a, int b) { reports.push_back({c, a, b}); });
  l->Convert({items[0].Job});
  ASSERT_TRUE(Pump([&] { return AllDone(); }, 60000));
  EXPECT_EQ(reports.back(), (Report{kReportAllDone, 1, 0}));
  l.reset();
  const std::string output = WideToUtf8(items[0].OutputPath);
  EXPECT_EQ(convtest::Probe(output, "v", "codec_name"), "h264");
  EXPECT_EQ(convtest::Probe(output, "v", "width"), "480");
  EXPECT_EQ(convtest::Probe(output, "a", "codec_name"), "aac");
}

}  // namespace
