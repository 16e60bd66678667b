/*
 * Runs the program as a separate process inside a throwaway folder tree and judges it from
 * outside, by its exit code, log, stored settings and standard error. Tests that need a window
 * wait until the log says the main form is shown, and only then send signals or start a second
 * process. Processes started from the same tree share its log and its lock, which is what lets one
 * test watch two instances. The last test does the same for the start script, with stub scripts in
 * place of the real steps.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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
    // Each search begins one character past the start of the previous match, so a text listed
    // twice needs two occurrences in the log.
    const std::size_t found = log.find(line, at);
    // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
    // statement.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found + 1;
  }
}

// A file for a child's standard error.
platform::UniqueFd ErrorFile(const fs::path& p) {
  // O_TRUNC empties a file left by an earlier round, so a test reads just the text of its own
  // child. O_CLOEXEC keeps this descriptor from being inherited by accident; the child is given it
  // through stderrFd.
  return platform::UniqueFd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

}  // namespace

TEST(Program, StartsOnceAndShutsDownInOrder) {
  ProgramTree tree;
  auto first = tree.Start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(tree.WaitForLog("Main Form Shown", 20000)) << tree.Log();
  // The lock is tried before the form is created; that order is what lets a second start end
  // without showing a window.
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
  // The log now holds lines of both processes. Starting from the first one's "Main Form Shown"
  // skips its own CreateMutex, so the one found here belongs to the second.
  ExpectInOrder(tree.Log(),
                {"Main Form Shown", "CreateMutex", "The other application is runing,application Terminate!"});
  // The inner find gives the place where the first window was shown. The first process wrote
  // "Create Main Form" before that, so a match after it could only come from the second.
  EXPECT_EQ(tree.Log().find("Create Main Form", tree.Log().find("Main Form Shown")), std::string::npos)
      << "no window in the second process";
  // The first process writes this line in its own time, perhaps after the second has ended, so it
  // is waited for and not read once.
  EXPECT_TRUE(tree.WaitForLog("Asked to come to the front", 5000)) << tree.Log();

  // An orderly stop: settings reach the file before the lock is let go.
  ::kill(first->pid(), SIGTERM);
  const auto firstCode = first->waitOrKill(20s);
  ASSERT_TRUE(firstCode);
  EXPECT_EQ(*firstCode, 0);
  // If the lock were released before the flush, a new start could take it and read settings that
  // are not yet up to date.
  ExpectInOrder(tree.Log(), {"Main Form Shown", "Termination requested", "Settings flushed", "Instance released",
                             "@@@@@@@@@@@@@@,Shut down"});
  const std::string config = ProgramTree::Read(tree.Bin() / "Config.xml");
  EXPECT_NE(config.find("System.Language"), std::string::npos) << "the language chosen at start is stored";
  // The key is stored with this spelling, so the search has to use it too.
  EXPECT_NE(config.find("System.DowmloadCount"), std::string::npos);
}

// SIGKILL cannot be caught, so no shutdown code runs and the lock has to vanish with the process
// itself.
TEST(Program, AKilledInstanceLeavesNoStaleLock) {
  ProgramTree tree;
  auto first = tree.Start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(tree.WaitForLog("Main Form Shown", 20000));
  first->kill(SIGKILL);
  // The next start must not meet a first process that is still ending and still holds the lock.
  ASSERT_TRUE(first->waitFor(5s));
  // Without this, the "Main Form Shown" of the killed run would satisfy the wait below at once,
  // whatever the new process did.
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
      // The setting is written from the test process, and the configuration is shut again before
      // the child starts on the same file.
      InitGlobalConfig((tree.Bin() / "Config.xml").string());
      PZSetConfigStr("System.Language", u"English");
      ShutdownGlobalConfig();
    }
    if (!c.defLanguage) {
      // The new file keeps the product name but has no language entry. Removing the old one first
      // means that, were it a link, its target would not be overwritten.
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
  // Just the runtime folder differs; the program folder, and with it the lock, stays the same.
  elsewhere.runtime = "run-elsewhere";
  auto second = tree.Start(elsewhere);
  ASSERT_TRUE(second);
  const auto code = second->waitOrKill(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // Exit code 0 says only that the second start ended in order; this line shows that the first was
  // really reached.
  EXPECT_TRUE(tree.WaitForLog("Asked to come to the front", 20000)) << tree.Log();
  ::kill(first->pid(), SIGTERM);
  const auto firstCode = first->waitOrKill(20s);
  ASSERT_TRUE(firstCode);
  EXPECT_EQ(*firstCode, 0);
}

// Without a graphical session Quarrow says in one line what it needs and how
// to run it under one, and ends with 1 instead of Qt's abort.
TEST(Program, WithoutAGraphicalSessionSaysSoInOneLine) {
  // X servers name their socket files by display number: if X4100 exists, 4101 is tried next.
  int unserved = 4100;  // a display number no X server serves
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(unserved))) ++unserved;
  struct Case {
    const char* what;
    // A bare name takes the variable out of the child's environment, NAME=value sets it. In the
    // second case xcb is asked for by name, so the Wayland display does not help.
    std::vector<std::string> display;
    const char* says;
  } cases[] = {
      {"no display", {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, "neither DISPLAY nor"},
      {"X11 without a display", {"DISPLAY", "WAYLAND_DISPLAY=wayland-0", "QT_QPA_PLATFORM=xcb"}, "DISPLAY is not set"},
      {"a display nobody serves",
       {"DISPLAY=:" + std::to_string(unserved), "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"},
       "the display cannot be opened"},
  };
  for (const Case& c : cases) {
    ProgramTree tree;
    const fs::path errors = tree.Root() / "stderr";
    const platform::UniqueFd fd = ErrorFile(errors);
    shelltest::StartOptions options;
    options.display = c.display;
    options.stderrFd = fd.get();
    auto run = tree.Start(options);
    ASSERT_TRUE(run) << c.what;
    const auto code = run->waitOrKill(60s);
    ASSERT_TRUE(code) << c.what;
    EXPECT_EQ(*code, 1) << c.what;
    const std::string text = ProgramTree::Read(errors);
    // One newline means one complete line, so an extra message from Qt would fail here.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.what << ": " << text;
    // rfind with position 0 can match only at the very start, so this tests how the text begins.
    EXPECT_EQ(text.rfind("Quarrow cannot start: it needs a graphical session", 0), 0u) << c.what << ": " << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << c.what << ": " << text;
    EXPECT_NE(text.find("xvfb-run -a " + (tree.Bin() / "Quarrow").string()), std::string::npos) << text;
    EXPECT_NE(tree.Log().find("Quarrow cannot start"), std::string::npos) << c.what << ": " << tree.Log();
  }
}

// scripts/run.sh looks for a graphical session before it installs anything,
// and where there is none says so as Quarrow does; offscreen needs none.
TEST(RunScript, LooksForAGraphicalSessionBeforeInstallingAnything) {
  const testsupport::ScratchDir scratch("qw-runsh");
  const fs::path root = scratch.path();
  for (const char* folder : {"scripts", "build/bin", "stubs"}) fs::create_directories(root / folder);
  // The copy stands among stubs of its sibling scripts, so running it neither installs nor builds
  // anything.
  fs::copy_file(RUN_SCRIPT, root / "scripts" / "run.sh");
  const fs::path done = root / "done";
  // The stream is a temporary, closed at the end of its statement, so the script is completely
  // written before it is made executable and run.
  auto stub = [&](const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  // Each stub appends its own name to one file, which thus records what ran and in which order.
  for (const char* step : {"install-deps", "build", "install-sniffer"})
    stub(root / "scripts" / (std::string(step) + ".sh"), std::string("echo ") + step + " >> " + done.string());
  stub(root / "build" / "bin" / "Quarrow", "echo Quarrow >> " + done.string());
  // Runs the given command as the current user, so the test needs neither root nor a password.
  stub(root / "stubs" / "sudo", "exec \"$@\"");
  struct Case {
    const char* what;
    std::vector<std::string> display;
    bool runs;
  } cases[] = {
      {"no display", {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, false},
      {"X11 without a display", {"DISPLAY", "WAYLAND_DISPLAY=wayland-0", "QT_QPA_PLATFORM=xcb"}, false},
      {"offscreen", {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=offscreen"}, true},
      {"an X display", {"DISPLAY=:0", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, true},
      {"a Wayland display", {"DISPLAY", "WAYLAND_DISPLAY=wayland-0", "QT_QPA_PLATFORM"}, true},
  };
  for (const Case& c : cases) {
    // The stubs append, so names from an earlier case would otherwise be counted in this one.
    fs::remove(done);
    const fs::path errors = root / "stderr";
    const platform::UniqueFd fd = ErrorFile(errors);
    platform::SpawnOptions o;
    o.program = "/usr/bin/env";
    std::vector<std::string> settings = c.display;
    // BUILD_DIR is unset so that a value from the tester's shell has no influence. The stub folder
    // comes first in PATH, so "sudo" finds the stub before the system's own.
    settings.insert(settings.end(), {"BUILD_DIR", "PATH=" + (root / "stubs").string() + ":/usr/bin:/bin"});
    o.args = shelltest::EnvArgs(settings, {"bash", (root / "scripts" / "run.sh").string()});
    o.stdoutToNull = true;
    o.stderrFd = fd.get();
    auto run = platform::Spawn(o);
    ASSERT_TRUE(run) << c.what;
    const auto code = run->waitOrKill(60s);
    ASSERT_TRUE(code) << c.what;
    const std::string text = ProgramTree::Read(errors);
    if (c.runs) {
      EXPECT_EQ(*code, 0) << c.what << ": " << text;
      EXPECT_EQ(ProgramTree::Read(done), "install-deps\nbuild\ninstall-sniffer\nQuarrow\n") << c.what;
    } else {
      EXPECT_NE(*code, 0) << c.what;
      // The file appears with the first stub that runs, so its absence shows that the script
      // stopped before any of the steps.
      EXPECT_FALSE(fs::exists(done)) << c.what << ": something was run";
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.what << ": " << text;
      EXPECT_NE(text.find("Quarrow needs a graphical session"), std::string::npos) << c.what << ": " << text;
      EXPECT_NE(text.find("xvfb-run -a bash scripts/run.sh"), std::string::npos) << c.what << ": " << text;
    }
  }
}
