// The detection parts plugged into a real task manager: reports from a
// scripted sniffer become prompts, listed and repeated names open none, an
// accepted prompt becomes a task, and switching acceptance off drops reports.
#include <gtest/gtest.h>

#include <QPointer>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "core/SettingsKeys.h"
#include "core/TaskManager.h"
#include "shell/detection/DetectionLinks.h"
#include "shell/detection/PromptForm.h"
#include "tests/shell/detection/DetectionTestApp.h"

using dettest::Pump;

namespace {

class QuietEngines : public TDownLoaderManager {
 public:
  using TDownLoaderManager::TDownLoaderManager;
  bool Start(std::string_view id, std::string_view, bool, const TSnifferReport&) override {
    starts.emplace_back(id);
    return true;
  }
  bool Stop(std::string_view) override { return true; }
  std::vector<std::string> starts;
};

class DetectionLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dettest::App();
    setenv("FAKE_SNIFFER_SCRIPT", (app_ / "script").c_str(), 1);
    setenv("FAKE_SNIFFER_LOG", (app_ / "sniffer.log").c_str(), 1);
    PZSetConfigInt(settings::PromptSniffer, 1);
    PZSetConfigInt(settings::AutoClosePrompt, 1);
    PZSetConfigInt(settings::AutoSound, 0);
  }
  void TearDown() override {
    tm_.reset();
    links_.reset();
    unsetenv("FAKE_SNIFFER_SCRIPT");
    unsetenv("FAKE_SNIFFER_LOG");
  }
  void Start(const std::string& script) {
    coretest::WriteFile(app_ / "script", script);
    // The scripted sniffer captures nothing; it counts as able to.
    links_ = std::make_unique<TDetectionLinks>(FAKE_SNIFFER_PATH, "Quarrow links test " + std::to_string(::getpid()),
                                               [](const std::string&) { return true; });
    auto engines = std::make_unique<QuietEngines>(app_ / "Downloads/", app_ / "Thumbnail/");
    engines_ = engines.get();
    tm_ = std::make_unique<TTaskManager>(app_ / "Downloads/", app_ / "Thumbnail/", links_->Parts(), std::move(engines));
    tm_->OnCheckName = [](const std::string& name, bool& exists) { exists = name == "listed"; };
    tm_->OnTaskAdded = [this](const std::string& name, const TTaskRecord&, bool) { added_.push_back(name); };
  }
  // The pids of the sniffer's runs so far, as its log lists their starts.
  std::vector<int> SnifferStarts() const {
    std::vector<int> pids;
    std::istringstream in(coretest::ReadFile(app_ / "sniffer.log"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("start ", 0) == 0) pids.push_back(std::atoi(line.substr(line.find("pid ") + 4).c_str()));
    return pids;
  }
  static std::vector<TFrmPrompt*> Prompts() {
    std::vector<TFrmPrompt*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* p = qobject_cast<TFrmPrompt*>(w); p && p->isVisible()) out.push_back(p);
    return out;
  }

  dettest::AppFolder app_{false};
  QuietEngines* engines_ = nullptr;
  std::unique_ptr<TDetectionLinks> links_;
  std::unique_ptr<TTaskManager> tm_;
  std::vector<std::string> added_;
};

TEST_F(DetectionLinksTest, ReportsBecomePromptsAndAnAcceptedOneATask) {
  Start(
      "send HTTP /media/Clip01.flv\n"
      "send HTTP /listed.flv\n"
      "send HTTP /other/clip01.flv\n"
      "send HTTP /media/two.mp4\n"
      "hang\n");
  ASSERT_TRUE(Pump([] { return Prompts().size() >= 2; }, 5000));
  dettest::Idle(300);
  auto prompts = Prompts();
  ASSERT_EQ(prompts.size(), 2u) << "a listed name and a name already prompted open nothing";
  TFrmPrompt* clip = prompts[0]->Name() == "clip01" ? prompts[0] : prompts[1];
  EXPECT_EQ(clip->Name(), "clip01");
  EXPECT_TRUE(added_.empty()) << "nothing is added before the user accepts";
  clip->AcceptPrompt();
  EXPECT_EQ(added_, std::vector<std::string>{"clip01"});
  EXPECT_EQ(engines_->starts.size(), 1u);

  // Freeing the task manager takes the open prompt with it.
  QPointer<TFrmPrompt> left(Prompts().at(0));
  tm_.reset();
  EXPECT_TRUE(left.isNull());
}

TEST_F(DetectionLinksTest, SwitchedOffDropsReports) {
  Start("wait " + (app_ / "go") + "\nsend HTTP /off.flv\nmark sent\nhang\n");
  tm_->DisableSniffer();
  coretest::WriteFile(app_ / "go", "");
  ASSERT_TRUE(
      Pump([&] { return coretest::ReadFile(app_ / "sniffer.log").find("mark sent") != std::string::npos; }, 5000));
  dettest::Idle(300);
  EXPECT_TRUE(Prompts().empty());
  EXPECT_TRUE(added_.empty());
}

// A page address given while the sniffer is away (ended, restart pending)
// waits, and is visited once the sniffer is back: its requests are not lost.
TEST_F(DetectionLinksTest, PageGivenWhileTheSnifferRestartsIsVisitedWhenItIsBack) {
  namespace fs = std::filesystem;
  fs::create_directories(app_ / "www");
  coretest::WriteFile(app_ / "www/page.html", "<html><body>page</body></html>");
  dettest::FolderServer server(app_ / "www", app_.path());
  ASSERT_TRUE(server.ok());
  coretest::WriteFile(app_ / "go", "");
  Start("wait " + (app_ / "go") + "\nexit 0\n");
  ASSERT_TRUE(Pump([&] { return !SnifferStarts().empty(); }, 5000));
  const int first = SnifferStarts().front();
  // Its end as the front-end has seen it, not as /proc shows it: the reaped
  // process leaves /proc before the front-end marks it ended.
  ASSERT_TRUE(
      Pump([&] { return !fs::exists("/proc/" + std::to_string(first)) && !links_->Sniffer()->Running(); }, 5000))
      << "the first run ended";
  fs::remove(app_ / "go");  // the next run stays

  const TBrowseResult r =
      BrowseForSniffer(nullptr, QString::fromStdString(server.base() + "/page.html"), [] { return true; });
  EXPECT_EQ(r.outcome, TBrowseOutcome::Waiting);
  ASSERT_TRUE(Pump([&] { return server.log().find("GET /page.html") != std::string::npos; }, 30000))
      << "the visit went once the sniffer was back";
  // The restarted program logs its start on its own time.
  EXPECT_TRUE(Pump([&] { return SnifferStarts().size() == 2; }, 5000)) << SnifferStarts().size();
  DestroyWebBrowser();
  coretest::WriteFile(app_ / "go", "");
}

// The sniffer ends in the middle of a visit: the page is visited again once
// it is back, so what the page requests after the end is still seen.
TEST_F(DetectionLinksTest, VisitCutByASnifferEndIsMadeAgainWhenItIsBack) {
  namespace fs = std::filesystem;
  fs::create_directories(app_ / "www");
  coretest::WriteFile(app_ / "www/page.html", "<html><body>page</body></html>");
  dettest::FolderServer server(app_ / "www", app_.path());
  ASSERT_TRUE(server.ok());
  Start("wait " + (app_ / "go") + "\nexit 0\n");
  auto visits = [&] {
    const std::string log = server.log();
    int n = 0;
    for (std::size_t at = log.find("GET /page.html"); at != std::string::npos; at = log.find("GET /page.html", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(Pump([&] { return !SnifferStarts().empty(); }, 5000));
  const TBrowseResult r =
      BrowseForSniffer(nullptr, QString::fromStdString(server.base() + "/page.html"), [] { return true; });
  EXPECT_EQ(r.outcome, TBrowseOutcome::Visiting);
  ASSERT_TRUE(Pump([&] { return visits() == 1; }, 30000));

  coretest::WriteFile(app_ / "go", "");  // the sniffer ends during the visit
  const int first = SnifferStarts().front();
  ASSERT_TRUE(Pump([&] { return !fs::exists("/proc/" + std::to_string(first)); }, 5000));
  fs::remove(app_ / "go");  // the next run stays
  ASSERT_TRUE(Pump([&] { return visits() == 2; }, 30000)) << "visited again once the sniffer was back";
  // The restarted program logs its start on its own time.
  EXPECT_TRUE(Pump([&] { return SnifferStarts().size() == 2; }, 5000)) << SnifferStarts().size();
  DestroyWebBrowser();
  coretest::WriteFile(app_ / "go", "");
}

}  // namespace
