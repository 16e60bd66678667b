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

#include "platform/Process.h"
#include "tests/support/TestSupport.h"

namespace shelltest {

class ProgramTree {
 public:
  ProgramTree() {
    bin_ = root_ / "bin";
    std::filesystem::create_directories(bin_ / "Thumbnail");
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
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

  std::optional<platform::ChildProcess> Start() const {
    platform::SpawnOptions o;
    o.program = "/usr/bin/env";
    o.args = {"-u",
              "QW_APP_FOLDER_FOR_TESTING",
              "-u",
              "DISPLAY",
              "-u",
              "WAYLAND_DISPLAY",
              "QT_QPA_PLATFORM=offscreen",
              "HOME=" + (root_ / "home").string(),
              "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
              (bin_ / "Quarrow").string()};
    o.stdoutToNull = true;
    o.stderrToNull = true;
    return platform::Spawn(o);
  }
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
