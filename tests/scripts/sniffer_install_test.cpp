// The sniffer's capture capability cannot be borrowed: the installed copy
// holds cap_net_raw=ep alone, only members of the capture group may run it,
// and no account can replace what it loads nor make the loader load its own
// code into it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "core/SnifferFrontEnd.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"
#include "tests/support/Capability.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Output and exit code of a shell command.
std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool Have(const std::string& tool) { return Shell("command -v " + tool + " >/dev/null").first == 0; }

// A user id with no account: nobody's files, no groups.
uid_t FreeUid() {
  for (uid_t uid = 61000; uid < 62000; ++uid)
    if (!::getpwuid(uid) && !::getgrgid(uid)) return uid;
  return 0;
}

// Runs `body` in a child that has become `uid` (group the same, and the
// supplementary groups `groups`); gives the child's exit code.
int AsUser(uid_t uid, const std::function<int()>& body, const std::vector<gid_t>& groups = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(120);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every way a user could put other code where the sniffer loads it from;
// gives the number of attempts that worked.
int TryReplacing(const std::string& target, const std::string& own) {
  int worked = 0;
  const std::string folder = fs::path(target).parent_path().string();
  const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND);
  if (fd >= 0) {
    ++worked;
    ::close(fd);
  }
  if (::rename(own.c_str(), target.c_str()) == 0) ++worked;
  if (::unlink(target.c_str()) == 0) ++worked;
  if (::chmod(target.c_str(), 0777) == 0) ++worked;
  if (::rename(folder.c_str(), (folder + ".moved").c_str()) == 0) ++worked;
  if (::chmod(folder.c_str(), 0777) == 0) ++worked;
  const std::string sibling = folder + "/libMoquin.so";  // opened from the program's folder
  const int created = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
  if (created >= 0) {
    ++worked;
    ::close(created);
  }
  return worked;
}

class SnifferInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) QW_NEEDS_CAPABILITY("installing with a capability and acting as another user need root");
    for (const char* tool : {"patchelf", "setcap", "getcap", "ldd"})
      if (!Have(tool)) GTEST_SKIP() << tool << " is not installed";
    uid_ = FreeUid();
    ASSERT_NE(uid_, 0u);
    ASSERT_FALSE(scratch_.path().empty());
    fs::permissions(scratch_.path(), fs::perms(0755));
    // File capabilities need a file system that keeps them.
    const std::string probe = (scratch_ / "cap-probe").string();
    fs::copy_file("/bin/true", probe);
    if (Shell("setcap cap_net_raw=ep " + probe).first != 0)
      QW_NEEDS_CAPABILITY("this file system does not keep file capabilities");
    fs::remove(probe);
    dest_ = (scratch_ / "sniffer").string();
    // The script makes its group and adds the user it was run for in a copy
    // of /etc that only it sees (a mount namespace of its own), where uid_
    // has an account; the machine's accounts stay as they are.
    etc_ = (scratch_ / "etc").string();
    ASSERT_EQ(Shell("cp -a /etc " + etc_).first, 0);
    const std::string id = std::to_string(uid_);
    Append("passwd", kUser + ":x:" + id + ":" + id + "::/nonexistent:/usr/sbin/nologin\n");
    Append("shadow", kUser + ":!:1::::::\n");
    Append("group", kUser + ":x:" + id + ":\n");
    Append("gshadow", kUser + ":!::\n");
    if (auto [code, out] = Shell("unshare -m --propagation private true"); code != 0) {
      while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
      QW_NEEDS_CAPABILITY("no mount namespace: unshare -m said \"" << out << "\"");
    }
    const auto [code, out] = Install(dest_);
    ASSERT_EQ(code, 0) << out;
    out_ = out;
    // The group as the script left it: its id and its members.
    std::istringstream groups(testsupport::ReadFile(etc_ + "/group"));
    for (std::string line; std::getline(groups, line);) {
      if (line.rfind("quarrow-capture:", 0) != 0) continue;
      std::istringstream fields(line);
      std::string name, pw, gid;
      std::getline(fields, name, ':');
      std::getline(fields, pw, ':');
      std::getline(fields, gid, ':');
      std::getline(fields, members_);
      gid_ = static_cast<gid_t>(std::stoul(gid));
    }
    ASSERT_NE(gid_, 0u) << "no capture group\n" << out;
  }

  // The script's exit code and output for an install into `dest`.
  std::pair<int, std::string> Install(const std::string& dest) {
    return Shell("env -u PKEXEC_UID SUDO_USER=" + kUser + " unshare -m --propagation private sh -c 'mount --bind " +
                 etc_ + " /etc && exec bash " INSTALL_SCRIPT " " QW_BIN_DIR " " + dest + "'");
  }

  void Append(const std::string& file, const std::string& line) {
    std::ofstream(etc_ + "/" + file, std::ios::app) << line;
  }

  const std::string kUser = "qwcapture-test";
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string etc_, out_, members_;
  testsupport::ScratchDir scratch_{"sniffer-install"};
  std::string dest_;
};

}  // namespace

TEST_F(SnifferInstall, OnlyRawCaptureRootOwnedAndARunPathOfItsOwn) {
  EXPECT_EQ(Shell("getcap " + dest_ + "/Ravelock").second, dest_ + "/Ravelock cap_net_raw=ep\n");
  EXPECT_EQ(Shell("getcap " QW_BIN_DIR "/Ravelock").second, "") << "the user's copy keeps no capability";
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dest_)) {
    const std::string f = e.path().string();
    names.insert(e.path().filename().string());
    struct stat st {};
    ASSERT_EQ(::lstat(f.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
    EXPECT_EQ(st.st_uid, 0u) << f;
    EXPECT_EQ(st.st_gid, gid_) << f;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << f;
    EXPECT_EQ(Shell("patchelf --print-rpath " + f).second, dest_ + "\n") << f;
  }
  EXPECT_TRUE(names.count("Ravelock") && names.count("libPZ_Log.so") && names.count("libNetscoop.so") &&
              names.count("libTidepull.so"));
  // Every library the loader picks is in the folder or a root-owned system one.
  const auto [code, ldd] = Shell("ldd " + dest_ + "/Ravelock | awk '$3 ~ /^\\// { print $3 }'");
  ASSERT_EQ(code, 0);
  std::istringstream libs(ldd);
  for (std::string lib; std::getline(libs, lib);) {
    SCOPED_TRACE(lib);
    if (lib.find("/libPZ_Log.so") != std::string::npos || lib.find("/libNetscoop.so") != std::string::npos) {
      EXPECT_EQ(fs::path(lib).parent_path().string(), dest_);
    }
    for (fs::path p = fs::canonical(lib); !p.empty(); p = p.parent_path()) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u) << p;
      EXPECT_TRUE((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX)) << p;
      if (p == p.root_path()) break;
    }
  }
}

// Only the capture group may run the installed sniffer: the folder and the
// programs are root's, the group's, mode 0750; the user the script was run
// for is a member.
TEST_F(SnifferInstall, OnlyTheCaptureGroupRunsTheInstalledCopy) {
  struct stat st {};
  ASSERT_EQ(::stat(dest_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, gid_);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(members_, kUser) << "the user the script was run for joins the group";
  EXPECT_NE(out_.find("newgrp quarrow-capture"), std::string::npos) << out_;

  const std::string program = dest_ + "/Ravelock";
  // No arguments: the sniffer ends at once with 0 when it runs at all.
  auto run = [&](uid_t uid, const std::vector<gid_t>& groups) {
    return AsUser(
        uid,
        [&] {
          char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
          char* const envp[] = {nullptr};
          ::execve(program.c_str(), argv, envp);
          return errno == EACCES ? 77 : 127;
        },
        groups);
  };
  EXPECT_EQ(run(uid_, {gid_}), 0) << "a member runs it";
  uid_t other = uid_ + 1;
  while (::getpwuid(other) || ::getgrgid(other)) ++other;
  EXPECT_EQ(run(other, {}), 77) << "another user cannot run it";
}

// As another account: every file the sniffer loads, its folder and the
// system libraries resist replacement, and the loader's environment
// switches load nothing of the user's into the capable program.
TEST_F(SnifferInstall, AnotherAccountCannotSteerWhatRunsWithTheCapability) {
  const std::string home = (scratch_ / "user").string();
  fs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), uid_, uid_), 0);
  const std::string own = home + "/own.so";
  fs::copy_file(LOADER_PROBE, own);
  ASSERT_EQ(::chown(own.c_str(), uid_, uid_), 0);
  // Same-named copies where LD_LIBRARY_PATH would find them first.
  for (const char* name : {"libPZ_Log.so", "libNetscoop.so", "libTidepull.so"}) {
    fs::copy_file(LOADER_PROBE, home + "/" + name);
    ASSERT_EQ(::chown((home + "/" + name).c_str(), uid_, uid_), 0);
  }

  std::vector<std::string> targets;
  for (const auto& e : fs::directory_iterator(dest_)) targets.push_back(e.path().string());
  const auto [code, ldd] = Shell("ldd " + dest_ + "/Ravelock | awk '$3 ~ /^\\// { print $3 }'");
  ASSERT_EQ(code, 0);
  std::istringstream libs(ldd);
  for (std::string lib; std::getline(libs, lib);) targets.push_back(fs::canonical(lib).string());
  // A member of the capture group, who may run the capable program.
  const std::vector<gid_t> member = {gid_};
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    EXPECT_EQ(AsUser(
                  uid_, [&] { return TryReplacing(t, own); }, member),
              0);
  }
  EXPECT_EQ(Shell("getcap " + dest_ + "/Ravelock").second, dest_ + "/Ravelock cap_net_raw=ep\n");

  // The probe reports where the loader runs it; with an ordinary program it
  // does, with the capable one it must not (or run without the capability).
  const std::string marker = home + "/marker";
  auto runWith = [&](const std::string& program) {
    fs::remove(marker);
    return AsUser(
        uid_,
        [&] {
          const std::string preload = "LD_PRELOAD=" + own;
          const std::string path = "LD_LIBRARY_PATH=" + home;
          const std::string out = "QW_LOADER_PROBE_OUT=" + marker;
          char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
          char* const envp[] = {const_cast<char*>(preload.c_str()), const_cast<char*>(path.c_str()),
                                const_cast<char*>(out.c_str()), nullptr};
          ::execve(program.c_str(), argv, envp);
          return 127;
        },
        member);
  };
  runWith("/bin/true");
  ASSERT_TRUE(fs::exists(marker)) << "the probe does not load at all; the check below would prove nothing";
  ASSERT_EQ(runWith(dest_ + "/Ravelock"), 0)
      << "the member could not run the sniffer; the check below would prove nothing";
  const std::string seen = testsupport::ReadFile(marker);
  if (!seen.empty()) {
    unsigned long long caps = ~0ull;
    ASSERT_EQ(std::sscanf(seen.c_str(), "CapEff: %llx", &caps), 1) << seen;
    EXPECT_EQ(caps, 0ull) << "user code ran with capabilities: " << seen;
  }
}

// Quarrow picks the installed sniffer only while root alone can change it.
TEST_F(SnifferInstall, QuarrowRunsTheInstalledCopyOnlyWhileItIsRootOnly) {
  const std::string folder = dest_ + "/";
  const std::string fallback = platform::ProgramFolder() + "Ravelock";
  EXPECT_EQ(SnifferProgramPath("Ravelock", folder), folder + "Ravelock");
  EXPECT_EQ(SnifferProgramPath("Coldharp-absent", folder), platform::ProgramFolder() + "Coldharp-absent");
  EXPECT_EQ(SnifferProgramPath("Ravelock", scratch_.path().string() + "/nowhere/"), fallback);
  const std::string program = folder + "Ravelock";
  // A member of the capture group is given the installed copy; anyone else,
  // who could not run it, the program folder's.
  auto pathFor = [&](uid_t uid, const std::vector<gid_t>& groups) {
    return AsUser(
        uid, [&] { return SnifferProgramPath("Ravelock", folder) == folder + "Ravelock" ? 10 : 11; }, groups);
  };
  EXPECT_EQ(pathFor(uid_, {gid_}), 10) << "a member";
  EXPECT_EQ(pathFor(uid_, {}), 11) << "not a member";
  // Who cannot run it is told how to join the group.
  const int told = AsUser(uid_, [&] {
    return TManagerSnifferUrl::CannotCaptureText(fallback, folder).contains("gpasswd -a <user> quarrow-capture") ? 12
                                                                                                                 : 13;
  });
  EXPECT_EQ(told, 12);
  ASSERT_EQ(::chmod(program.c_str(), 0770), 0);
  EXPECT_EQ(SnifferProgramPath("Ravelock", folder), fallback) << "group-writable";
  ASSERT_EQ(::chmod(program.c_str(), 0750), 0);
  ASSERT_EQ(::chown(program.c_str(), uid_, gid_), 0);
  EXPECT_EQ(SnifferProgramPath("Ravelock", folder), fallback) << "another owner";
  ASSERT_EQ(::chown(program.c_str(), 0, gid_), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(SnifferProgramPath("Ravelock", folder), fallback) << "a folder anyone can write";
}

namespace {

// Owner, group and mode of every entry under `root` (links not followed).
std::map<std::string, std::string> Ownership(const fs::path& root) {
  std::map<std::string, std::string> out;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0)
      out[p.string()] = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode);
  };
  add(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) add(e.path());
  return out;
}

}  // namespace

// A folder that another account made first, or could change, is never
// installed into: the script says why and leaves it as it is, so nothing of
// that account's is loaded by the capable program.
TEST_F(SnifferInstall, RefusesAFolderAnotherAccountMadeOrCanChange) {
  uid_t other = uid_ + 1;
  while (::getpwuid(other) || ::getgrgid(other)) ++other;
  const fs::path base = fs::canonical(scratch_.path());
  // Code of the other account where the loader looks first on this machine
  // (a copy of the probe, read from the scratch folder: the build folder may
  // be closed to that account).
  const fs::path probe = scratch_ / "probe.so";
  fs::copy_file(LOADER_PROBE, probe);
  fs::permissions(probe, fs::perms(0644));
  auto plant = [&](const fs::path& folder) {
    const fs::path lib = folder / "glibc-hwcaps/x86-64-v3/libTidepull.so";
    fs::create_directories(lib.parent_path());
    fs::copy_file(probe, lib);
    return lib;
  };
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& root)> make;  // gives the install folder
    const char* says;
    std::function<fs::path(const fs::path& root)> named;  // the folder the message names
  };
  auto itself = [](const fs::path& root) { return root / "sniffer"; };
  auto sticky = [](const fs::path& root) {
    fs::permissions(root, fs::perms(01777));  // as /tmp
    return root;
  };
  // Done as the other account; a step that fails there fails the test.
  auto asOther = [&](const std::function<void()>& body) {
    EXPECT_EQ(AsUser(other,
                     [&] {
                       body();
                       return 0;
                     }),
              0);
  };
  const Case cases[] = {
      {"a folder another account made first in a folder open to all, with a library planted",
       [&](const fs::path& root) {
         sticky(root);
         asOther([&] {
           fs::create_directory(root / "sniffer");
           plant(root / "sniffer");
         });
         return root / "sniffer";
       },
       "belongs to another account", itself},
      {"an empty folder another account made first in a folder open to all",
       [&](const fs::path& root) {
         sticky(root);
         asOther([&] {
           fs::create_directory(root / "sniffer");
           fs::permissions(root / "sniffer", fs::perms(0755));
         });
         return root / "sniffer";
       },
       "belongs to another account", itself},
      {"a link another account made, to a folder of root's",
       [&](const fs::path& root) {
         sticky(root);
         fs::create_directory(root / "target");
         fs::permissions(root / "target", fs::perms(0755));
         asOther([&] { fs::create_directory_symlink(root / "target", root / "sniffer"); });
         return root / "sniffer";
       },
       "is a symbolic link", itself},
      {"a link another account made, to a folder of theirs",
       [&](const fs::path& root) {
         sticky(root);
         asOther([&] {
           fs::create_directory(root / "theirs");
           plant(root / "theirs");
           fs::create_directory_symlink(root / "theirs", root / "sniffer");
         });
         return root / "sniffer";
       },
       "is a symbolic link", itself},
      {"a root folder that others can write, with a library planted",
       [&](const fs::path& root) {
         fs::create_directory(root / "sniffer");
         fs::permissions(root / "sniffer", fs::perms(0777));
         asOther([&] { plant(root / "sniffer"); });
         return root / "sniffer";
       },
       "can be written by other accounts", itself},
      {"a root folder holding something the script does not install",
       [&](const fs::path& root) {
         plant(root / "sniffer");
         return root / "sniffer";
       },
       "glibc-hwcaps, which this script does not install", itself},
      {"a parent folder of another account's",
       [&](const fs::path& root) {
         fs::create_directory(root / "theirs");
         EXPECT_EQ(::chown((root / "theirs").c_str(), other, other), 0);
         return root / "theirs/sniffer";
       },
       "belongs to another account", [](const fs::path& root) { return root / "theirs"; }},
      {"a parent folder that others can write, not sticky",
       [&](const fs::path& root) {
         fs::create_directory(root / "open");
         fs::permissions(root / "open", fs::perms(0777));
         return root / "open/sniffer";
       },
       "can be written by other accounts", [](const fs::path& root) { return root / "open"; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = base / ("case" + std::to_string(n++));
    fs::create_directory(root);
    fs::permissions(root, fs::perms(0755));
    const fs::path dest = c.make(root);
    const auto before = Ownership(root);
    const auto [code, out] = Install(dest.string());
    EXPECT_NE(code, 0) << out;
    EXPECT_NE(out.find(c.named(root).string() + " "), std::string::npos) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(Ownership(root), before) << "the folder was changed\n" << out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      EXPECT_NE(e.path().filename(), "Ravelock") << e.path() << "\n" << out;
  }
}

// Installing again replaces an earlier install whole: the new folder holds
// exactly what the script installs, and what a broken run left is gone.
TEST_F(SnifferInstall, InstallingAgainReplacesTheEarlierInstall) {
  std::set<std::string> first;
  for (const auto& e : fs::directory_iterator(dest_)) first.insert(e.path().filename().string());
  std::ofstream(dest_ + "/.libTidepull.so.new") << "left by an interrupted run";
  struct stat was {};
  ASSERT_EQ(::stat(dest_.c_str(), &was), 0);
  const auto [code, out] = Install(dest_);
  ASSERT_EQ(code, 0) << out;
  std::set<std::string> second;
  for (const auto& e : fs::directory_iterator(dest_)) second.insert(e.path().filename().string());
  EXPECT_EQ(second, first);
  struct stat now {};
  ASSERT_EQ(::stat(dest_.c_str(), &now), 0);
  EXPECT_NE(now.st_ino, was.st_ino) << "a fresh folder takes the place of the old one";
  EXPECT_EQ(now.st_mode & 07777, 0750u);
  EXPECT_EQ(Shell("getcap " + dest_ + "/Ravelock").second, dest_ + "/Ravelock cap_net_raw=ep\n");
  // Nothing of the swap is left beside it.
  for (const auto& e : fs::directory_iterator(fs::path(dest_).parent_path()))
    EXPECT_EQ(e.path().filename().string().rfind(".sniffer", 0), std::string::npos) << e.path();
}

// The installed sniffer cannot write in its own folder; its log is where
// Quarrow's is, opened by Quarrow and handed over.
TEST_F(SnifferInstall, TheInstalledSnifferLogsBesideQuarrowsLog) {
  const fs::path home = scratch_ / "logs";
  const fs::path run = home / "run";
  fs::create_directories(run);
  for (const fs::path& p : {home, run}) {
    ASSERT_EQ(::chown(p.c_str(), uid_, uid_), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
  }
  const std::string log = (home / "netlog.txt").string();
  const int code = AsUser(uid_,
                          [&] {
                            ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
                            int argc = 1;
                            char name[] = "sniffer_install_test";
                            char* argv[] = {name, nullptr};
                            QCoreApplication app(argc, argv);
                            const std::string lockName = "sniffer log test";
                            auto lock = platform::InstanceLock::TryAcquire(lockName);
                            if (!lock) return 10;
                            pid_t pid = -1;
                            bool logged = false;
                            {
                              TManagerSnifferUrl sniffer(dest_ + "/Ravelock", true, lockName,
                                                         TManagerSnifferUrl::DefaultCaptureCheck(), log);
                              if (sniffer.ProgramPath() != dest_ + "/Ravelock") return 11;
                              logged = testsupport::WaitFor(
                                  [&] {
                                    const std::string text = testsupport::ReadFile(log);
                                    return text.find("capture ready") != std::string::npos ||
                                           text.find("cannot capture") != std::string::npos;
                                  },
                                  20000, 20);
                              pid = sniffer.SnifferPid();
                              sniffer.StopWatchdog();
                            }
                            // Without the lock the sniffer ends by itself.
                            lock.reset();
                            if (pid > 0)
                              testsupport::WaitFor([&] { return ::waitpid(pid, nullptr, WNOHANG) != 0; }, 10000, 10);
                            return logged ? 0 : 12;
                          },
                          {gid_});
  const std::string text = testsupport::ReadFile(log);
  EXPECT_EQ(code, 0) << text;
  EXPECT_EQ(text.find("cannot open log"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(dest_ + "/netlog.txt"));
}
