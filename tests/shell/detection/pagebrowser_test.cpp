// The hidden page browser: when a visit switches report acceptance, and a
// real page load whose video element fetches its media.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "shell/detection/PageBrowser.h"
#include "tests/shell/detection/DetectionTestApp.h"

using dettest::Pump;

namespace {

// Tests the visit logic first with FakePage, whose ready state is set by hand, then with the real
// engine loading a page from loopback. Harness gives the browser two callbacks, one telling
// whether the user's sniffer switch is on and one recording acceptance. A visit turns acceptance
// on when the switch is off, and its end turns it off again unless the user has switched on
// meanwhile. The root rule is checked as a table and then in a child process, because the engine
// can end the process it runs in.
class FakePage : public TBrowserPage {
 public:
  void Navigate(const QString& url) override {
    urls.push_back(url);
    // Every navigation goes back to loading; a test raises the state to 3 or 4 when an unforced
    // end should succeed.
    state = 1;
  }
  int ReadyState() const override { return state; }
  void SetShown(bool s) override { shown = s; }
  std::vector<QString> urls;
  int state = 0;
  bool shown = false;
};

struct Harness {
  bool snifferOn = false;
  bool accept = false;
  int switches = 0;
  // Owned by the browser, so it dangles once the browser is reset.
  FakePage* page = nullptr;
  // Declared last and so destroyed first: its destructor may end a visit and call back into accept
  // and switches, which must still exist.
  std::unique_ptr<TfrmWebBrowser> browser;
  // Acceptance starts equal to the switch, and switches counts only the browser's own calls. The
  // callbacks hold this, so a Harness must stay where it was built.
  explicit Harness(bool on) : snifferOn(on), accept(on) {
    dettest::App();
    auto p = std::make_unique<FakePage>();
    page = p.get();
    browser = std::make_unique<TfrmWebBrowser>(
        std::move(p), [this] { return snifferOn; },
        [this](bool a) {
          accept = a;
          ++switches;
        });
  }
};

TEST(WebBrowserVisit, SwitchOffAcceptanceTable) {
  Harness h(false);
  h.browser->Visit("http://127.0.0.1/page");
  EXPECT_TRUE(h.accept) << "a visit takes reports in";
  EXPECT_TRUE(h.browser->Visiting());
  EXPECT_TRUE(h.page->shown);
  EXPECT_TRUE(h.browser->TimeOutTimer()->isActive());
  EXPECT_EQ(h.browser->TimeOutTimer()->interval(), 30000);

  // A report while loading keeps the visit.
  h.browser->EndVisit(false);
  EXPECT_TRUE(h.accept);
  EXPECT_TRUE(h.browser->Visiting());

  // Interactive: the report ends it, acceptance goes off, the page is blank.
  h.page->state = 3;
  h.browser->EndVisit(false);
  EXPECT_FALSE(h.accept);
  EXPECT_FALSE(h.browser->Visiting());
  EXPECT_FALSE(h.page->shown);
  EXPECT_EQ(h.page->urls.back(), "about:blank");
  EXPECT_TRUE(h.browser->TimeOutTimer()->isActive()) << "an end that is not forced leaves the timer";

  // The later time-out ends it once more without touching acceptance.
  const int switches = h.switches;
  // Only QTimer itself may emit timeout, so it is invoked by name rather than waiting out the 30
  // seconds.
  QMetaObject::invokeMethod(h.browser->TimeOutTimer(), "timeout");
  EXPECT_EQ(h.switches, switches);
  EXPECT_FALSE(h.browser->TimeOutTimer()->isActive());
}

TEST(WebBrowserVisit, TimeOutEndsAVisitOfAPageThatNeverLoads) {
  Harness h(false);
  h.browser->TimeOutTimer()->setInterval(50);
  h.browser->Visit("http://127.0.0.1/never");
  // Set again after the visit so that the test does not depend on whether Visit chooses an
  // interval of its own.
  h.browser->TimeOutTimer()->setInterval(50);
  h.browser->TimeOutTimer()->start();
  // The page stays at state 1, where an unforced end is ignored, so only the time-out can finish
  // this visit.
  ASSERT_TRUE(Pump([&] { return !h.browser->Visiting(); }, 2000));
  EXPECT_FALSE(h.accept);
  EXPECT_EQ(h.page->urls.back(), "about:blank");
}

TEST(WebBrowserVisit, SwitchOnIsLeftAlone) {
  Harness h(true);
  h.browser->Visit("http://127.0.0.1/page");
  h.page->state = 4;
  h.browser->EndVisit(false);
  EXPECT_EQ(h.switches, 0);
  EXPECT_TRUE(h.accept);
  // SwitchedOn() tells that the user switched on during a visit, not that the switch is on, so it
  // is false here although snifferOn is true.
  EXPECT_FALSE(h.browser->SwitchedOn());
}

TEST(WebBrowserVisit, UserSwitchesOnDuringTheVisit) {
  Harness h(false);
  h.browser->Visit("http://127.0.0.1/page");
  // Only the switch changes; acceptance is already on from the visit. From now on it belongs to
  // the user, and the end must not take it away.
  h.snifferOn = true;
  h.page->state = 4;
  h.browser->EndVisit(false);
  EXPECT_TRUE(h.accept);
  EXPECT_TRUE(h.browser->SwitchedOn());
  h.browser->EndVisit(true);
  EXPECT_TRUE(h.accept) << "a forced end after the user switched on leaves acceptance alone";
}

TEST(WebBrowserVisit, SecondVisitNavigatesAgainAndRestartsTheTimeOut) {
  Harness h(false);
  h.browser->Visit("http://127.0.0.1/one");
  // The two waits of 250 ms add up to 500, past the 400 set here, but only 250 pass after the
  // second visit. Without a restart the first time-out would fire during the second wait.
  h.browser->TimeOutTimer()->setInterval(400);
  h.browser->TimeOutTimer()->start();
  dettest::Idle(250);
  h.browser->Visit("http://127.0.0.1/two");
  EXPECT_EQ(h.page->urls.back(), "http://127.0.0.1/two");
  dettest::Idle(250);
  EXPECT_TRUE(h.browser->Visiting()) << "the second visit restarted the time-out";
  EXPECT_TRUE(h.accept);
}

TEST(WebBrowserVisit, DestructionEndsTheVisit) {
  Harness h(false);
  h.browser->Visit("http://127.0.0.1/page");
  h.browser.reset();
  EXPECT_FALSE(h.accept);
}

TEST(WebBrowserRoot, RefusalRuleTable) {
  dettest::App();
  struct Case {
    unsigned uid, euid;
    QByteArray disable, flags;
    bool refused;
  };
  // Either id being 0 counts as root, and the variable or the flag lifts the refusal. The last row
  // shows that the flag must match as a whole word: "--no-sandboxes" does not count as
  // "--no-sandbox".
  for (const Case& c : std::vector<Case>{{1000, 1000, "", "", false},
                                         {0, 0, "", "", true},
                                         {1000, 0, "", "--disable-gpu", true},
                                         {0, 1000, "", "", true},
                                         {0, 0, "1", "", false},
                                         {0, 0, "", "--disable-gpu --no-sandbox", false},
                                         {0, 0, "", "--no-sandboxes", true}}) {
    SCOPED_TRACE(std::to_string(c.uid) + "/" + std::to_string(c.euid) + " " + c.disable.toStdString() + " " +
                 c.flags.toStdString());
    const QString why = WebEngineRefusal(c.uid, c.euid, c.disable, c.flags);
    EXPECT_EQ(!why.isEmpty(), c.refused);
    if (c.refused) {
      // The message has to name the variable, since that is how the user learns the way out.
      EXPECT_TRUE(why.contains("QTWEBENGINE_DISABLE_SANDBOX")) << why.toStdString();
    }
  }
}

// As root the engine ends the whole process when its sandbox cannot start:
// the visit is refused before it is loaded, and the program goes on. With the
// sandbox switched off as the message says, the page is visited. Either way
// the browser leaves the user's home as it was.
TEST(WebBrowserRoot, AsRootTheVisitIsRefusedAndTheProgramGoesOn) {
  dettest::App();
  // Run as an ordinary user, both rounds expect a visit; only root sees the refusal in the first.
  const bool root = ::geteuid() == 0;
  coretest::TempDir home, app;
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "sandbox switched off" : "as it comes");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The test's own environment may carry the variable, which would switch the sandbox off in the
    // first round too.
    env.remove("QTWEBENGINE_DISABLE_SANDBOX");
    if (allowed) env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    env.insert("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-proxy-server");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", QString::fromStdString(home.path()));
    QProcess probe;
    probe.setProcessEnvironment(env);
    // The arguments are the page module, the address and the app folder, in the order the probe
    // reads them.
    probe.start(BROWSER_PROBE_PATH, {QString(QW_BIN_DIR) + "/libQuarrowWebPage.so", "http://127.0.0.1:9/",
                                     QString::fromStdString(app.path())});
    ASSERT_TRUE(probe.waitForFinished(60000));
    const QString out = QString::fromLocal8Bit(probe.readAllStandardOutput());
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0) << out.toStdString();
    const bool refused = root && !allowed;
    EXPECT_TRUE(out.startsWith(refused ? "refused" : "visiting")) << out.toStdString();
    // The probe prints the reason on its second line, so the variable's name shows up there
    // exactly when the visit was refused.
    EXPECT_EQ(out.contains("QTWEBENGINE_DISABLE_SANDBOX"), refused) << out.toStdString();
    EXPECT_TRUE(out.contains("still here")) << out.toStdString();
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "the browser wrote in the user's home";
  }
}

// The real browser against a page on loopback.
class WebEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "www");
    coretest::WriteFile(dir_ / "www/page.html",
                        "<html><body><video src=\"clip.mp4\" preload=\"auto\" autoplay muted></video></body></html>");
    ASSERT_EQ(dettest::RunQuiet(
                  "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "2", "-pix_fmt",
                             "yuv420p", "-c:v", "libx264", "-movflags", "+faststart", dir_ / "www/clip.mp4"}),
              0);
    server_.emplace(dir_ / "www", dir_.path());
    ASSERT_TRUE(server_->ok());
    port_ = server_->port();
  }
  void TearDown() override {
    // The browser goes before the folders it writes in.
    DestroyWebBrowser();
    // The handler refers to a local variable of the test body, so it must not stay set for the
    // next test.
    SetWebBrowserAcceptHandler({});
    dettest::Idle(100);
    server_.reset();
  }
  coretest::TempDir dir_;
  dettest::AppFolder app_;
  // Optional because the server can start only after SetUp has made its folder.
  std::optional<dettest::FolderServer> server_;
  std::string port_;
};

TEST_F(WebEngineTest, HiddenPageFetchesItsMediaThenGoesBlank) {
  bool accept = false;
  SetWebBrowserAcceptHandler([&](bool a) { accept = a; });
  BrowseForSniffer(nullptr, QString::fromStdString("http://127.0.0.1:" + port_ + "/page.html"), [] { return false; });
  ASSERT_TRUE(WebBrowser());
  EXPECT_TRUE(accept);
  ASSERT_TRUE(Pump([&] { return server_->log().find("GET /clip.mp4") != std::string::npos; }, 30000)) << server_->log();
  // An unforced end is ignored while the page is loading, so the test waits for state 3 before
  // asking for one.
  ASSERT_TRUE(Pump([&] { return WebBrowser()->Page()->ReadyState() >= 3; }, 10000));
  EndBrowseForSniffer(false);
  EXPECT_FALSE(accept);
  EXPECT_FALSE(WebBrowser()->Visiting());
}

TEST_F(WebEngineTest, BrowserGoesWithItsOwnerWindow) {
  bool accept = true;
  SetWebBrowserAcceptHandler([&](bool a) { accept = a; });
  // A plain pointer, because deleting the window in the middle of a visit is what is being tested.
  auto* owner = new QWidget;
  BrowseForSniffer(owner, QString::fromStdString("http://127.0.0.1:" + port_ + "/page.html"), [] { return false; });
  ASSERT_TRUE(Pump([&] { return server_->log().find("GET /page.html") != std::string::npos; }, 30000));
  delete owner;  // as the main window at shut-down, in the middle of a visit
  EXPECT_EQ(WebBrowser(), nullptr);
  EXPECT_FALSE(accept) << "the visit ended with its browser";
  dettest::Idle(100);
  // Cleared here and not left to TearDown, because accept is gone by the time that runs.
  SetWebBrowserAcceptHandler({});
}

}  // namespace
