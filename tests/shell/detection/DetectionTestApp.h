// A widget application for the detection tests, and an application folder
// of the test's own that sees the built skin and languages.
#pragma once

#include <QApplication>
#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "outside/language/PZLanguage.h"
#include "outside/log/PZLog.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "shell/detection/PageBrowser.h"
#include "tests/core/TestUtil.h"
#include "tests/support/QtTestSupport.h"

namespace dettest {

// The browser's engine runs without its sandbox only in tests run as root,
// and never reaches beyond what the test serves.
inline void PrepareWebEngine() {
  if (::getuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  setenv("QTWEBENGINE_CHROMIUM_FLAGS",
         "--disable-gpu --disable-background-networking --disable-component-update --no-proxy-server "
         "--disable-sync --disable-breakpad --no-first-run --disable-features=MediaRouter,OptimizationHints",
         0);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  SetWebPageModuleForTesting(std::string(QW_BIN_DIR) + "/libQuarrowWebPage.so");
}

inline QApplication& App() {
  static bool prepared = (PrepareWebEngine(), true);
  (void)prepared;
  return testsupport::ProgramApp<QApplication>("dettest");
}

inline bool Pump(const std::function<bool()>& done, int ms) {
  App();
  return testsupport::PumpUntil(done, ms, /*deleteLater=*/true);
}
inline void Idle(int ms) {
  Pump([] { return false; }, ms);
}

inline std::string BinDir() {
  const char* d = std::getenv("QW_BIN_DIR");
  return std::string(d ? d : ".") + "/";
}

// Temp application folder with Skin/ and Languages/ of the runnable tree,
// its own Config.xml, and English loaded.
class AppFolder {
 public:
  explicit AppFolder(bool withSound = true) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directory_symlink(BinDir() + "Skin", dir_ / "Skin", ec);
    fs::create_directory_symlink(BinDir() + "Languages", dir_ / "Languages", ec);
    if (withSound) fs::copy_file(BinDir() + "PromptSound.wav", dir_ / "PromptSound.wav", ec);
    platform::SetAppFolderForTesting(dir_.path());
    InitGlobalConfig(dir_ / "Config.xml");
    MLInit(dir_ / "Languages");
    MLLoadLanguageResByName(u"English");
  }
  ~AppFolder() {
    ShutdownGlobalConfig();
    platform::SetAppFolderForTesting("");
  }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  const std::string& path() const { return dir_.path(); }

 private:
  coretest::TempDir dir_;
};

// Runs a program to its end (bounded), its output dropped; its exit code or -1.
inline int RunQuiet(const std::string& program, std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  o.stdoutToNull = o.stderrToNull = true;
  auto c = platform::Spawn(o);
  return c ? c->waitOrKill(std::chrono::seconds(60)).value_or(-1) : -1;
}

// tests/core/preview_server.py serving `root` on 127.0.0.1 at a free port;
// `work` holds its request log.
class FolderServer {
 public:
  FolderServer(const std::string& root, const std::string& work) : log_(work + "server.log") {
    const std::string portFile = work + "server.port";
    platform::SpawnOptions o;
    o.program = "python3";
    o.args = {std::string(QW_SOURCE_DIR) + "/tests/core/preview_server.py", root, log_, portFile};
    o.stdoutToNull = o.stderrToNull = true;
    if (auto c = platform::Spawn(o)) process_.emplace(std::move(*c));
    if (process_ && Pump([&] { return coretest::Exists(portFile); }, 20000)) port_ = coretest::ReadFile(portFile);
  }
  ~FolderServer() {
    if (process_) process_->waitOrKill(std::chrono::milliseconds(0));
  }
  bool ok() const { return !port_.empty(); }
  const std::string& port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + port_; }
  std::string log() const { return coretest::ReadFile(log_); }

 private:
  std::string log_;
  std::string port_;
  std::optional<platform::ChildProcess> process_;
};

}  // namespace dettest
