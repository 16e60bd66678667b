// A private program folder for one test: the shipped skin, texts and
// product data linked in from the runnable tree, its own settings, task list
// and thumbnails; a Qt application offscreen.
#pragma once

#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/ProductData.h"
#include "outside/language/PZLanguage.h"
#include "outside/log/PZLog.h"
#include "platform/Paths.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/TestSupport.h"

namespace shelltest {

namespace fs = std::filesystem;

// The Qt application has to exist before any widget is made; AppFolder therefore calls this first
// in its constructor.
inline QApplication& App() { return testsupport::ProgramApp<QApplication>("shelltest"); }

// QW_BIN_DIR must be set in the environment, since its value goes straight into a path.
inline fs::path BinDir() { return fs::path(std::getenv("QW_BIN_DIR")); }

// Runs events until `done` holds or `ms` pass.
inline bool PumpUntil(const std::function<bool()>& done, int ms) { return testsupport::PumpUntil(done, ms); }

// The condition never holds, so events run for the whole of `ms`, and the false result carries no
// meaning.
inline void Pump(int ms) {
  PumpUntil([] { return false; }, ms);
}

class AppFolder {
 public:
  AppFolder() {
    // Qualified because a plain App() here would be the member below, which returns a path.
    shelltest::App();
    app_ = root_ / "app";
    fs::create_directories(app_ / "Thumbnail");
    fs::create_directories(root_ / "home");
    // These are links, so a write through one of them would change the shared tree; the thumbnail
    // is copied into a real folder instead.
    for (const char* entry : {"Skin", "Languages", "Sys.dat"}) fs::create_symlink(BinDir() / entry, app_ / entry);
    fs::copy_file(BinDir() / "Thumbnail" / "Default.jpg", app_ / "Thumbnail" / "Default.jpg");
    platform::SetAppFolderForTesting(app_.string() + "/");
    InitGlobalConfig((app_ / "Config.xml").string());
    MLInit((app_ / "Languages").string() + "/");
    MLLoadLanguageResByName(u"English");
    SetProductFullName("Quarrow");
    ConfigFileHandle sys = ConfigFileInit((app_ / "Sys.dat").string());
    const std::optional<std::u16string> key = ConfigGetStrPtr(sys, "CodeKey2");
    ConfigFileDestroy(sys);
    // Each UTF-16 unit is cut down to one char, which keeps the key intact only while it is ASCII.
    // A missing entry gives an empty string.
    SetCodeKey2(key ? std::string(key->begin(), key->end()) : std::string());
    // Comes after InitGlobalConfig because it writes into those settings.
    PZSetConfigStr("System.DownloadPath", taskrecPath(Downloads()));
  }
  // The body runs before the members are destroyed, so the settings are shut down while their
  // folder still exists.
  ~AppFolder() {
    ShutdownGlobalConfig();
    platform::SetAppFolderForTesting("");
  }
  fs::path App() const { return app_; }
  fs::path Root() const { return root_; }
  // Creates the folder on demand; repeated calls leave an existing one alone.
  fs::path Downloads() const {
    fs::create_directories(root_ / "downloads");
    return root_ / "downloads";
  }
  std::string Folder() const { return app_.string() + "/"; }

 private:
  // Widens byte by byte, so the path must be ASCII, and ends it with a slash: /tmp/a becomes
  // /tmp/a/.
  static std::u16string taskrecPath(const fs::path& p) {
    const std::string s = p.string() + "/";
    return std::u16string(s.begin(), s.end());
  }
  testsupport::ScratchDir scratch_{"qw-shell"};  // removed after the settings are shut down
  // Members are initialised in order of declaration, so root_ must stay below scratch_, whose path
  // it takes.
  fs::path root_ = scratch_.path(), app_;
};

// The temporary stream closes at the end of the statement, so the content is written out before
// the caller goes on.
inline void WriteFile(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// An FLV file made by ffmpeg, `seconds` long.
inline bool MakeFlv(const fs::path& out, int seconds = 2, const std::string& extra = "") {
  // `extra` stands after the input, so its options apply to the output, and the shell splits it
  // into words. The path is in single quotes and must not contain one. Two seconds at rate 15 give
  // 30 frames.
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=15 -t " +
                          std::to_string(seconds) + " -c:v flv1 " + extra + " '" + out.string() + "'";
  return std::system(cmd.c_str()) == 0 && fs::exists(out);
}

}  // namespace shelltest
