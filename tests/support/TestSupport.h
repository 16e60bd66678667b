// Small helpers shared by tests and benchmarks; plain C++, no test framework.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

// A fresh folder under the system's temporary folder ($TMPDIR or /tmp),
// removed with everything in it. path() is empty when it could not be made.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag = "qw-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // A test may have taken its own rights away to provoke a failure.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
    // Said out loud: a folder left behind is a fault of the test that made it.
    if (ec || std::filesystem::exists(path_, ec))
      std::fprintf(stderr, "scratch folder %s not removed: %s\n", path_.c_str(), ec.message().c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A runtime folder of the caller's own for the real programs it starts (the
// converter, the player, Quarrow): their single-instance locks and meeting
// points live there, so copies of a test running at once never meet and end
// each other. Sets XDG_RUNTIME_DIR for this process, which its children
// inherit; the old value comes back when this goes.
class OwnRuntimeFolder {
 public:
  OwnRuntimeFolder() {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    had_ = std::getenv("XDG_RUNTIME_DIR") != nullptr;
    if (!scratch_.path().empty()) ::setenv("XDG_RUNTIME_DIR", scratch_.path().c_str(), 1);  // mkdtemp: mode 0700
  }
  ~OwnRuntimeFolder() {
    if (had_)
      ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }
  OwnRuntimeFolder(const OwnRuntimeFolder&) = delete;
  OwnRuntimeFolder& operator=(const OwnRuntimeFolder&) = delete;

  const std::filesystem::path& path() const { return scratch_.path(); }
  // For a child started with an environment of its own (env NAME=VALUE ...).
  std::string Assignment() const { return "XDG_RUNTIME_DIR=" + scratch_.path().string(); }

 private:
  ScratchDir scratch_{"qw-run"};
  std::string old_;
  bool had_ = false;
};

// The folder that takes everything the real programs write (settings, task
// list, profiles, logs) for this process and the children it starts, as
// QW_APP_FOLDER_FOR_TESTING: a scratch folder of its own, or `folder`. The
// old value comes back when this goes.
class OwnAppFolder {
 public:
  OwnAppFolder() : OwnAppFolder(std::filesystem::path()) {}
  explicit OwnAppFolder(const std::filesystem::path& folder) : folder_(folder) {
    if (folder_.empty()) {
      scratch_ = std::make_unique<ScratchDir>("qw-app");
      folder_ = scratch_->path();
    }
    if (const char* old = std::getenv(kName)) old_ = old;
    had_ = std::getenv(kName) != nullptr;
    if (!folder_.empty()) ::setenv(kName, (folder_.string() + "/").c_str(), 1);
  }
  ~OwnAppFolder() {
    if (had_)
      ::setenv(kName, old_.c_str(), 1);
    else
      ::unsetenv(kName);
  }
  OwnAppFolder(const OwnAppFolder&) = delete;
  OwnAppFolder& operator=(const OwnAppFolder&) = delete;

  const std::filesystem::path& path() const { return folder_; }

 private:
  static constexpr const char* kName = "QW_APP_FOLDER_FOR_TESTING";
  std::unique_ptr<ScratchDir> scratch_;
  std::filesystem::path folder_;
  std::string old_;
  bool had_ = false;
};

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls `done` every `stepMs` until it holds or `ms` pass; gives its last value.
inline bool WaitFor(const std::function<bool()>& done, int ms = 5000, int stepMs = 5) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  return done();
}

// Runs a program found on PATH: stdout captured, stdin and stderr /dev/null;
// bounded by the tool itself.
struct ToolResult {
  int code = -1;
  std::string out;
};

inline ToolResult RunTool(const std::vector<std::string>& args) {
  ToolResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (r != 0) {
    ::close(fds[0]);
    return result;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A desktop opener of the test's own: an "xdg-open" first on PATH that notes
// each argument it gets (one a line, in opened()) and exits with `exitCode`,
// as xdg-open without a browser exits 3. The old PATH comes back when this goes.
class FakeDesktopOpener {
 public:
  explicit FakeDesktopOpener(int exitCode) {
    if (const char* old = std::getenv("PATH")) oldPath_ = old;
    const std::filesystem::path script = scratch_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\nexit " << exitCode
                          << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ::setenv("PATH", (scratch_.path().string() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeDesktopOpener() { ::setenv("PATH", oldPath_.c_str(), 1); }
  FakeDesktopOpener(const FakeDesktopOpener&) = delete;
  FakeDesktopOpener& operator=(const FakeDesktopOpener&) = delete;

  // The arguments so far, one a line.
  std::string opened() const { return ReadFile(opened_); }

 private:
  ScratchDir scratch_{"qw-opener"};
  std::filesystem::path opened_ = scratch_ / "opened";
  std::string oldPath_;
};

}  // namespace testsupport
