/*
 * Runs the platform layer against the real system: folders with real owners and modes, child
 * processes, locks and named events shared between processes. Many tests start the helper program,
 * which answers by lines on descriptor 3 and by its exit code. Where a test depends on the
 * helper's state, it reads the helper's first line before acting, since that line shows that the
 * lock or event is in place. Tests that need a second account must run as root and compare small
 * integer codes returned from the work done as that user. Environment variables and the
 * application folder are state of the whole process, so tests that change them put them back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/FolderRule.h"
#include "platform/InstanceLock.h"
#include "platform/NamedEvent.h"
#include "platform/Paths.h"
#include "platform/PrivateFolder.h"
#include "platform/Process.h"
#include "platform/Rendezvous.h"
#include "platform/Socket.h"
#include "tests/common/OtherUser.h"
#include "tests/platform/TestChild.h"
#include "tests/support/Capability.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using testing_child::LinePipe;
using testing_child::Start;
namespace fs = std::filesystem;

namespace {

const std::string kHelper = PLATFORM_HELPER;

// The random part keeps runs from meeting each other's locks and events. The spaces and the slash
// make sure that names which could not serve directly as a file name work too.
std::string UniqueName(const char* what) { return std::string("test ") + what + " / " + platform::RandomHex(8); }

struct TempDir : testsupport::ScratchDir {
  TempDir() : testsupport::ScratchDir("platform-test") {}
};

// Puts one environment variable back when the scope ends, also when a failed ASSERT leaves the
// test early. It must be created before the variable is changed, because the old value is read in
// the constructor.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  explicit EnvGuard(const char* n) : name(n) {
    // The value is copied, since a later setenv may invalidate the pointer from getenv. `old`
    // stays empty for an unset variable, which keeps unset apart from set but empty.
    if (const char* v = std::getenv(n)) old = v;
  }
  ~EnvGuard() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

}  // namespace

// ---- folders

TEST(Paths, ProgramFolderHoldsTheRunningProgram) {
  std::string folder = platform::ProgramFolder();
  ASSERT_FALSE(folder.empty());
  // Folders come back with a trailing slash, so callers can append a file name directly, as the
  // next checks do.
  EXPECT_EQ(folder.back(), '/');
  EXPECT_TRUE(fs::exists(folder + "platform_test"));
  EXPECT_EQ(platform::ProgramPath(), folder + "platform_test");
  EXPECT_EQ(platform::AppFolder(), folder);
}

TEST(Paths, AppFolderOverrideAndRestore) {
  platform::SetAppFolderForTesting("/tmp/some/where");
  EXPECT_EQ(platform::AppFolder(), "/tmp/some/where/");
  // An empty path removes the override. Without this call, later tests in the same process would
  // still see the made-up folder.
  platform::SetAppFolderForTesting("");
  EXPECT_EQ(platform::AppFolder(), platform::ProgramFolder());
}

TEST(Paths, PrivateFolderChecks) {
  TempDir t;
  fs::path priv = t.path() / "priv", open = t.path() / "open", link = t.path() / "link", file = t.path() / "file";
  ASSERT_EQ(::mkdir(priv.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // The mode is set by chmod because mkdir applies the umask, which could take away the very bits
  // this case needs.
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  fs::create_directory_symlink(priv, link);
  { std::ofstream(file.string()) << "x"; }
  ::chmod(file.c_str(), 0700);

  // Each refused row has one fault. The link leads to the good private folder, and the file has
  // mode 0700, so neither can be refused for its permissions. "new" and "made" are both missing
  // and differ only in `create`.
  struct Case {
    fs::path path;
    bool create;
    bool ok;
  } cases[] = {
      {priv, false, true},
      {open, false, false},
      {link, false, false},
      {file, false, false},
      {t.path() / "new", false, false},
      {t.path() / "made", true, true},
  };
  for (auto& c : cases) {
    std::string got = platform::CheckedPrivateFolder(c.path.string(), c.create);
    EXPECT_EQ(got, c.ok ? c.path.string() + "/" : "") << c.path;
  }
  struct stat st {};
  // lstat does not follow links, so this looks at the created entry itself. Its mode must be
  // exactly 0700.
  ASSERT_EQ(::lstat((t.path() / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A relative path is refused even when creation is allowed.
  EXPECT_EQ(platform::CheckedPrivateFolder("relative/path", true), "");
}

TEST(Paths, RuntimeFolderPrefersAPrivateXdgFolder) {
  // All three variables are saved before any is changed, because the choice of folder depends on
  // each of them.
  EnvGuard guard("XDG_RUNTIME_DIR"), home("HOME"), cache("XDG_CACHE_HOME");
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0700), 0);
  ::setenv("XDG_RUNTIME_DIR", t.path().c_str(), 1);
  ::setenv("HOME", (t.path() / "home").c_str(), 1);
  ::unsetenv("XDG_CACHE_HOME");
  fs::create_directories(t.path() / "home");
  EXPECT_EQ(platform::RuntimeFolder(), t.path().string() + "/");

  // A folder others can enter is not used; the private one in the cache folder is.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  // With XDG_CACHE_HOME unset, the cache folder is `.cache` below HOME. Neither it nor the folder
  // inside exists yet, so the first call has to create both, and the call after the unsetenv has
  // to accept what it finds.
  const std::string fallback = (t.path() / "home" / ".cache" / "quarrow-runtime").string() + "/";
  EXPECT_EQ(platform::RuntimeFolder(), fallback);
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(platform::RuntimeFolder(), fallback);
  struct stat st {};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// With XDG_RUNTIME_DIR unset, another user can neither take the user's runtime
// folder first nor hand over one of theirs: the old shared name in /tmp made
// by another user changes nothing, and a cache folder or runtime folder that
// is not the user's own, or lies in a folder that another user can change,
// gives no folder and a reason (a sticky folder such as /tmp is fine).
TEST(Paths, RuntimeFolderCannotBeSquattedByAnotherUser) {
  if (::geteuid() != 0) QW_NEEDS_CAPABILITY("root, to act as two other users");
  const std::vector<uid_t> uids = othertest::FreeUids(2, 62000);
  ASSERT_EQ(uids.size(), 2u);
  const uid_t user = uids[0], other = uids[1];
  TempDir t;
  // The two other users have to be able to pass through the scratch folder to reach their own
  // folders in it.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  // Makes a folder with exactly this owner and mode. The chmod is needed because the umask would
  // otherwise reduce modes such as 0777.
  auto folderOf = [&](const char* name, uid_t owner, mode_t mode) {
    const fs::path p = t.path() / name;
    fs::create_directories(p);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  };
  const fs::path home = folderOf("home", user, 0700);
  const fs::path othersCache = folderOf("others-cache", other, 0755);
  const fs::path openCache = folderOf("open-cache", user, 0777);
  const fs::path linkCache = folderOf("link-cache", user, 0700);
  const fs::path elsewhere = folderOf("elsewhere", user, 0700);
  fs::create_directory_symlink(elsewhere, linkCache / "quarrow-runtime");
  // lchown changes the link and not its target. The link, its target and the cache folder all
  // belong to the user, so being a link is the only reason left to refuse it.
  ASSERT_EQ(::lchown((linkCache / "quarrow-runtime").c_str(), user, user), 0);
  const std::string squat = "/tmp/quarrow-" + std::to_string(user);
  // The other user makes this folder itself, so it is the owner. A leftover of the same name makes
  // mkdir fail and stops the test here instead of giving a false result.
  ASSERT_EQ(othertest::AsUser(other, [&] { return ::mkdir(squat.c_str(), 0700) == 0 ? 0 : 1; }), 0) << squat;
  // The user's own private folders below folders that another user can
  // change (and so could swap for folders of theirs), or cannot.
  auto below = [&](const char* parent, uid_t owner, mode_t mode) {
    // `own` belongs to the user with mode 0700 in every case, so a refusal can only come from the
    // parent folder.
    const fs::path p = folderOf(parent, owner, mode);
    const fs::path own = p / "own";
    fs::create_directory(own);
    EXPECT_EQ(::chown(own.c_str(), user, user), 0);
    EXPECT_EQ(::chmod(own.c_str(), 0700), 0);
    return own.string();
  };
  const std::string inOthersOpen = below("others-open", other, 0777);
  const std::string inOthers = below("others", other, 0755);
  // The sticky bit stops other users from renaming entries they do not own, but not the owner of
  // the folder. That is why this one is refused while root's sticky folder is accepted.
  const std::string inOthersSticky = below("others-sticky", other, 01777);
  const std::string inRootOpen = below("root-open", 0, 0777);
  const std::string inRootSticky = below("root-sticky", 0, 01777);  // as /tmp
  const std::string homeCache = (home / ".cache" / "quarrow-runtime").string() + "/";

  struct Case {
    const char* what;
    std::string cacheHome;  // empty: unset, ~/.cache is used
    std::string expected;   // empty: no folder
    std::string runtime;    // XDG_RUNTIME_DIR; empty: unset
  } cases[] = {
      {"fresh home", "", homeCache},
      {"cache folder of another user", othersCache.string(), ""},
      {"cache folder open to others", openCache.string(), ""},
      {"runtime folder is a link", linkCache.string(), ""},
      {"cache folder in another user's folder open to all", inOthersOpen, ""},
      {"cache folder in another user's folder", inOthers, ""},
      {"cache folder in another user's sticky folder", inOthersSticky, ""},
      {"cache folder in a root folder open to all", inRootOpen, ""},
      {"cache folder in a sticky root folder", inRootSticky, inRootSticky + "/quarrow-runtime/"},
      {"runtime folder in another user's folder open to all", "", homeCache, inOthersOpen},
      {"runtime folder in a root folder open to all", "", homeCache, inRootOpen},
      {"runtime folder in a sticky root folder", "", inRootSticky + "/", inRootSticky},
  };
  // The first row creates the folder in the home cache. The later rows that expect it, after their
  // XDG_RUNTIME_DIR was turned down, find it already there.
  for (const Case& c : cases) {
    // The code tells which check failed: 1 for an unexpected folder, 4 for a reason that does not
    // name the cache folder, 3 for a lock that could not be taken.
    const int code = othertest::AsUser(user, [&] {
      if (c.runtime.empty())
        ::unsetenv("XDG_RUNTIME_DIR");
      else
        ::setenv("XDG_RUNTIME_DIR", c.runtime.c_str(), 1);
      ::setenv("HOME", home.c_str(), 1);
      if (c.cacheHome.empty())
        ::unsetenv("XDG_CACHE_HOME");
      else
        ::setenv("XDG_CACHE_HOME", c.cacheHome.c_str(), 1);
      std::string why;
      const std::string got = platform::RuntimeFolder(&why);
      if (got != c.expected) return 1;
      if (got.empty() && why.find(c.cacheHome) == std::string::npos) return 4;
      if (got.empty()) return why.empty() ? 2 : 0;
      // The lock a second copy would look for can be taken there.
      return platform::InstanceLock::TryAcquire("squat test") ? 0 : 3;
    });
    EXPECT_EQ(code, 0) << c.what;
  }
  std::error_code ec;
  // The error_code form does not throw, so a failed removal does not fail the test.
  fs::remove(squat, ec);
}

// The one rule on whether another account can change a folder: every entry
// on the way to it, as written and where each link leads, links themselves
// included, is ours or root's; a folder above it is open to others only when
// sticky, the folder itself not at all. A refusal names the entry at fault.
TEST(Paths, OnlyUsOrRootCanChangeTable) {
  if (::geteuid() != 0) QW_NEEDS_CAPABILITY("root, to give folders to another account");
  const std::vector<uid_t> uids = othertest::FreeUids(1, 62400);
  ASSERT_EQ(uids.size(), 1u);
  const uid_t other = uids[0];
  TempDir t;
  const std::string root = t.path().string();
  // `name` may be nested, as in "theirs/inner". Only the last folder gets the given owner and
  // mode, and a parent made earlier keeps its own.
  auto folder = [&](const std::string& name, mode_t mode, uid_t owner = ::geteuid(), gid_t group = ::getegid()) {
    const std::string p = root + "/" + name;
    fs::create_directories(p);
    EXPECT_EQ(::chown(p.c_str(), owner, group), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  };
  auto link = [&](const std::string& to, const std::string& name, uid_t owner = ::geteuid()) {
    const std::string p = root + "/" + name;
    EXPECT_EQ(::symlink(to.c_str(), p.c_str()), 0);
    EXPECT_EQ(::lchown(p.c_str(), owner, owner), 0);
    return p;
  };
  const std::string own = folder("own", 0755);
  const std::string sticky = folder("sticky", 01777);
  const std::string theirs = folder("theirs", 0755, other, other);
  const std::string inTheirs = folder("theirs/inner", 0700);
  const std::string inSticky = folder("sticky/inner", 0700);
  // The group here is root's own, and the folder is still refused: write permission for the group
  // is enough, whichever group it is.
  const std::string grouped = folder("grouped", 0770, ::geteuid(), 0);
  { std::ofstream(root + "/file") << "x"; }
  // The `link` calls run while the table is built, so the folders that hold the links must exist
  // by now. In the chain row, sticky/chain leads to theirs/hop, which leads to `own`. Both ends
  // are fine, but hop lies in a folder of the other account, so `theirs` is named.
  const struct {
    const char* what;
    std::string path;
    std::string real;   // empty: refused
    std::string names;  // what a refusal names
  } cases[] = {
      {"our folder", own, own, ""},
      {"our folder with a trailing slash", own + "/", own, ""},
      {"our folder in a sticky folder", inSticky, inSticky, ""},
      {"our link in a sticky folder", link(own, "sticky/ours"), own, ""},
      {"our link by a relative way", link("../own", "sticky/relative"), own, ""},
      {"a folder another account owns", theirs, "", theirs},
      {"our folder in another account's folder", inTheirs, "", theirs},
      {"our folder open to all, though sticky", sticky, "", sticky},
      {"a folder its group can write", grouped, "", grouped},
      {"a link another account owns", link(own, "sticky/theirs", other), "", root + "/sticky/theirs"},
      {"our link to our link in another account's folder", link(link(own, "theirs/hop") + "/", "sticky/chain"), "",
       theirs},
      {"a file", root + "/file", "", root + "/file"},
      {"a missing folder", root + "/missing", "", root + "/missing"},
      {"a relative path", "relative/path", "", "relative/path"},
  };
  for (const auto& c : cases) {
    std::string why;
    // On success the result is the resolved folder: the trailing slash is gone and links are
    // replaced by what they lead to. On refusal it is empty.
    EXPECT_EQ(platform::OnlyUsOrRootCanChange(c.path, &why), c.real) << c.what;
    if (c.real.empty()) {
      // The added space makes the name match only as a whole. Without it, a reason that named
      // theirs/inner would also pass where `theirs` is expected.
      EXPECT_NE(why.find(c.names + " "), std::string::npos) << c.what << ": " << why;
    }
  }
}

// ---- processes

TEST(Spawn, ArgumentsDescriptorAndNothingElse) {
  // A descriptor opened without close-on-exec must still not reach the child.
  platform::UniqueFd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray);
  TempDir t;
  // A shell, or joining and splitting a command line, would change these: blanks, quotes, an empty
  // argument, expansions and bytes outside ASCII must all arrive as given.
  const std::vector<std::string> args = {"two words", "\"quoted\"", "it's", "", "$HOME `x` ; | *", "ünïcode"};
  LinePipe out;
  platform::SpawnOptions o;
  o.program = kHelper;
  o.args = {"args"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.passFd = out.write.get();
  o.workingDir = t.path().string();
  auto child = platform::Spawn(o);
  ASSERT_TRUE(child);
  // While this process holds the write end, a child that dies early would not show as end of file,
  // and each read would last until its time-out.
  out.write.reset();

  std::vector<std::string> gotArgs;
  std::set<std::string> fds;
  std::string cwd;
  for (std::string l = out.line(); l != "END"; l = out.line()) {
    // Only a time-out or the end of the pipe gives an empty line here. The empty argument arrives
    // as "ARG:", so it does not stop the loop.
    ASSERT_FALSE(l.empty()) << "child output ended early";
    if (l.rfind("ARG:", 0) == 0) gotArgs.push_back(l.substr(4));
    if (l.rfind("FD:", 0) == 0) fds.insert(l.substr(3));
    if (l.rfind("CWD:", 0) == 0) cwd = l.substr(4);
  }
  EXPECT_EQ(gotArgs, args);
  // Beyond the three standard descriptors only the passed one is open, as 3. Neither `stray` nor
  // the read end of the pipe may appear.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(cwd, t.path().string());
  EXPECT_EQ(child->waitOrKill(10s), 0);
}

// A descriptor given as the child's standard error is where its lines go,
// beside the descriptor passed on.
TEST(Spawn, StandardErrorGoesToTheGivenDescriptor) {
  TempDir t;
  const fs::path file = t.path() / "child.log";
  platform::UniqueFd log(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(log);
  LinePipe out;
  platform::SpawnOptions o;
  o.program = kHelper;
  o.args = {"stderr", "a line for the log"};
  o.passFd = out.write.get();
  o.stderrToNull = true;  // the given descriptor wins
  o.stderrFd = log.get();
  auto child = platform::Spawn(o);
  ASSERT_TRUE(child);
  out.write.reset();
  EXPECT_EQ(out.line(), "END");
  EXPECT_EQ(child->waitOrKill(10s), 0);
  // The child has been waited for by now, so everything it wrote is in the file.
  EXPECT_EQ(testsupport::ReadFile(file), "a line for the log\n");
}

// A child ended by a signal reports 128 plus the signal number, so SIGTERM (15) gives 143 and
// SIGKILL (9) gives 137. 255 is the largest code a normal exit can carry.
TEST(Spawn, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int signal;
    int code;
  } cases[] = {
      {{"exit", "0"}, 0, 0},
      {{"exit", "7"}, 0, 7},
      {{"exit", "255"}, 0, 255},
      {{"sleep"}, SIGTERM, 128 + SIGTERM},
      {{"sleep"}, SIGKILL, 128 + SIGKILL},
  };
  for (auto& c : cases) {
    auto child = Start(kHelper, c.args);
    if (c.signal) {
      // The short wait has to run out first, which shows that a time-out leaves the child running.
      // Only then is the signal sent.
      EXPECT_FALSE(child.waitFor(50ms));
      EXPECT_TRUE(child.running());
      child.kill(c.signal);
    }
    ASSERT_TRUE(child.waitFor(10s));
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.exitCode(), c.code);
  }
}

TEST(Spawn, TimeOutKillsAndPidfdTellsTheEnd) {
  auto child = Start(kHelper, {"sleep"});
  ASSERT_GE(child.pidfd(), 0);
  EXPECT_FALSE(platform::WaitReadable(child.pidfd(), 0ms));
  // The child sleeps far longer than 100 ms, so the limit passes and it is killed, which gives
  // 137.
  EXPECT_EQ(child.waitOrKill(100ms), 128 + SIGKILL);

  auto quick = Start(kHelper, {"exit", "3"});
  // A pidfd becomes readable when its process ends. The exit code must still be there to collect
  // afterwards, as the next line checks.
  EXPECT_TRUE(platform::WaitReadable(quick.pidfd(), 10s));
  EXPECT_EQ(quick.waitOrKill(1s), 3);
}

TEST(Spawn, ChildOutlivingItsHandleLeavesNoZombie) {
  pid_t pid;
  {
    auto child = Start(kHelper, {"sleep"});
    // The pid is copied out because the handle is gone after this block.
    pid = child.pid();
  }
  // Signal 0 is not delivered; kill only checks that the process exists.
  ASSERT_EQ(::kill(pid, 0), 0) << "dropping the handle must not end the child";
  ::kill(pid, SIGKILL);
  const std::string proc = "/proc/" + std::to_string(pid);
  // An ended process keeps its entry in /proc until it is reaped, so the entry going away is the
  // proof. The loop waits up to 1000 times 10 ms, about ten seconds.
  for (int i = 0; i < 1000 && fs::exists(proc); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(proc)) << "the ended child was not reaped";
}

TEST(Spawn, PathLookupAndFailures) {
  // A name without a slash is looked up in PATH.
  auto t = Start("true", {});
  EXPECT_EQ(t.waitOrKill(10s), 0);

  std::string error;
  platform::SpawnOptions missing;
  missing.program = "/nonexistent/program";
  EXPECT_FALSE(platform::Spawn(missing, &error));
  EXPECT_NE(error.find("/nonexistent/program"), std::string::npos);
  missing.program = "no-such-program-anywhere";
  EXPECT_FALSE(platform::Spawn(missing, &error));
}

// ---- instance lock

TEST(InstanceLock, HeldProbedActivatedAndReleasedOnDeath) {
  const std::string name = UniqueName("lock");
  EXPECT_FALSE(platform::InstanceLock::IsHeld(name));
  EXPECT_FALSE(platform::InstanceLock::RequestActivate(name));

  LinePipe out;
  auto holder = Start(kHelper, {"lock", name}, &out);
  // Before this line the helper may not have the lock or its handler yet, and the checks below
  // would depend on timing.
  ASSERT_EQ(out.line(), "held");
  EXPECT_TRUE(platform::InstanceLock::IsHeld(name));
  EXPECT_FALSE(platform::InstanceLock::TryAcquire(name));
  EXPECT_TRUE(platform::InstanceLock::IsHeld(name)) << "a failed attempt must not disturb the holder";

  // A second instance asks the first to come to the front.
  auto asker = Start(kHelper, {"activate", name});
  EXPECT_EQ(asker.waitOrKill(10s), 0);
  EXPECT_EQ(out.line(), "activate");
  EXPECT_TRUE(platform::InstanceLock::RequestActivate(name));
  EXPECT_EQ(out.line(), "activate");

  holder.kill(SIGKILL);
  // The kill takes effect at some later moment, so the end is awaited before the lock is probed.
  ASSERT_TRUE(holder.waitFor(10s));
  // SIGKILL leaves the holder no chance to clean up. The lock has to be free all the same, and
  // whatever the holder left behind must not look like a live one.
  EXPECT_FALSE(platform::InstanceLock::IsHeld(name));
  EXPECT_FALSE(platform::InstanceLock::RequestActivate(name));
  auto mine = platform::InstanceLock::TryAcquire(name);
  EXPECT_TRUE(mine);
}

TEST(InstanceLock, ProbeFromAnotherProcessAndRelease) {
  const std::string name = UniqueName("probe");
  // One name is the start of the other, so a lock that compared only a prefix would report both as
  // held.
  const std::string other = name + "x";
  {
    auto lock = platform::InstanceLock::TryAcquire(name);
    ASSERT_TRUE(lock);
    std::atomic<int> activations{0};
    lock->setActivateHandler([&] { ++activations; });
    // The helper's probe answers by exit code: 10 for held, 11 for free.
    EXPECT_EQ(Start(kHelper, {"probe", name}).waitOrKill(10s), 10);
    EXPECT_EQ(Start(kHelper, {"probe", other}).waitOrKill(10s), 11);
    LinePipe out;
    auto second = Start(kHelper, {"lock", name}, &out);
    EXPECT_EQ(out.line(), "busy");
    EXPECT_EQ(second.waitOrKill(10s), 1);
    EXPECT_TRUE(platform::InstanceLock::RequestActivate(name));
    // The count is read without waiting, so RequestActivate may return true only after the handler
    // has run.
    EXPECT_EQ(activations, 1);
  }
  EXPECT_FALSE(platform::InstanceLock::IsHeld(name));
  EXPECT_EQ(Start(kHelper, {"probe", name}).waitOrKill(10s), 11);
}

// What a folder lock's holder publishes is read back only from a plain file
// of the user's own that no one else can change, so another account cannot
// point a second start's request elsewhere.
TEST(FolderLock, PublishedAddressIsReadOnlyFromTheUsersOwnFile) {
  if (::geteuid() != 0) QW_NEEDS_CAPABILITY("root, to give a file to another account");
  const std::vector<uid_t> uids = othertest::FreeUids(1, 62100);
  ASSERT_EQ(uids.size(), 1u);
  TempDir t;
  const std::string folder = t.path().string();
  bool held = false;
  std::string why;
  auto lock = platform::FolderLock::TryAcquire(folder, "Pub", held, why);
  ASSERT_TRUE(lock) << why;
  EXPECT_EQ(platform::FolderLock::ReadPublished(folder, "Pub"), "") << "nothing published yet";
  const std::string address = "/run/user/1/lock-x.sock";
  // The file name is built here from the lock's name and the effective user id. The test runs as
  // root, so it is "Pub-0.lock.published".
  const fs::path file = t.path() / ("Pub-" + std::to_string(::geteuid()) + ".lock.published");
  const fs::path spare = t.path() / "spare";
  struct Case {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"writable by the group", [&] { ::chmod(file.c_str(), 0620); }},
      {"writable by all", [&] { ::chmod(file.c_str(), 0602); }},
      {"another account's", [&] { ASSERT_EQ(::chown(file.c_str(), uids[0], uids[0]), 0); }},
      {"a link to the user's own file",
       [&] {
         // The file moves to `spare` unchanged and the link leads to it, so the content and the
         // owner are still good and only the link itself can be the reason for refusal.
         fs::rename(file, spare);
         fs::create_symlink(spare, file);
       }},
      {"a second name of a file", [&] { fs::create_hard_link(file, spare); }},
      {"a line cut short", [&] { std::ofstream(file.string()) << address; }},
      {"a folder",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       }},
  };
  // Each round publishes afresh and reads the address back before spoiling the file, so the empty
  // result afterwards comes from that one change. The cut-short row writes the address without a
  // newline, which must count as incomplete.
  for (const Case& c : cases) {
    ASSERT_TRUE(lock->Publish(address)) << c.what;
    EXPECT_EQ(platform::FolderLock::ReadPublished(folder, "Pub"), address) << c.what;
    c.spoil();
    EXPECT_EQ(platform::FolderLock::ReadPublished(folder, "Pub"), "") << c.what;
    // remove_all is used because the last row leaves a folder in place of the file. `spare` exists
    // after only some rows, and removing a missing path is not an error.
    fs::remove_all(file);
    fs::remove(spare);
  }
  ASSERT_TRUE(lock->Publish(address));
  lock.reset();
  EXPECT_FALSE(fs::exists(file)) << "removed with the lock";
}

// The request to come to the front reaches the holder at its own address,
// whatever runtime folder the asker has; it never reaches a listener of
// another account, and another account cannot ask.
TEST(InstanceLock, ActivatedAtItsAddressByItsOwnUserOnly) {
  if (::geteuid() != 0) QW_NEEDS_CAPABILITY("root, to act as another account");
  const std::vector<uid_t> uids = othertest::FreeUids(1, 62200);
  ASSERT_EQ(uids.size(), 1u);
  const std::string name = UniqueName("address");
  auto lock = platform::InstanceLock::TryAcquire(name);
  ASSERT_TRUE(lock);
  std::atomic<int> activations{0};
  lock->setActivateHandler([&] { ++activations; });
  const std::string address = lock->ActivateAddress();
  ASSERT_FALSE(address.empty());
  {
    EnvGuard runtime("XDG_RUNTIME_DIR");
    TempDir elsewhere;
    ::setenv("XDG_RUNTIME_DIR", elsewhere.path().c_str(), 1);
    // The lookup by name goes through the runtime folder, which is now an empty one, so it finds
    // no holder. The address taken earlier still works.
    EXPECT_FALSE(platform::InstanceLock::RequestActivate(name)) << "not in this runtime folder";
    EXPECT_TRUE(platform::InstanceLock::RequestActivateAt(address));
  }
  EXPECT_EQ(activations, 1);
  // The work returns 1 if the request was accepted, so the expected 0 means it was refused.
  EXPECT_EQ(othertest::AsUser(uids[0], [&] { return platform::InstanceLock::RequestActivateAt(address) ? 1 : 0; }), 0);
  EXPECT_EQ(activations, 1) << "another account asked";

  // A listener of another account is never sent the request.
  TempDir t;
  // The other account has to be able to create its socket file here.
  ASSERT_EQ(::chmod(t.path().c_str(), 0777), 0);
  const std::string theirs = (t.path() / "theirs.sock").string();
  LinePipe ready;
  std::atomic<int> listenerCode{-1};
  std::thread listener([&] {
    listenerCode = othertest::AsUser(uids[0], [&] {
      const platform::UniqueFd fd = platform::RendezvousListen(theirs);
      if (!fd) return 3;
      // The limits on accept and receive make sure the join below cannot hang when no request
      // comes.
      platform::SetSocketTimeouts(fd.get(), 30s, 30s);
      // This is written only once the socket listens, so a refusal in the test cannot be put down
      // to a missing listener.
      if (::write(ready.write.get(), "listening\n", 10) != 10) return 5;
      const platform::UniqueFd peer(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) return 4;
      platform::SetSocketTimeouts(peer.get(), 30s, 30s);
      char c = 0;
      // recv gives 0 only when the peer closed without sending. A received byte, a time-out or an
      // error all give 1.
      return ::recv(peer.get(), &c, 1, 0) == 0 ? 0 : 1;  // 0: hung up without a word
    });
  });
  EXPECT_EQ(ready.line(30s), "listening");
  EXPECT_FALSE(platform::InstanceLock::RequestActivateAt(theirs));
  // The thread stores its code just before it ends, so the code is read only after the join.
  listener.join();
  EXPECT_EQ(listenerCode, 0);
}

// ---- named event

TEST(NamedEvent, NewerHolderEndsTheOlderOne) {
  const std::string name = UniqueName("event");
  LinePipe out;
  auto older = Start(kHelper, {"event", name}, &out);
  ASSERT_EQ(out.line(), "new");

  bool existed = false;
  auto newer = platform::NamedEvent::Create(name, &existed);
  ASSERT_TRUE(newer);
  EXPECT_TRUE(existed);
  std::atomic<int> ownFired{0};
  newer->set();
  // The event is reset at once, yet the older holder must still be told. Its own watcher is added
  // only after the reset, when the event is no longer signalled, so `ownFired` stays 0.
  newer->reset();
  newer->watch([&] { ++ownFired; });
  EXPECT_EQ(out.line(), "set");
  EXPECT_EQ(older.waitOrKill(10s), 42);
  EXPECT_EQ(ownFired, 0);

  // With every other holder gone (the killed one left its socket file behind),
  // a new holder finds none.
  LinePipe out2;
  auto killed = Start(kHelper, {"event", name}, &out2);
  // `newer` still holds the event, so this helper finds it existing.
  ASSERT_EQ(out2.line(), "existed");
  killed.kill(SIGKILL);
  ASSERT_TRUE(killed.waitFor(10s));
  // This holder has to go as well, or the next Create would rightly report that the event exists.
  newer.reset();
  auto fresh = platform::NamedEvent::Create(name, &existed);
  ASSERT_TRUE(fresh);
  // `existed` was still true from the earlier call, so Create has to write false and not leave the
  // variable alone.
  EXPECT_FALSE(existed);
}

TEST(NamedEvent, ManualResetInOneProcess) {
  const std::string name = UniqueName("manual");
  auto a = platform::NamedEvent::Create(name);
  auto b = platform::NamedEvent::Create(name);
  auto other = platform::NamedEvent::Create(name + "-other");
  ASSERT_TRUE(a && b && other);
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> aFired{0}, otherFired{0};
  other->watch([&] { ++otherFired; });

  std::atomic<int> bFired{0};
  b->watch([&] { ++bFired; });
  a->watch([&] {
    // The count changes under the mutex the waiter uses, so the notification cannot fall between
    // its check and its sleep.
    std::lock_guard lk(mu);
    ++aFired;
    cv.notify_all();
  });
  b->set();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return aFired == 1; }));
  }
  // While signalled, a watcher registered afterwards fires as well.
  std::atomic<int> late{0};
  a->watch([&] { ++late; });
  // Polls for up to about ten seconds, because the watcher fires on its own time and not within
  // `watch`.
  for (int i = 0; i < 1000 && late == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(late, 1);
  b->reset();
  a.reset();  // joins its thread: no watcher runs after this
  // Still 1: adding the late watcher while the event was signalled did not run the first one
  // again.
  EXPECT_EQ(aFired, 1);
  EXPECT_EQ(otherFired, 0);
  EXPECT_EQ(bFired, 0) << "the setter's own watcher is not told";
}
