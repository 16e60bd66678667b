// A widget application for the detection tests, and an application folder
// of the test's own that sees the built skin and languages.
#pragma once

#include <QApplication>
#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <unistd.h>

#include "outside/language/PZLanguage.h"
#include "outside/log/PZLog.h"
#include "platform/Paths.h"
#include "tests/core/TestUtil.h"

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
}

inline QApplication& App() {
  static bool prepared = (PrepareWebEngine(), true);
  (void)prepared;
  static int argc = 1;
  static char name[] = "dettest";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

inline bool Pump(const std::function<bool()>& done, int ms) {
  App();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
inline void Idle(int ms) { Pump([] { return false; }, ms); }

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

}  // namespace dettest
