#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "outside/log/PZLog.h"
#include "tests/shell/ProgramRun.h"

using shelltest::ProgramTree;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Positions of the lines in the log, in the order given; fails when one is
// missing or out of order.
void ExpectInOrder(const std::string& log, std::initializer_list<const char*> lines) {
  std::size_t at = 0;
  for (const char* line : lines) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found + 1;
  }
}

}  // namespace

TEST(Program, StartsOnceAndShutsDownInOrder) {
  ProgramTree tree;
  auto first = tree.Start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(tree.WaitForLog("Main Form Shown", 20000)) << tree.Log();
  ExpectInOrder(tree.Log(),
                {"CreateMutex", "@@@@@@@@@@@@@@,Create Main Form", "InitCaption;", "@@@@@@@@@@@@@@,Main Form Shown"});

  // A second start ends at once and asks the first to come to the front.
  auto second = tree.Start();
  ASSERT_TRUE(second);
  const auto code = second->waitOrKill(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // The second start adds to the running instance's log and moves nothing aside.
  EXPECT_FALSE(std::filesystem::exists(tree.Bin() / "Quarrow.log.1"));
  ExpectInOrder(tree.Log(),
                {"Main Form Shown", "CreateMutex", "The other application is runing,application Terminate!"});
  EXPECT_EQ(tree.Log().find("Create Main Form", tree.Log().find("Main Form Shown")), std::string::npos)
      << "no window in the second process";
  EXPECT_TRUE(tree.WaitForLog("Asked to come to the front", 5000)) << tree.Log();

  // An orderly stop: settings reach the file before the lock is let go.
  ::kill(first->pid(), SIGTERM);
  const auto firstCode = first->waitOrKill(20s);
  ASSERT_TRUE(firstCode);
  EXPECT_EQ(*firstCode, 0);
  ExpectInOrder(tree.Log(), {"Main Form Shown", "Termination requested", "Settings flushed", "Instance released",
                             "@@@@@@@@@@@@@@,Shut down"});
  const std::string config = ProgramTree::Read(tree.Bin() / "Config.xml");
  EXPECT_NE(config.find("System.Language"), std::string::npos) << "the language chosen at start is stored";
  EXPECT_NE(config.find("System.DowmloadCount"), std::string::npos);
}

TEST(Program, AKilledInstanceLeavesNoStaleLock) {
  ProgramTree tree;
  auto first = tree.Start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(tree.WaitForLog("Main Form Shown", 20000));
  first->kill(SIGKILL);
  ASSERT_TRUE(first->waitFor(5s));
  std::filesystem::remove(tree.Bin() / "Quarrow.log");
  auto next = tree.Start();
  ASSERT_TRUE(next);
  EXPECT_TRUE(tree.WaitForLog("Main Form Shown", 20000)) << tree.Log();
  ::kill(next->pid(), SIGTERM);
  const auto code = next->waitOrKill(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

// The language setting after a run: kept when set, taken from the product
// data when missing (and stored), left absent when neither has one.
TEST(Program, LanguageChoiceTable) {
  struct Case {
    bool setting, defLanguage;
    bool storedAfter;
  } cases[] = {{true, true, true}, {false, true, true}, {false, false, false}};
  for (const Case& c : cases) {
    ProgramTree tree;
    if (c.setting) {
      InitGlobalConfig((tree.Bin() / "Config.xml").string());
      PZSetConfigStr("System.Language", u"English");
      ShutdownGlobalConfig();
    }
    if (!c.defLanguage) {
      std::filesystem::remove(tree.Bin() / "Sys.dat");
      std::ofstream(tree.Bin() / "Sys.dat") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config>\n"
                                               "  <Value name=\"System.FullName\" type=\"str\">Quarrow</Value>\n"
                                               "</Config>\n";
    }
    auto run = tree.Start();
    ASSERT_TRUE(run);
    ASSERT_TRUE(tree.WaitForLog("Main Form Shown", 20000)) << tree.Log();
    ::kill(run->pid(), SIGTERM);
    ASSERT_TRUE(run->waitOrKill(20s));
    const std::string config = ProgramTree::Read(tree.Bin() / "Config.xml");
    EXPECT_EQ(config.find("System.Language") != std::string::npos, c.storedAfter) << c.setting << c.defLanguage;
    if (c.storedAfter) {
      EXPECT_NE(config.find("English"), std::string::npos);
    }
  }
}

// A second start whose environment names another runtime folder still finds
// the first: through what the first published beside the program folder's lock.
TEST(Program, ASecondStartUnderAnotherRuntimeFolderBringsTheFirstForward) {
  ProgramTree tree;
  auto first = tree.Start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(tree.WaitForLog("Main Form Shown", 20000)) << tree.Log();
  shelltest::StartOptions elsewhere;
  elsewhere.runtime = "run-elsewhere";
  auto second = tree.Start(elsewhere);
  ASSERT_TRUE(second);
  const auto code = second->waitOrKill(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(tree.WaitForLog("Asked to come to the front", 20000)) << tree.Log();
  ::kill(first->pid(), SIGTERM);
  const auto firstCode = first->waitOrKill(20s);
  ASSERT_TRUE(firstCode);
  EXPECT_EQ(*firstCode, 0);
}
