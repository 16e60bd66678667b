// Runs the real Quarrow program from a private copy of the runnable tree, so
// its log, settings and instance lock belong to one test.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Fd.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

namespace shelltest {

// How a test starts the program.
struct StartOptions {
  std::string runtime = "run";  // the runtime folder, under the tree's root
  // The environment's display part, each "NAME=value" or "NAME" (unset): no
  // display, offscreen.
  std::vector<std::string> display = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=offscreen"};
  int stderrFd = -1;  // the program's standard error; none when -1
};

// The arguments of /usr/bin/env that unset each "NAME" and set each
// "NAME=value" of `settings`, then `more`.
inline std::vector<std::string> EnvArgs(const std::vector<std::string>& settings,
                                        const std::vector<std::string>& more) {
  std::vector<std::string> args;
  for (const std::string& s : settings)
    if (s.find('=') == std::string::npos) args.insert(args.end(), {"-u", s});
  for (const std::string& s : settings)
    if (s.find('=') != std::string::npos) args.push_back(s);
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class ProgramTree {
 public:
  ProgramTree() {
    bin_ = root_ / "bin";
    std::filesystem::create_directories(bin_ / "Thumbnail");
    std::filesystem::create_directories(root_ / "home");
    const std::filesystem::path from(std::getenv("QW_BIN_DIR"));
    // The program is copied: it finds its folder through its own file.
    std::filesystem::copy_file(from / "Quarrow", bin_ / "Quarrow");
    for (const auto& e : std::filesystem::directory_iterator(from)) {
      const std::string name = e.path().filename();
      if (name.find(".so") != std::string::npos || name == "Skin" || name == "Languages" || name == "Sys.dat") {
        std::filesystem::create_symlink(e.path(), bin_ / name);
      }
    }
    std::filesystem::copy_file(from / "Thumbnail" / "Default.jpg", bin_ / "Thumbnail" / "Default.jpg");
  }
  std::filesystem::path Bin() const { return bin_; }

  std::optional<platform::ChildProcess> Start(const StartOptions& options = StartOptions()) const {
    const std::filesystem::path runtime = root_ / options.runtime;
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    platform::SpawnOptions o;
    o.program = "/usr/bin/env";
    std::vector<std::string> settings = options.display;
    settings.insert(settings.end(), {"QW_APP_FOLDER_FOR_TESTING", "HOME=" + (root_ / "home").string(),
                                     "XDG_RUNTIME_DIR=" + runtime.string()});
    o.args = EnvArgs(settings, {(bin_ / "Quarrow").string()});
    o.stdoutToNull = true;
    o.stderrToNull = true;
    o.stderrFd = options.stderrFd;
    return platform::Spawn(o);
  }
  std::filesystem::path Root() const { return root_; }
  std::string Log(const char* suffix = "") const { return Read(bin_ / (std::string("Quarrow.log") + suffix)); }
  static std::string Read(const std::filesystem::path& p) { return testsupport::ReadFile(p); }
  // Waits until the log file (with `suffix`) holds `text`.
  bool WaitForLog(const std::string& text, int ms, const char* suffix = "") const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Log(suffix).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  testsupport::ScratchDir scratch_{"qw-prog"};
  std::filesystem::path root_ = scratch_.path(), bin_;
};

}  // namespace shelltest
