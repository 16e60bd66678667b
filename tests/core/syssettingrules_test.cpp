/*
 * Checks how typed settings numbers are bounded, when a download folder is accepted or refused,
 * and what loading the settings writes back. The folder tests feed table rows to the rules against
 * real files in a scratch folder, while a scripted UI records each message key and gives a fixed
 * answer. A row therefore pins both the result and the exact order of prompts. The last test works
 * on process-wide state (environment, app folder, global config, product name), so it resets that
 * state at its end.
 */
#include "core/SysSettingRules.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/WideFileUtils.h"
#include "core/Folders.h"
#include "core/ProductData.h"
#include "core/SettingsKeys.h"
#include "outside/log/PZLog.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Records the questions and answers them from a script.
class ScriptedUi : public SysSettingUi {
 public:
  void info(std::string_view key) override { said.push_back("info:" + std::string(key)); }
  void error(std::string_view key) override { said.push_back("error:" + std::string(key)); }
  bool askYesNo(std::string_view key) override {
    // The question is recorded before the answer is given, so a declined question still shows up
    // in said.
    said.push_back("ask:" + std::string(key));
    return yes;
  }
  bool yes = true;
  std::vector<std::string> said;
};

// Builds the UTF-16 form the rules take. With slash false the path lacks its trailing slash, which
// lets a row show that the rule adds it.
std::u16string W(const fs::path& p, bool slash = true) { return Utf8ToWide(p.string() + (slash ? "/" : "")); }

// Counts direct children only, without descending; directory_iterator throws if the folder is
// missing.
std::size_t Entries(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class FolderRules : public ::testing::Test {
 protected:
  // Must stay declared before root_, whose initializer reads its path.
  testsupport::ScratchDir scratch_{"syssetting"};
  fs::path root_ = scratch_.path();
  const std::u16string stored_ = u"/stored/folder/";
};

}  // namespace

TEST(SysSettingNumbers, TypedNumbersAreStoredWithinBounds) {
  // The two rules differ at the edges: 0 becomes a count of 1 but stays 0 as a time, while -5
  // becomes 1 for both. One above the count's maximum is still a valid time, so the time limit has
  // to be the larger one.
  const struct {
    int typed, count, time;
  } rows[] = {
      {-5, 1, 1},
      {0, 1, 0},
      {1, 1, 1},
      {35, 35, 35},
      {50, 50, 50},
      {kDownloadCountTypedMax + 1, kDownloadCountTypedMax, kDownloadCountTypedMax + 1},
      {INT_MAX, kDownloadCountTypedMax, kPromptTimeTypedMax},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(StoredDownloadCount(r.typed), r.count) << r.typed;
    EXPECT_EQ(StoredPromptTime(r.typed), r.time) << r.typed;
  }
  // The prompt turns the seconds into milliseconds in an int.
  EXPECT_LE(static_cast<long long>(kPromptTimeTypedMax) * 1000, INT_MAX);
}

TEST_F(FolderRules, LeavingTheEditTable) {
  // A regular file, so no folder can be created beneath it even when the answer is yes.
  std::ofstream(root_ / "plain") << "a file";
  fs::create_directories(root_ / "there");
  // A refused row expects the stored text back. Refocus is expected only after a declined
  // question, a failed creation or a failed write test, not for blank or relative text. The path
  // /proc/ exists, so no question comes first, but files cannot be created in it.
  const struct {
    std::string name;
    std::u16string text;
    bool yes;
    std::u16string wantText;
    bool accepted, refocus;
    std::vector<std::string> said;
  } rows[] = {
      {"blank", u"   ", true, stored_, false, false, {}},
      {"relative", u"downloads/here", true, stored_, false, false, {"info:INF_Folder_UnExists"}},
      {"existing, no slash", W(root_ / "there", false) + u"  ", true, W(root_ / "there"), true, false, {}},
      {"missing, yes",
       W(root_ / "new/deep", false),
       true,
       W(root_ / "new/deep"),
       true,
       false,
       {"ask:INF_CreateFolder"}},
      {"missing, no", W(root_ / "declined"), false, stored_, false, true, {"ask:INF_CreateFolder"}},
      {"under a file",
       W(root_ / "plain/sub"),
       true,
       stored_,
       false,
       true,
       {"ask:INF_CreateFolder", "error:INF_CreateFolder_Error"}},
      {"unwritable", u"/proc/", true, stored_, false, true, {"error:INF_Folder_Write_Error"}},
  };
  for (const auto& r : rows) {
    // A fresh recorder for each row keeps messages of earlier rows out of the comparison.
    ScriptedUi ui;
    ui.yes = r.yes;
    const FolderEditResult got = CheckFolderOnLeave(ui, r.text, stored_);
    EXPECT_EQ(WideToUtf8(got.text), WideToUtf8(r.wantText)) << r.name;
    EXPECT_EQ(got.accepted, r.accepted) << r.name;
    EXPECT_EQ(got.refocus, r.refocus) << r.name;
    EXPECT_EQ(ui.said, r.said) << r.name;
  }
  // These checks rely on the rows above: "missing, yes" had to create both levels of new/deep, and
  // "missing, no" had to create nothing.
  EXPECT_TRUE(fs::is_directory(root_ / "new/deep"));
  EXPECT_EQ(Entries(root_ / "new/deep"), 0u) << "the write test leaves nothing behind";
  EXPECT_FALSE(fs::exists(root_ / "declined"));
}

TEST_F(FolderRules, BrowseAndApplyTable) {
  std::ofstream(root_ / "plain") << "a file";
  const std::u16string previous = u"/previous/";
  const struct {
    std::string name;
    std::u16string chosen;
    std::optional<std::u16string> want;  // nullopt: refused
    // Browsing gives at most one message and never asks; an empty string here means silence.
    std::string browseSaid;
    std::vector<std::string> applySaid;
  } rows[] = {
      {"missing", W(root_ / "made", false), W(root_ / "made"), "", {"ask:INF_CreateFolder"}},
      {"relative", u"made", std::nullopt, "info:INF_Folder_UnExists", {"info:INF_Folder_UnExists"}},
      {"empty", u"", std::nullopt, "info:INF_Folder_UnExists", {"info:INF_Folder_UnExists"}},
      {"under a file",
       W(root_ / "plain/x"),
       std::nullopt,
       "info:INF_Folder_UnExists",
       {"ask:INF_CreateFolder", "error:INF_CreateFolder_Error"}},
      {"unwritable", u"/proc/", std::nullopt, "error:INF_Folder_Write_Error", {"error:INF_Folder_Write_Error"}},
  };
  for (const auto& r : rows) {
    ScriptedUi browse, apply;
    const FolderEditResult b = CheckFolderOnBrowse(browse, r.chosen, previous);
    EXPECT_EQ(WideToUtf8(b.text), WideToUtf8(r.want.value_or(previous))) << r.name;
    EXPECT_EQ(browse.said, r.browseSaid.empty() ? std::vector<std::string>{} : std::vector{r.browseSaid}) << r.name;
    // Clears whatever browsing may have created, so that Apply meets a missing folder and has to
    // ask. Removing a path that does not exist is not an error.
    fs::remove_all(root_ / "made");
    const std::optional<std::u16string> a = CheckDownloadFolderForApply(apply, r.chosen);
    EXPECT_EQ(a.has_value(), r.want.has_value()) << r.name;
    if (a && r.want) {
      EXPECT_EQ(WideToUtf8(*a), WideToUtf8(*r.want)) << r.name;
      EXPECT_TRUE(fs::is_directory(WideToUtf8(*a))) << r.name << ": Apply creates a missing folder";
    }
    EXPECT_EQ(apply.said, r.applySaid) << r.name;
  }
  // Declining the question makes nothing and stores nothing.
  ScriptedUi no;
  no.yes = false;
  EXPECT_FALSE(CheckDownloadFolderForApply(no, W(root_ / "declined")));
  EXPECT_EQ(no.said, std::vector<std::string>{"ask:INF_CreateFolder"});
  EXPECT_FALSE(fs::exists(root_ / "declined"));
}

TEST(SysSettingStore, MissingDownloadFolderIsStoredAtLoad) {
  testsupport::ScratchDir scratch("syssetting-store");
  fs::create_directories(scratch.path() / "home/Documents");
  // Copied into a string because the pointer from getenv may not survive the setenv below.
  const std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  ::setenv("HOME", (scratch.path() / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (scratch.path() / "cfg").c_str(), 1);
  platform::SetAppFolderForTesting(scratch.path().string() + "/");
  ASSERT_TRUE(InitGlobalConfig((scratch.path() / "Config.xml").string()));
  SetProductFullName("Quarrow");

  const SysSettingValues v = LoadSysSettings();
  const std::string want = (scratch.path() / "home/Documents/Quarrow/Downloaded Files/").string();
  EXPECT_EQ(WideToUtf8(v.downloadPath), want);
  // The fallback is empty, so a match shows the path was really stored rather than supplied as a
  // default.
  EXPECT_EQ(WideToUtf8(ReadSettingStr(settings::DownloadPath, u"")), want);
  // Only the folder: every other key stays unwritten until a store.
  int any = 0;
  EXPECT_FALSE(PZGetConfigInt(settings::DowmloadCount, &any));
  EXPECT_FALSE(PZGetConfigInt(settings::PromptTime, &any));

  ShutdownGlobalConfig();
  ClearProductTexts();
  platform::SetAppFolderForTesting("");
  ::setenv("HOME", oldHome.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
}
