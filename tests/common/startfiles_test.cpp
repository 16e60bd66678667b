// The files the programs read at start, checked from outside on copies of the
// runnable tree: every data file a program opens is there, and a FIFO, a link
// or a huge file in the place of any of them neither hangs nor stops a
// program: it starts and says why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/common/OtherUser.h"
#include "tests/support/Capability.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kBin = QW_BIN_DIR;

bool IsProgram(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0 &&
         p.filename().string().find(".so") == std::string::npos;
}

// What a user or a run leaves in the tree; never shared between copies.
bool IsRunData(const std::string& name) {
  for (const char* prefix : {"Config.xml", "TaskList.xml", "Tessaly.ini"})
    if (name.rfind(prefix, 0) == 0) return true;
  return name.find(".log") != std::string::npos || name.find(".lock") != std::string::npos || name == "Profiles" ||
         name == "Temp";
}

// A copy of the runnable tree: Quarrow and Tessaly copied (each finds its
// folder through its own file), every shipped file linked, folders made anew.
// Other programs are left out, so no sniffer starts.
class TreeCopy {
 public:
  TreeCopy() {
    ::chmod(scratch_.path().c_str(), 0755);
    fs::create_directories(home_);
    fs::create_directories(run_);
    ::chmod(run_.c_str(), 0700);
    Mirror(kBin, bin_);
    for (const char* program : {"Quarrow", "Tessaly"}) fs::copy_file(kBin / program, bin_ / program);
  }
  const fs::path& Bin() const { return bin_; }
  const fs::path& Root() const { return scratch_.path(); }
  const fs::path& Home() const { return home_; }

  // Gives the whole copy (and the home folder) to `uid`. The links to the
  // runnable tree become copies first: another user may not be able to
  // enter a folder above it, and could then load none of its libraries.
  void GiveTo(uid_t uid) const {
    std::vector<fs::path> links;
    for (const auto& e : fs::recursive_directory_iterator(bin_))
      if (e.is_symlink()) links.push_back(e.path());
    for (const fs::path& link : links) {
      const fs::path target = fs::read_symlink(link);
      fs::remove(link);
      fs::copy_file(target, link);
    }
    for (const fs::path& top : {bin_, home_}) {
      ::lchown(top.c_str(), uid, uid);
      for (const auto& e : fs::recursive_directory_iterator(top)) ::lchown(e.path().c_str(), uid, uid);
    }
  }

  // Starts `program` of the copy with a clean display set-up and its own
  // runtime folder (unless `env` says otherwise: an empty value unsets),
  // as `uid` when given. Output goes to Root()/<program>.out.
  pid_t Start(const std::string& program, const std::vector<std::string>& args,
              std::map<std::string, std::string> env = {}, std::optional<uid_t> uid = std::nullopt) const {
    env.emplace("HOME", home_.string());
    env.emplace("XDG_RUNTIME_DIR", run_.string());
    env.emplace("XDG_CACHE_HOME", "");
    env.emplace("QT_QPA_PLATFORM", "offscreen");
    for (const char* gone : {"QW_APP_FOLDER_FOR_TESTING", "DISPLAY", "WAYLAND_DISPLAY"}) env.emplace(gone, "");
    const std::string out = (Root() / (program + ".out")).string();
    const std::string path = (bin_ / program).string();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    for (const auto& [name, value] : env) {
      if (value.empty())
        ::unsetenv(name.c_str());
      else
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    if (uid &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0))
      ::_exit(120);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }

  std::string Log(const std::string& program) const { return testsupport::ReadFile(bin_ / (program + ".log")); }
  std::string Output(const std::string& program) const { return testsupport::ReadFile(Root() / (program + ".out")); }
  bool WaitForLog(const std::string& program, const std::string& text, int ms = 30000) const {
    return testsupport::WaitFor([&] { return Log(program).find(text) != std::string::npos; }, ms, 20);
  }

 private:
  static void Mirror(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from)) {
      const std::string name = e.path().filename();
      if (IsRunData(name) || IsProgram(e.path())) continue;
      if (e.is_directory())
        Mirror(e.path(), to / name);
      else
        fs::create_symlink(e.path(), to / name);
    }
  }

  testsupport::ScratchDir scratch_{"qw-startfiles"};
  fs::path bin_ = scratch_.path() / "bin", home_ = scratch_.path() / "home", run_ = scratch_.path() / "run";
};

// The exit code once `pid` ended within `limit`; else it is killed and nullopt.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  const bool ended = testsupport::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                          static_cast<int>(limit.count()), 10);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Quarrow up to its main window, then stopped in order.
void RunQuarrowToItsWindow(const TreeCopy& tree, const std::map<std::string, std::string>& env = {},
                           std::optional<uid_t> uid = std::nullopt) {
  const pid_t pid = tree.Start("Quarrow", {}, env, uid);
  const bool shown = tree.WaitForLog("Quarrow", "Main Form Shown");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid, 20s), std::optional<int>(0));
  ASSERT_TRUE(shown) << tree.Log("Quarrow") << tree.Output("Quarrow");
}

// Tessaly with pipes nobody serves: it loads its language and settings, then
// ends because there is no Quarrow.
void RunTessalyToItsEnd(const TreeCopy& tree) {
  const pid_t pid = tree.Start("Tessaly", {"qw-nobody-job", "qw-nobody-control", "qw-nobody-extra", "0", "C"});
  EXPECT_TRUE(WaitExit(pid, 20s)) << "Tessaly did not end\n" << tree.Log("Tessaly") << tree.Output("Tessaly");
}

// The log line that names `file`, or "".
std::string LineNaming(const std::string& log, const std::string& file) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(file) != std::string::npos) return line;
  return {};
}

}  // namespace

TEST(RunnableTree, HoldsEveryDataFileTheProgramsOpen) {
  // What ships from the source tree is in the runnable tree as it stands.
  const fs::path data = fs::path(QW_SOURCE_DIR) / "data";
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    const fs::path rel = fs::relative(e.path(), data);
    if (!e.is_regular_file() || rel == "CMakeLists.txt" || *rel.begin() == "src") continue;
    EXPECT_TRUE(fs::is_regular_file(kBin / rel)) << rel << " is not in the runnable tree";
    EXPECT_EQ(testsupport::ReadFile(kBin / rel), testsupport::ReadFile(e.path())) << rel;
  }

  // And the programs, started from the tree, find everything they open.
  TreeCopy tree;
  RunQuarrowToItsWindow(tree);
  RunTessalyToItsEnd(tree);
  for (const char* program : {"Quarrow", "Tessaly"}) {
    const std::string log = tree.Log(program);
    for (const char* complaint : {"cannot be read", "Cannot load", "cannot be used", "no language"})
      EXPECT_EQ(log.find(complaint), std::string::npos) << program << ": " << complaint << "\n" << log;
  }
  EXPECT_NE(tree.Log("Tessaly").find("Tessaly: language ENU (English)"), std::string::npos) << tree.Log("Tessaly");
}

TEST(StartFiles, AFifoALinkOrAHugeFileInPlaceOfAnyNeitherHangsNorStopsAProgram) {
  enum class Kind { Fifo, Link, Huge };
  struct File {
    const char* program;
    const char* path;  // in the program folder
    bool own;          // the program writes it: a link there is refused, the file moved aside
    int round;         // without a readable Format.dat the user profiles are not read: apart
  };
  const File files[] = {
      {"Quarrow", "Config.xml", true, 0},
      {"Quarrow", "TaskList.xml", true, 0},
      {"Quarrow", "Profiles/UserFormat.Xml", true, 0},
      {"Quarrow", "Format.dat", false, 1},
      {"Quarrow", "Sys.dat", false, 0},
      {"Quarrow", "Languages/English.dat", false, 0},
      {"Quarrow", "Skin/AppIcon.png", false, 0},
      {"Tessaly", "Tessaly.ini", false, 0},
      {"Tessaly", "Languages/Convert.dat", false, 1},
  };
  for (auto [kind, round] : {std::pair{Kind::Fifo, 0},
                             {Kind::Fifo, 1},
                             {Kind::Link, 0},
                             {Kind::Link, 1},
                             {Kind::Huge, 0},
                             {Kind::Huge, 1}}) {
    SCOPED_TRACE(kind == Kind::Fifo ? "FIFO" : kind == Kind::Link ? "link" : "huge file");
    TreeCopy tree;
    const fs::path secret = tree.Root() / "secret", fifo = tree.Root() / "fifo";
    std::ofstream(secret) << "secret";
    ::chmod(secret.c_str(), 0600);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    for (const File& f : files) {
      if (f.round != round) continue;
      const fs::path p = tree.Bin() / f.path;
      fs::create_directories(p.parent_path());
      fs::remove(p);
      if (kind == Kind::Fifo) {
        ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
      } else if (kind == Kind::Link) {
        // Shipped files may be links; one to a FIFO is still refused.
        fs::create_symlink(f.own ? secret : fifo, p);
      } else {
        std::ofstream(p).close();
        fs::resize_file(p, std::uintmax_t{1} << 30);  // sparse
      }
    }
    RunQuarrowToItsWindow(tree);
    RunTessalyToItsEnd(tree);
    for (const File& f : files) {
      if (f.round != round) continue;
      const std::string line = LineNaming(tree.Log(f.program), f.path);
      const char* why = kind == Kind::Huge            ? "larger than"
                        : kind == Kind::Link && f.own ? "a link"
                                                      : "not a regular file";
      EXPECT_NE(line.find(why), std::string::npos) << f.path << ": " << line << "\n" << tree.Log(f.program);
      if (f.own) {
        EXPECT_TRUE(line.find("moved to") != std::string::npos || line.find("kept as") != std::string::npos)
            << f.path << " is kept for the user: " << line;
      }
    }
    EXPECT_EQ(testsupport::ReadFile(secret), "secret");
  }
}

// With XDG_RUNTIME_DIR unset, another user who made the old shared runtime
// folder /tmp/quarrow-<uid> first no longer keeps Quarrow from starting; and
// when no private runtime folder can be had, Quarrow says so and ends instead
// of claiming that another copy runs.
TEST(StartFiles, AnotherUserCannotKeepQuarrowFromStarting) {
  if (::geteuid() != 0) QW_NEEDS_CAPABILITY("root, to act as two other users");
  const std::vector<uid_t> uids = othertest::FreeUids(2, 63000);
  ASSERT_EQ(uids.size(), 2u);
  const uid_t user = uids[0], other = uids[1];
  const std::string squat = "/tmp/quarrow-" + std::to_string(user);
  ASSERT_EQ(othertest::AsUser(other, [&] { return ::mkdir(squat.c_str(), 0700) == 0 ? 0 : 1; }), 0) << squat;
  struct Unsquat {
    std::string path;
    ~Unsquat() { ::rmdir(path.c_str()); }
  } unsquat{squat};
  {
    TreeCopy tree;
    tree.GiveTo(user);
    RunQuarrowToItsWindow(tree, {{"XDG_RUNTIME_DIR", ""}}, user);
  }
  {
    TreeCopy tree;
    tree.GiveTo(user);
    const fs::path othersCache = tree.Root() / "others-cache";
    fs::create_directory(othersCache);
    ASSERT_EQ(::chown(othersCache.c_str(), other, other), 0);
    const pid_t pid =
        tree.Start("Quarrow", {}, {{"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", othersCache.string()}}, user);
    EXPECT_EQ(WaitExit(pid, 20s), std::optional<int>(1));
    const std::string log = tree.Log("Quarrow");
    EXPECT_NE(log.find("Quarrow cannot start: no private runtime folder"), std::string::npos) << log;
    EXPECT_NE(log.find(othersCache.string()), std::string::npos) << log;
    EXPECT_EQ(log.find("The other application is runing"), std::string::npos) << log;
  }
}

// Every file and folder below `root`, as paths relative to it.
std::set<std::string> Listing(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path().lexically_relative(root).string());
  return out;
}

// With QW_APP_FOLDER_FOR_TESTING, that folder takes everything Quarrow and
// the converter it starts write (settings, task list, user profiles, logs):
// the program folder is left exactly as it was.
TEST(StartFiles, TheNamedAppFolderTakesEverythingTheProgramsWrite) {
  TreeCopy tree;
  const fs::path app = tree.Root() / "app";
  fs::create_directories(app / "Thumbnail");
  for (const char* shipped : {"Skin", "Languages", "Sys.dat"}) fs::create_symlink(kBin / shipped, app / shipped);
  fs::copy_file(kBin / "Thumbnail" / "Default.jpg", app / "Thumbnail" / "Default.jpg");
  const std::set<std::string> before = Listing(tree.Bin());
  const std::map<std::string, std::string> env{{"QW_APP_FOLDER_FOR_TESTING", app.string()}};

  const pid_t quarrow = tree.Start("Quarrow", {}, env);
  // Its window is up once its log says so, wherever that log was written.
  const auto shownIn = [&](const fs::path& folder) {
    return testsupport::ReadFile(folder / "Quarrow.log").find("Main Form Shown") != std::string::npos;
  };
  const bool shown = testsupport::WaitFor([&] { return shownIn(app) || shownIn(tree.Bin()); }, 30000, 20);
  ::kill(quarrow, SIGTERM);
  EXPECT_EQ(WaitExit(quarrow, 20s), std::optional<int>(0));
  ASSERT_TRUE(shown) << testsupport::ReadFile(app / "Quarrow.log") << tree.Output("Quarrow");
  const pid_t tessaly = tree.Start("Tessaly", {"qw-nobody-job", "qw-nobody-control", "qw-nobody-extra", "0", "C"}, env);
  EXPECT_TRUE(WaitExit(tessaly, 20s)) << "Tessaly did not end\n" << tree.Output("Tessaly");

  std::string added;
  for (const std::string& name : Listing(tree.Bin()))
    if (!before.count(name)) added += name + " ";
  EXPECT_EQ(added, "") << "written beside the program";
  for (const char* written : {"Quarrow.log", "Config.xml", "Profiles", "Tessaly.log"})
    EXPECT_TRUE(fs::exists(app / written)) << written;
}

// One Quarrow per user and program folder, whatever the environment names as
// the runtime or cache folder: a second start on the same folder ends as a
// second start does, and leaves the first one's log where it is.
TEST(StartFiles, OneQuarrowPerProgramFolderWhateverTheEnvironmentSays) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    Env first, second;  // folder names below the copy's root
  } cases[] = {
      {"no runtime folder, two cache folders",
       {{"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", "cache-a"}},
       {{"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", "cache-b"}}},
      {"two runtime folders", {{"XDG_RUNTIME_DIR", "run-a"}}, {{"XDG_RUNTIME_DIR", "run-b"}}},
      {"a runtime folder, then none",
       {{"XDG_RUNTIME_DIR", "run-a"}},
       {{"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", "cache-b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TreeCopy tree;
    auto inTree = [&](Env env) {
      for (auto& [name, value] : env) {
        if (value.empty()) continue;
        value = (tree.Root() / value).string();
        fs::create_directory(value);
        ::chmod(value.c_str(), 0700);
      }
      return env;
    };
    const pid_t first = tree.Start("Quarrow", {}, inTree(c.first));
    ASSERT_TRUE(tree.WaitForLog("Quarrow", "Main Form Shown")) << tree.Log("Quarrow") << tree.Output("Quarrow");
    const pid_t second = tree.Start("Quarrow", {}, inTree(c.second));
    EXPECT_EQ(WaitExit(second, 20s), std::optional<int>(0)) << "a second full instance runs\n" << tree.Log("Quarrow");
    const std::string log = tree.Log("Quarrow");
    EXPECT_NE(log.find("The other application is runing"), std::string::npos) << log;
    EXPECT_EQ(log.find("Main Form Shown"), log.rfind("Main Form Shown")) << "a second window\n" << log;
    EXPECT_FALSE(fs::exists(tree.Bin() / "Quarrow.log.1")) << "the running instance's log was moved aside";
    ::kill(first, SIGTERM);
    EXPECT_EQ(WaitExit(first, 20s), std::optional<int>(0)) << tree.Log("Quarrow");
  }
}
