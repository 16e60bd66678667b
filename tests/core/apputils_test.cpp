/*
 * Checks the program's desktop helpers: opening web addresses, handing a play list to an external
 * player, making and finding folders, product texts and versions, and skin pictures. The player
 * tests share a fixture that gives each of them its own program copy and socket path, so they can
 * tell a list sent to a listener from a newly started program. Several tests change state of the
 * whole process, such as URL handlers and environment variables, and set it back near their end,
 * so they must not run side by side in one process.
 */
#include "core/AppUtils.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/WideFileUtils.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "tests/support/QtAppEnvironment.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct TempDir : testsupport::ScratchDir {
  TempDir() : testsupport::ScratchDir("apputils") {}
};

using testsupport::ReadFile;

// Tells only that the name exists, not that its content is complete. The limit is passed on as a
// plain count of milliseconds, so 10s becomes 10000.
bool WaitForFile(const fs::path& p, std::chrono::milliseconds limit) {
  return testsupport::WaitFor([&p] { return fs::exists(p); }, static_cast<int>(limit.count()), 10);
}

}  // namespace

// Qt calls a URL handler's slot by its name through the meta-object, hence Q_OBJECT here and the
// .moc include at the end of the source.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

TEST(AppUtils, OpenUrlInBrowserOnlyHttp) {
  UrlCatcher catcher;
  // The refused schemes get the handler too: if one slipped through, it would land in the catcher
  // and raise the count instead of reaching the real desktop.
  for (const char* scheme : {"http", "https", "file", "javascript", "ftp"}) {
    QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "open");
  }
  EXPECT_TRUE(OpenUrlInBrowser("https://www.quarrow.example/support/"));
  EXPECT_TRUE(OpenUrlInBrowser("http://127.0.0.1:8080/a?b=c"));
  EXPECT_FALSE(OpenUrlInBrowser(""));
  EXPECT_FALSE(OpenUrlInBrowser("file:///etc/passwd"));
  EXPECT_FALSE(OpenUrlInBrowser("javascript:alert(1)"));
  EXPECT_FALSE(OpenUrlInBrowser("ftp://example.org/"));
  // An address without a scheme is refused rather than completed, and so is a scheme without a
  // host.
  EXPECT_FALSE(OpenUrlInBrowser("www.quarrow.example"));
  EXPECT_FALSE(OpenUrlInBrowser("https://"));
  ASSERT_EQ(catcher.urls.size(), 2);
  EXPECT_EQ(catcher.urls[0].toString(), "https://www.quarrow.example/support/");
  EXPECT_EQ(catcher.urls[1].toString(), "http://127.0.0.1:8080/a?b=c");
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);  // the wait cursor is gone again
  // Handlers are registered for the whole process and these point at a local object, so they are
  // taken off before it goes.
  for (const char* scheme : {"http", "https", "file", "javascript", "ftp"}) {
    QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
  }
}

class PlayerHandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The started program inherits this variable and leaves its arguments in the file named here;
    // without the file, no player ran.
    record_ = dir_.path() / "argv.bin";
    ::setenv("QW_PLAYER_RECORD", record_.c_str(), 1);
    const fs::path stub = fs::path(AnsiGetModuleFileName()).parent_path() / "core_player_stub";
    ASSERT_TRUE(fs::exists(stub));
    fs::create_directories(dir_.path() / "app");
    // A copy, so that a test may delete the program without touching the built one.
    fs::copy_file(stub, dir_.path() / "app" / "VEDevaru");
    target_.program = (dir_.path() / "app" / "VEDevaru").string();
    target_.rendezvous = (dir_.path() / "player.sock").string();
  }
  void TearDown() override { ::unsetenv("QW_PLAYER_RECORD"); }

  TempDir dir_;
  fs::path record_;
  PlayerTarget target_;
};

TEST_F(PlayerHandOver, RunningPlayerGetsTheListAndNothingStarts) {
  const fs::path got = dir_.path() / "received.bin";
  // Plays the running player: takes one connection and one message, answers with a single byte 1,
  // and gives the file its final name only after that. The 20 second limits end the script if
  // nobody connects or sends.
  const std::string script = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.bind(sys.argv[1]); s.listen(1); s.settimeout(20)
c, _ = s.accept(); c.settimeout(20)
data = c.recv(1 << 20)
open(sys.argv[2] + ".tmp", "wb").write(data)
c.send(b"\x01")
import os; os.rename(sys.argv[2] + ".tmp", sys.argv[2])
c.close(); s.close()
)";
  platform::SpawnOptions o;
  o.program = "python3";
  o.args = {"-c", script, target_.rendezvous, got.string()};
  auto listener = platform::Spawn(o);
  ASSERT_TRUE(listener);
  // The socket's name must be there before the hand-over; otherwise no running player would be
  // found and the program would be started.
  ASSERT_TRUE(WaitForFile(target_.rendezvous, 10s));

  const std::string list = "\"/tmp/my clip.flv\" \"/tmp/d\xC3\xBCr/x.flv\"";
  std::string error;
  EXPECT_TRUE(PlayInExternalPlayer(list, &error, target_)) << error;
  // Exit code 0 means the script reached its end, so the received file is already renamed and can
  // be read.
  EXPECT_EQ(listener->waitOrKill(10s), 0);
  ASSERT_TRUE(fs::exists(got));
  // The list arrives as it was given, quotes and UTF-8 bytes included, with one NUL after it.
  EXPECT_EQ(ReadFile(got), list + std::string(1, '\0'));
  // Gives a program started by mistake time to write its record before its absence is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(record_));  // no player program was started
}

// Nothing listens on the socket here, so the list is split into arguments: the quotes go, while
// blanks inside them, even two in a row, stay. The record holds each argument followed by a NUL.
TEST_F(PlayerHandOver, NoRunningPlayerStartsTheProgramWithArguments) {
  const std::string list = "\"/tmp/my clip.flv\" \"/tmp/two  blanks/\xC3\xA9.flv\" \"/tmp/plain.flv\"";
  std::string error;
  ASSERT_TRUE(PlayInExternalPlayer(list, &error, target_)) << error;
  ASSERT_TRUE(WaitForFile(record_, 10s));
  const std::string args = ReadFile(record_);
  std::string expected;
  for (const char* a : {"/tmp/my clip.flv", "/tmp/two  blanks/\xC3\xA9.flv", "/tmp/plain.flv"}) {
    expected += a;
    expected.push_back('\0');
  }
  EXPECT_EQ(args, expected);
}

TEST_F(PlayerHandOver, MissingPlayerIsReported) {
  // With neither a listener nor a program, both ways of handing over are closed.
  fs::remove(target_.program);
  std::string error;
  EXPECT_FALSE(PlayInExternalPlayer("\"/tmp/a.flv\"", &error, target_));
  EXPECT_NE(error.find("No player is installed"), std::string::npos) << error;
  error.clear();
  EXPECT_FALSE(PlayInExternalPlayer("", &error, target_));  // an empty list does nothing
  EXPECT_FALSE(SendPathToPlayer("\"/tmp/a.flv\"", target_.rendezvous));
}

TEST(AppUtils, DefaultPlayerTarget) {
  const PlayerTarget t = DefaultPlayerTarget();
  EXPECT_EQ(t.program, platform::ProgramFolder() + "VEDevaru");
  // Without a runtime folder the socket path is left unchecked.
  if (!platform::RuntimeFolder().empty()) {
    EXPECT_EQ(t.rendezvous, platform::RuntimeFolder() + "TFrmPlayer.Pellucine Player");
  }
}

TEST(AppUtils, Folders) {
  TempDir t;
  EXPECT_FALSE(EnsureFolder(""));
  EXPECT_TRUE(EnsureFolder((t.path() / "a/b/c/").string()));
  EXPECT_TRUE(fs::is_directory(t.path() / "a/b/c"));
  EXPECT_TRUE(EnsureFolder((t.path() / "a/b/c/").string()));  // exists already
  std::ofstream(t.path() / "file") << "x";
  // A plain file stands where a parent folder would be needed.
  EXPECT_FALSE(EnsureFolder((t.path() / "file/sub").string()));

  // Documents from the XDG user folders, else the home folder.
  const std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  const char* oldXdg = getenv("XDG_CONFIG_HOME");
  // Copied at once, because a later setenv may invalidate what getenv returned. From then on the
  // pointer only tells whether the variable was set, so an unset one is unset again, not left
  // empty.
  const std::string oldXdgValue = oldXdg ? oldXdg : "";
  fs::create_directories(t.path() / "home/My Docs");
  fs::create_directories(t.path() / "cfg");
  ::setenv("HOME", (t.path() / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (t.path() / "cfg").c_str(), 1);
  std::ofstream(t.path() / "cfg/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/My Docs\"\n";
  EXPECT_EQ(GetDocumentsFolder(), (t.path() / "home/My Docs/").string());
  // A configured folder that no longer exists is passed over for the home folder.
  fs::remove(t.path() / "home/My Docs");
  EXPECT_EQ(GetDocumentsFolder(), (t.path() / "home/").string());
  ::setenv("HOME", oldHome.c_str(), 1);
  if (oldXdg) ::setenv("XDG_CONFIG_HOME", oldXdgValue.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

TEST(AppUtils, ProductTextsAndVersion) {
  SetProductFullName("Quarrow");
  SetCodeKey2("K3y5");
  EXPECT_EQ(ProductFullName(), "Quarrow");
  EXPECT_EQ(CodeKey2(), "K3y5");
  ClearProductTexts();
  EXPECT_EQ(ProductFullName(), "");
  EXPECT_EQ(CodeKey2(), "");

  EXPECT_TRUE(std::regex_match(GetProgramVersion(), std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << GetProgramVersion();
  // The test program's own file carries the same version; a file without one, or a missing file,
  // gives an empty text.
  EXPECT_EQ(GetFileVersionString(AnsiGetModuleFileName()), GetProgramVersion());
  EXPECT_EQ(GetFileVersionString("/bin/sh"), "");
  EXPECT_EQ(GetFileVersionString("/no/such/file"), "");
}

TEST(AppUtils, SkinPicturesAndFit) {
  TempDir t;
  platform::SetAppFolderForTesting(t.path().string() + "/");
  fs::create_directories(t.path() / "Skin/Buttons");
  QImage image(8, 4, QImage::Format_RGB32);
  image.fill(Qt::red);
  for (const char* n : {"ok_nor.bmp", "ok_on.bmp", "ok_down.bmp", "ok_unable.bmp"}) {
    ASSERT_TRUE(image.save(QString::fromStdString((t.path() / "Skin/Buttons" / n).string()), "BMP"));
  }
  ASSERT_TRUE(image.save(QString::fromStdString((t.path() / "Skin/about.jpg").string()), "JPG"));

  ButtonSkin skin;
  EXPECT_TRUE(LoadButtonSkin(skin, "ok_nor.bmp", "ok_on.bmp", "ok_down.bmp", "ok_unable.bmp"));
  EXPECT_EQ(skin.disabled.size(), QSize(8, 4));
  ButtonSkin partial;
  EXPECT_TRUE(LoadButtonSkin(partial, "ok_nor.bmp", "ok_on.bmp", "ok_down.bmp"));
  EXPECT_TRUE(partial.disabled.isNull());  // left alone without a name
  // One missing picture fails the whole load, even though the other two exist.
  EXPECT_FALSE(LoadButtonSkin(partial, "ok_nor.bmp", "gone_on.bmp", "ok_down.bmp"));

  QImage jpeg;
  EXPECT_TRUE(LoadSkinJpeg(jpeg, "about.jpg"));
  EXPECT_EQ(jpeg.size(), QSize(8, 4));
  EXPECT_FALSE(LoadSkinJpeg(jpeg, "missing.jpg"));
  EXPECT_EQ(jpeg.size(), QSize(8, 4));  // unchanged
  platform::SetAppFolderForTesting("");

  // Pictures shrink in proportion and are never enlarged: 120x60 in a 60x60 box is halved to
  // 60x30, while 40x40 stays. In the last row the width sets the scale, 200 to 60, so 100 becomes
  // 30 and exceeds the box height of 20.
  const struct {
    QSize source, box, result;
  } fits[] = {
      {{120, 60}, {60, 60}, {60, 30}},
      {{60, 120}, {60, 60}, {30, 60}},
      {{40, 40}, {60, 60}, {40, 40}},
      {{90, 90}, {60, 60}, {60, 60}},
      {{200, 100}, {60, 20}, {60, 30}},  // one side only, as the thumbnails need
  };
  for (const auto& f : fits) {
    QImage src(f.source, QImage::Format_RGB32);
    src.fill(Qt::blue);
    QImage out;
    FitGraphic(src, out, f.box.width(), f.box.height());
    EXPECT_EQ(out.size(), f.result);
  }
}

namespace {

// A GUI application for the whole run; like the program, it takes the C
// locale from the environment, where a comma locale is asked for.
class QtApp : public testsupport::QtAppEnvironment<QGuiApplication> {
 public:
  QtApp() : QtAppEnvironment("apputils_test") {}
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("LC_ALL", "de_DE.UTF-8", 0);
    // Runs after the variables are set, as Qt reads the platform name and locale while the
    // application is constructed. The 0 above keeps values the caller has already set.
    QtAppEnvironment::SetUp();
  }
};

// Initialised before main, so the environment is registered before the tests run. GoogleTest takes
// ownership and deletes it; the pointer itself is not read.
[[maybe_unused]] ::testing::Environment* const g_qtApp = ::testing::AddGlobalTestEnvironment(new QtApp);

}  // namespace

#include "apputils_test.moc"
