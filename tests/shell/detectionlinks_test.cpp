// The detection parts plugged into a real task manager: reports from a
// scripted sniffer become prompts, listed and repeated names open none, an
// accepted prompt becomes a task, and switching acceptance off drops reports.
#include <gtest/gtest.h>

#include <QPointer>

#include <cstdlib>

#include "core/SettingsKeys.h"
#include "core/TaskManager.h"
#include "shell/detection/DetectionLinks.h"
#include "shell/detection/PromptForm.h"
#include "tests/shell/DetectionTestApp.h"

using dettest::Pump;

namespace {

// Takes the place of the download engines: a start succeeds and only its task ID is kept, so
// accepting a prompt runs no transfer.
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
  // The sniffer is a separate program that gets its script and log paths from the environment, so
  // both are set before Start() builds the links. Setting AutoClosePrompt to 1 turns the prompts'
  // timer off; they stay until the test ends them.
  void SetUp() override {
    dettest::App();
    setenv("FAKE_SNIFFER_SCRIPT", (app_ / "script").c_str(), 1);
    setenv("FAKE_SNIFFER_LOG", (app_ / "sniffer.log").c_str(), 1);
    PZSetConfigInt(settings::PromptSniffer, 1);
    PZSetConfigInt(settings::AutoClosePrompt, 1);
    PZSetConfigInt(settings::AutoSound, 0);
  }
  // The task manager was built from the links' parts, so it is freed before them.
  void TearDown() override {
    tm_.reset();
    links_.reset();
    unsetenv("FAKE_SNIFFER_SCRIPT");
    unsetenv("FAKE_SNIFFER_LOG");
  }
  // The script has to be on disk before the sniffer can read it. The process ID in the second
  // argument keeps test runs side by side apart. The engines move into the task manager, so
  // engines_ is only borrowed and dies with tm_.
  void Start(const std::string& script) {
    coretest::WriteFile(app_ / "script", script);
    links_ = std::make_unique<TDetectionLinks>(FAKE_SNIFFER_PATH, "Quarrow links test " + std::to_string(::getpid()));
    auto engines = std::make_unique<QuietEngines>(app_ / "Downloads/", app_ / "Thumbnail/");
    engines_ = engines.get();
    tm_ = std::make_unique<TTaskManager>(app_ / "Downloads/", app_ / "Thumbnail/", links_->Parts(), std::move(engines));
    tm_->OnCheckName = [](const std::string& name, bool& exists) { exists = name == "listed"; };
    tm_->OnTaskAdded = [this](const std::string& name, const TTaskRecord&, bool) { added_.push_back(name); };
  }
  // Finds prompts among the application's windows, as the fixture has no access to their manager.
  // Hidden ones are left out because a closed prompt may live a little longer.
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

// Four reports make two prompts: "listed" is refused by OnCheckName, and /other/clip01.flv has the
// same lower-cased name as Clip01.flv. The idle after the second prompt gives a wrong third one
// time to appear.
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
  // Top-level widgets come in no promised order, so the prompt is picked by name.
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
  // The script holds its report until the "go" file exists, which is made only after acceptance is
  // off. The "mark sent" line in the log then proves the report went out; without it an empty
  // prompt list could just mean the check came too early.
  Start("wait " + (app_ / "go") + "\nsend HTTP /off.flv\nmark sent\nhang\n");
  tm_->DisableSniffer();
  coretest::WriteFile(app_ / "go", "");
  ASSERT_TRUE(Pump([&] { return coretest::ReadFile(app_ / "sniffer.log").find("mark sent") != std::string::npos; }, 5000));
  dettest::Idle(300);
  EXPECT_TRUE(Prompts().empty());
  EXPECT_TRUE(added_.empty());
}

}  // namespace
