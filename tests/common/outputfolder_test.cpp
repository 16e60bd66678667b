/*
 * Runs CheckOutputFolder against a scripted dialog and compares the final text and the exact
 * sequence of dialog calls. Each table row sets what is typed, which folders exist and how the
 * dialog answers; FakeUi then plays the user and the file system at once and writes down what it
 * is asked to do.
 */
#include "common/OutputFolder.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/WideFileUtils.h"

namespace {

// Records every call of the dialog interface.
class FakeUi final : public OutputFolderUi {
 public:
  std::u16string text;
  // Matched as exact strings, so a path with its trailing slash differs from the same path without
  // it.
  std::set<std::u16string> folders;
  bool answerYes = false;
  bool mkdirWorks = true;
  std::vector<std::string> calls;

  // Reads of the text and folderExists are not recorded; the expected lists hold only messages and
  // changes.
  std::u16string editText() override { return text; }
  void setEditText(std::u16string_view t) override {
    text = t;
    calls.push_back("set " + WideToUtf8(t));
  }
  void focusEditAtEnd() override { calls.push_back("focus"); }
  void info(std::string_view key) override { calls.push_back("info " + std::string(key)); }
  bool askYesNo(std::string_view key) override {
    calls.push_back("ask " + std::string(key));
    return answerYes;
  }
  void error(std::string_view key) override { calls.push_back("error " + std::string(key)); }
  bool folderExists(std::u16string_view p) override { return folders.count(std::u16string(p)) > 0; }
  bool createFolder(std::u16string_view p) override {
    // Recorded before the outcome is known, so a failed attempt is listed too.
    calls.push_back("mkdir " + WideToUtf8(p));
    // A created folder exists for later checks, as on a real disk.
    if (mkdirWorks) folders.insert(std::u16string(p));
    return mkdirWorks;
  }
};

}  // namespace

TEST(OutputFolder, CheckOutputFolderRule) {
  const std::u16string base = u"/app/";
  // For "missing, yes, fails" the user agrees, creation fails, an error is shown and the text
  // falls back to /app/Output/, which exists and so is not created.
  const struct Row {
    const char* name;
    std::u16string text;
    bool fallbackExists, yes, mkdirWorks, exists;
    std::u16string finalText;
    std::vector<std::string> calls;
  } rows[] = {
      {"relative",
       u"Output/abc",
       false,
       false,
       true,
       false,
       u"/app/Output/",
       {"info INF_InvalidDir", "set /app/Output/", "mkdir /app/Output/"}},
      {"relative, fallback there",
       u"Output/abc",
       true,
       false,
       true,
       false,
       u"/app/Output/",
       {"info INF_InvalidDir", "set /app/Output/", "focus"}},
      {"empty", u"", true, false, true, false, u"/app/Output/", {"info INF_InvalidDir", "set /app/Output/", "focus"}},
      {"existing", u"/data/out/", false, false, true, true, u"/data/out/", {}},
      {"missing, yes",
       u"/data/new/",
       false,
       true,
       true,
       false,
       u"/data/new/",
       {"ask INF_CreateFolder", "mkdir /data/new/", "focus", "focus"}},
      {"missing, yes, fails",
       u"/data/new/",
       true,
       true,
       false,
       false,
       u"/app/Output/",
       {"ask INF_CreateFolder", "mkdir /data/new/", "error INF_CreateFolder_Error", "set /app/Output/", "focus",
        "focus"}},
      {"missing, no",
       u"/data/new/",
       false,
       false,
       true,
       false,
       u"/app/Output/",
       {"ask INF_CreateFolder", "set /app/Output/", "focus"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeUi ui;
    ui.text = r.text;
    ui.answerYes = r.yes;
    ui.mkdirWorks = r.mkdirWorks;
    if (r.fallbackExists) ui.folders.insert(u"/app/Output/");
    if (r.exists) ui.folders.insert(r.text);
    CheckOutputFolder(ui, base);
    EXPECT_EQ(ui.text, r.finalText);
    // Compares order and repeats as well, so the double focus in some rows is part of the expected
    // behaviour.
    EXPECT_EQ(ui.calls, r.calls);
  }
}
