// The road of one request, end to end, in a network namespace of the test's
// own: a page address typed into the add-URL dialog, the hidden browser
// loading the page, the real sniffer reporting the page's video, the prompt
// accepted, the file downloaded and recorded in the task list.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <filesystem>

#include "core/ProductData.h"
#include "core/SettingsKeys.h"
#include "core/TaskManager.h"
#include "platform/InstanceLock.h"
#include "shell/detection/AddUrlDialog.h"
#include "shell/detection/DetectionLinks.h"
#include "shell/detection/PageBrowser.h"
#include "shell/detection/PromptForm.h"
#include "tests/shell/detection/DetectionTestApp.h"
#include "tests/sniffer/NetHarness.h"
#include "tests/support/Capability.h"

using dettest::Pump;

namespace {

// Runs one request through the real parts, with nginx serving a page and a generated clip. The
// dialog hands its address to the hidden browser, the sniffer sees the clip requested, a prompt
// opens, and accepting it makes the task manager download the file. The steps finish in their own
// time, so Pump waits on conditions such as OpenPrompt finding a visible prompt among the
// top-level windows. The test skips if the sniffer program is not built.
TFrmPrompt* OpenPrompt() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* p = qobject_cast<TFrmPrompt*>(w); p && p->isVisible()) return p;
  return nullptr;
}

TEST(DetectionE2E, PageAddressBecomesADownloadedFile) {
  std::string why;
  // This comes before the server and the sniffer are started, so that both run inside the new
  // namespace.
  if (!testnet::EnterOwnNetns(&why)) QW_NEEDS_CAPABILITY("a network namespace of its own: " << why);
  if (!coretest::Exists(dettest::BinDir() + "Ravelock")) GTEST_SKIP() << "the sniffer program is not built";

  testnet::TempDir dir;
  const std::string root = dir.file("www");
  std::filesystem::create_directories(root);
  // Three seconds of test pattern. The faststart flag moves the index to the front of the file, so
  // a player can begin before it has the whole clip.
  ASSERT_EQ(testnet::RunProgram(
                "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15", "-t", "3", "-pix_fmt",
                           "yuv420p", "-c:v", "libx264", "-movflags", "+faststart", root + "/clip.mp4"}),
            0);
  // Browsers let a muted video start without a click, so the page asks for the clip with nobody
  // there to press play.
  testnet::WriteFile(root + "/page.html",
                     "<html><body><video src=\"clip.mp4\" preload=\"auto\" autoplay muted></video></body></html>");
  auto nginx = testnet::StartNginx(dir, "127.0.0.2", root);
  ASSERT_TRUE(nginx);
  const std::string base = "http://127.0.0.2:" + std::to_string(nginx->port);
  testnet::TrafficTicker ticker;  // the sniffer proves capture works with the first packet

  dettest::App();
  dettest::AppFolder app(false);
  // The process id keeps this name apart from that of another run at the same time.
  const std::string lockName = "Quarrow e2e " + std::to_string(::getpid());
  SetProductFullName(lockName);
  auto lock = platform::InstanceLock::TryAcquire(lockName);
  ASSERT_TRUE(lock);
  PZSetConfigInt(settings::PromptSniffer, 1);
  PZSetConfigInt(settings::AutoClosePrompt, 1);
  PZSetConfigInt(settings::AutoSound, 0);

  // Declared outside the block so that it outlives the task manager, which is built from its
  // parts.
  TDetectionLinks links(dettest::BinDir() + "Ravelock", lockName);
  {
    TTaskManager tm(app / "Downloads/", app / "Thumbnail/", links.Parts());
    tm.DisableSniffer();  // the sniffer switch is off: the visit takes reports in
    std::vector<TDownloadStatus> statuses;
    std::string file, id;
    tm.OnStatus = [&](const TDownloadStatus& s) { statuses.push_back(s); };
    tm.OnTaskAdded = [&](const std::string&, const TTaskRecord& r, bool) {
      file = taskrec::FileNameOf(r);
      id = std::string(FieldView(r.ID));
    };
    dettest::Idle(1500);  // the sniffer starts capturing

    TFmAddUrl dlg;
    QFocusEvent in(QEvent::FocusIn, Qt::MouseFocusReason);
    QCoreApplication::sendEvent(dlg.Edit(), &in);
    // The outer spaces are deliberate: the dialog has to cut them before the address reaches the
    // browser.
    QTest::keyClicks(dlg.Edit(), QString::fromStdString("  " + base + "/page.html "));
    dlg.btnOKClick();
    ASSERT_EQ(dlg.Result(), TFmAddUrl::mrOk);
    // The callback reports the sniffer switch as off, so the visit has to turn acceptance on by
    // itself.
    BrowseForSniffer(nullptr, dlg.Address(), [] { return false; });

    TFrmPrompt* prompt = nullptr;
    ASSERT_TRUE(Pump([&] { return (prompt = OpenPrompt()) != nullptr; }, 30000)) << "no prompt; server log:\n"
                                                                                 << testnet::ReadFile(nginx->accessLog);
    EXPECT_EQ(prompt->Address(), base + "/clip.mp4");
    EXPECT_EQ(prompt->Name(), "clip");
    prompt->AcceptPrompt();
    // Accepting adds the task before it returns, so OnTaskAdded has already filled in the file
    // name.
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(Pump([&] { return !statuses.empty() && statuses.back().code == dscFinished; }, 30000));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole video files.
    EXPECT_TRUE(testnet::ReadFile(file) == testnet::ReadFile(root + "/clip.mp4")) << "downloaded file differs";
    EXPECT_EQ(std::filesystem::path(file).parent_path(), std::filesystem::path(app / "Downloads"));
    const std::string raw = testnet::ReadFile(app / "TaskList.xml");  // UTF-16
    // fromUtf16 counts 16-bit units, not bytes, so the size is halved: 200 bytes are 100 units.
    const std::string tasks =
        QString::fromUtf16(reinterpret_cast<const char16_t*>(raw.data()), static_cast<qsizetype>(raw.size() / 2))
            .toStdString();
    EXPECT_NE(tasks.find(id), std::string::npos) << tasks;
    EXPECT_NE(tasks.find("/clip.mp4"), std::string::npos) << tasks;
    // Ending a visit can still call the accept handler, so the browser goes while the task manager
    // is alive.
    DestroyWebBrowser();
  }
  lock.reset();
}

}  // namespace
