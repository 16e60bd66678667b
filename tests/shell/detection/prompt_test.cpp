// The download prompts, offscreen: placement, the decisions a prompt can
// end with, its time-out, sound, shape, and the live preview of a served file.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <filesystem>

#include "common/Records.h"
#include "core/SettingsKeys.h"
#include "shell/detection/PromptForm.h"
#include "shell/detection/PromptManager.h"
#include "tests/outside/media/MediaTestUtil.h"
#include "tests/shell/detection/DetectionTestApp.h"

using dettest::Pump;

namespace {

TSnifferReport Report(const std::string& url, const std::string& host = "127.0.0.1:1",
                      const std::string& proto = "HTTP") {
  auto r = MakeZeroed<TSnifferReport>();
  SetField(r.szProtocol, proto);
  SetField(r.szProcoHead, proto == "RTMP" ? "" : "http://");
  SetField(r.szHost, host);
  SetField(r.szUrl, url);
  SetField(r.szFileExt, ".flv");
  return r;
}

// Base for the prompt tests: a manager over a temporary application folder, with accepted prompts
// written to added_ instead of becoming tasks. An entry is the prompt's name, a space and the
// report's URL, for example "x /x.flv".
class PromptTest : public ::testing::Test {
 protected:
  // The application object must exist before the first widget is made, so App() comes first. Sound
  // is switched off here, and the sound test switches it on row by row.
  void SetUp() override {
    dettest::App();
    PZSetConfigInt(settings::AutoSound, 0);
    manager_ = std::make_unique<TManagerPromptFrm>();
    manager_->OnAddTask = [this](const std::string& name, const TSnifferReport& r) {
      added_.push_back(name + " " + std::string(FieldView(r.szUrl)));
    };
  }
  // The manager goes first because its callback holds this fixture. The sound player is static and
  // would outlast the test, and one test installs a lambda that refers to a local vector, so it is
  // replaced with an empty one. The short idle lets deletions that are still queued run while the
  // application folder exists.
  void TearDown() override {
    manager_.reset();
    TFrmPrompt::SetSoundPlayer({});
    dettest::Idle(20);
  }
  // Place of a prompt in the rightmost column, counted from the bottom, one pixel in from the
  // right and bottom edges. On a 1920x1040 work area index 1 lies at x = 1920 - 218 - 1 = 1701 and
  // y = 1040 - 2 * 165 - 1 = 709. It knows nothing of further columns, so use it only for prompts
  // that fit in the first one.
  QPoint ExpectedPos(int index) const {
    QScreen* s = QGuiApplication::primaryScreen();
    const QRect work = s->availableGeometry();
    return {work.x() + work.width() - TFrmPrompt::kWidth - 1,
            work.y() + work.height() - (index + 1) * TFrmPrompt::kHeight - 1};
  }

  dettest::AppFolder app_;
  std::unique_ptr<TManagerPromptFrm> manager_;
  std::vector<std::string> added_;
};

TEST_F(PromptTest, PromptsStackUpwardsAndCloseTheirGaps) {
  manager_->ShowPrompt(Report("/a.flv"), "A");
  manager_->ShowPrompt(Report("/b.flv"), "b");
  manager_->ShowPrompt(Report("/c.flv"), "c");
  manager_->ShowPrompt(Report("/other.flv"), "a");  // the same name (lower-cased) is open
  ASSERT_EQ(manager_->Count(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(manager_->Prompt(i)->pos(), ExpectedPos(i)) << i;
    EXPECT_EQ(manager_->Prompt(i)->size(), QSize(218, 165));
    EXPECT_TRUE(manager_->Prompt(i)->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE((manager_->Prompt(i)->windowFlags() & Qt::Tool) == Qt::Tool);
  }
  EXPECT_EQ(manager_->Prompt(0)->Name(), "a");
  EXPECT_EQ(manager_->Prompt(0)->Address(), "http://127.0.0.1:1/a.flv");

  // Index 0 is the lowest prompt. Closing it must renumber the two above and move them down by one
  // height at once, as no event loop runs before the checks.
  manager_->Prompt(0)->ClosePrompt();
  ASSERT_EQ(manager_->Count(), 2);
  EXPECT_EQ(manager_->Prompt(0)->Name(), "b");
  EXPECT_EQ(manager_->Prompt(0)->pos(), ExpectedPos(0));
  EXPECT_EQ(manager_->Prompt(1)->pos(), ExpectedPos(1));
  // Once closed, the name may prompt again.
  manager_->ShowPrompt(Report("/a.flv"), "a");
  EXPECT_EQ(manager_->Count(), 3);
  EXPECT_TRUE(added_.empty());
}

// However many prompts are open, each one lies wholly on the work area: a
// full column goes on to its left, and a full screen uses its places again.
TEST_F(PromptTest, EveryPromptIsOnTheWorkArea) {
  const QSize size(TFrmPrompt::kWidth, TFrmPrompt::kHeight);
  struct Case {
    QRect work;
    int index;
    QPoint at;
  };
  // Index 13 on 1920x1040 shows the arithmetic: six prompts fit in a column, 13 = 2 * 6 + 1, so it
  // is the second from the bottom in the third column, at (1265, 709). On 800x600 there are nine
  // places, so index 9 lands where index 0 does.
  for (const Case& c :
       std::vector<Case>{{{0, 0, 1920, 1040}, 0, {1920 - 218 - 1, 1040 - 165 - 1}},
                         {{0, 0, 1920, 1040}, 5, {1920 - 218 - 1, 1040 - 6 * 165 - 1}},  // six fit in 1040
                         {{0, 0, 1920, 1040}, 6, {1920 - 2 * 218 - 1, 1040 - 165 - 1}},  // the seventh: next column
                         {{0, 0, 1920, 1040}, 13, {1920 - 3 * 218 - 1, 1040 - 2 * 165 - 1}},
                         {{0, 30, 800, 570}, 3, {800 - 2 * 218 - 1, 600 - 165 - 1}},  // a panel at the top
                         {{0, 0, 800, 600}, 9, {800 - 218 - 1, 600 - 165 - 1}},       // 3 x 3 places, then again
                         {{1920, 0, 1280, 984}, 0, {1920 + 1280 - 218 - 1, 984 - 165 - 1}},
                         {{0, 0, 200, 100}, 4, {0, 0}}}) {  // smaller than one prompt
    SCOPED_TRACE(c.index);
    EXPECT_EQ(TFrmPrompt::PlaceFor(c.work, size, c.index), c.at);
  }
  // Forty indexes go past the 4 x 4 places of the 1024x744 area and the 3 x 3 of the 700x600 one,
  // so reuse of places is covered too. Two of the areas do not start at the origin, which catches
  // a place worked out from the size alone.
  for (const QRect work : {QRect(0, 0, 1920, 1040), QRect(0, 24, 1024, 744), QRect(100, 0, 700, 600)}) {
    for (int i = 0; i < 40; ++i) {
      const QRect placed(TFrmPrompt::PlaceFor(work, size, i), size);
      EXPECT_TRUE(work.contains(placed)) << i << " in " << work.width() << "x" << work.height();
    }
  }

  // The names differ because a second prompt with an open name is not shown. The overlap check
  // below needs a screen with room for at least eight prompts, since beyond that places are shared
  // on purpose.
  for (int i = 0; i < 8; ++i)
    manager_->ShowPrompt(Report("/" + std::to_string(i) + ".flv"), "clip" + std::to_string(i));
  ASSERT_EQ(manager_->Count(), 8);
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(work.contains(manager_->Prompt(i)->geometry())) << i;
    for (int j = 0; j < i; ++j)
      EXPECT_FALSE(manager_->Prompt(i)->geometry().intersects(manager_->Prompt(j)->geometry())) << i << " " << j;
  }
}

// Runs each way a prompt can end and checks what reaches the manager's callback. The "wait
// picture" row clicks a child of the wait panel, so the click has to find its way to the form, and
// the "timer" row fires the time-out signal by name instead of waiting for it.
TEST_F(PromptTest, DecisionTable) {
  struct Case {
    const char* how;
    bool adds;
  } cases[] = {{"ok", true},    {"form click", true}, {"wait picture", true},
               {"skip", false}, {"close", false},     {"timer", false}};
  for (const Case& c : cases) {
    added_.clear();
    manager_->ShowPrompt(Report("/x.flv"), "x");
    ASSERT_EQ(manager_->Count(), 1) << c.how;
    TFrmPrompt* p = manager_->Prompt(0);
    // Follows the prompt's lifetime without owning it. After the decision p may already be gone,
    // so only this guarded pointer is asked about it.
    QPointer<TFrmPrompt> alive(p);
    const std::string how = c.how;
    if (how == "ok")
      QTest::mouseClick(p->OkButton(), Qt::LeftButton);
    else if (how == "form click")
      QTest::mouseClick(p, Qt::LeftButton, {}, QPoint(20, 60));
    else if (how == "wait picture")
      QTest::mouseClick(p->WaitPanel()->childAt(10, 10), Qt::LeftButton);
    else if (how == "skip")
      QTest::mouseClick(p->SkipButton(), Qt::LeftButton);
    else if (how == "close")
      QTest::mouseClick(p->CloseButton(), Qt::LeftButton);
    else if (how == "timer")
      QMetaObject::invokeMethod(p->AutoCloseTimer(), "timeout");
    // The manager's count drops during the click itself. That is what lets the next row open a
    // prompt named "x" again.
    EXPECT_EQ(manager_->Count(), 0) << c.how;
    EXPECT_EQ(added_.size(), c.adds ? 1u : 0u) << c.how;
    if (c.adds && !added_.empty()) {
      EXPECT_EQ(added_[0], "x /x.flv");
    }
    EXPECT_TRUE(Pump([&] { return alive.isNull(); }, 1000)) << c.how << ": the prompt frees itself";
  }
}

// The switch works the other way round from a plain "on" flag: 1 turns the timer off, while 0 or a
// missing key leaves it running. A missing or zero number of seconds becomes 30, so {0, 0} gives
// 30000 ms and {-1, 7} gives 7000 ms.
TEST_F(PromptTest, AutoCloseSettingsTable) {
  struct Case {
    int autoClose;  // -1: missing
    int seconds;    // -1: missing
    int interval;   // 0: no timer
  } cases[] = {{-1, -1, 30000}, {0, 0, 30000}, {0, 5, 5000}, {1, 5, 0}, {-1, 7, 7000}};
  for (const Case& c : cases) {
    // Values written for one row would otherwise still be there for the next, and the -1 rows
    // could not test a missing key.
    dettest::AppFolder fresh;  // a settings store without the keys
    if (c.autoClose >= 0) PZSetConfigInt(settings::AutoClosePrompt, c.autoClose);
    if (c.seconds >= 0) PZSetConfigInt(settings::PromptTime, c.seconds);
    TFrmPrompt p(0, Report("/t.flv"));
    EXPECT_EQ(p.AutoCloseTimer()->isActive(), c.interval != 0) << c.autoClose << "/" << c.seconds;
    if (c.interval) {
      EXPECT_EQ(p.AutoCloseTimer()->interval(), c.interval);
    }
    p.Dismiss();
  }
}

// The timer is left to run out for real here: one second is set and three are allowed, so a slow
// machine still passes.
TEST_F(PromptTest, TimesOutWithoutAdding) {
  PZSetConfigInt(settings::AutoClosePrompt, 0);
  PZSetConfigInt(settings::PromptTime, 1);
  manager_->ShowPrompt(Report("/slow.flv"), "slow");
  ASSERT_EQ(manager_->Count(), 1);
  EXPECT_TRUE(Pump([&] { return manager_->Count() == 0; }, 3000));
  EXPECT_TRUE(added_.empty());
}

TEST_F(PromptTest, FreedManagerIsNeverCalledBack) {
  PZSetConfigInt(settings::AutoClosePrompt, 0);
  PZSetConfigInt(settings::PromptTime, 1);
  manager_->ShowPrompt(Report("/a.flv"), "a");
  manager_->ShowPrompt(Report("/b.flv"), "b");
  // Taken before the manager goes, as its null state is the only proof that the open prompt was
  // destroyed together with the manager and not merely hidden. Waiting 1300 ms afterwards passes
  // the one-second time-out, when a timer left behind would have fired.
  QPointer<TFrmPrompt> a(manager_->Prompt(0));
  manager_.reset();
  EXPECT_TRUE(a.isNull());
  dettest::Idle(1300);  // past the time-out
  EXPECT_TRUE(added_.empty());
}

// Both buttons share one width, set by the longer caption and not by the sum: 5 and 14 characters
// give 80, although 12 and 12 give only 70. Short captions stop at 65. The places run from the
// right edge with gaps of 10, so a width of 65 would put Skip at 143 and OK at 68.
TEST_F(PromptTest, ButtonWidthsAndPlaces) {
  EXPECT_EQ(TFrmPrompt::ButtonWidth(QString(12, 'x'), QString(12, 'y')), 70);
  EXPECT_EQ(TFrmPrompt::ButtonWidth(QString(5, 'x'), QString(5, 'y')), 65);
  EXPECT_EQ(TFrmPrompt::ButtonWidth(QString(5, 'x'), QString(14, 'y')), 80);
  TFrmPrompt p(0, Report("/w.flv"));
  const int w = p.SkipButton()->width();
  EXPECT_EQ(p.OkButton()->width(), w);
  EXPECT_EQ(p.SkipButton()->x(), 218 - w - 10);
  EXPECT_EQ(p.OkButton()->x(), p.SkipButton()->x() - w - 10);
  EXPECT_EQ(p.OkButton()->text(), QString::fromStdU16String(MLGetText("ShowInfo_ToDownLoad")));
  p.Dismiss();
}

// The sound needs both the setting and the file. The folder made for each row takes the table's
// file column, and the player only notes the path, so nothing is heard.
TEST_F(PromptTest, SoundOnlyWhenAskedAndPresent) {
  std::vector<QString> played;
  TFrmPrompt::SetSoundPlayer([&](const QString& f) { played.push_back(f); });
  struct Case {
    int autoSound;
    bool file;
    bool plays;
  } cases[] = {{1, true, true}, {0, true, false}, {1, false, false}};
  for (const Case& c : cases) {
    dettest::AppFolder app(c.file);
    PZSetConfigInt(settings::AutoSound, c.autoSound);
    played.clear();
    TFrmPrompt p(0, Report("/s.flv"));
    p.SetContent("s", "http://127.0.0.1:1/s.flv");
    EXPECT_EQ(played.size(), c.plays ? 1u : 0u) << c.autoSound << " " << c.file;
    if (c.plays && !played.empty()) {
      EXPECT_TRUE(played[0].endsWith("PromptSound.wav"));
    }
    p.Dismiss();
  }
}

TEST_F(PromptTest, ShapeLeavesOutMagenta) {
  TFrmPrompt p(0, Report("/m.flv"));
  const QImage shape(QString::fromStdString(app_ / "Skin/Promptfrm.png"));
  ASSERT_FALSE(shape.isNull());
  ASSERT_FALSE(p.mask().isEmpty());
  // Magenta before a row's first other pixel lies outside the window.
  int cut = 0;
  // Walks each row from the left and stops at the first pixel that is not pure magenta, so magenta
  // further inside the picture is not judged. The count afterwards keeps the test from passing on
  // a picture without any such pixels.
  for (int y = 0; y < shape.height(); ++y) {
    for (int x = 0; x < shape.width(); ++x) {
      const QRgb px = shape.pixel(x, y);
      if (!(qRed(px) == 255 && qGreen(px) == 0 && qBlue(px) == 255)) break;
      ++cut;
      EXPECT_FALSE(p.mask().contains(QPoint(x, y))) << x << "," << y;
    }
  }
  EXPECT_GT(cut, 0) << "the skin picture should have cut corners";
  EXPECT_TRUE(p.mask().contains(QPoint(shape.width() / 2, shape.height() / 2)));
  p.Dismiss();
}

// A served video: the preview's first frame replaces the wait picture, and
// its requests carry the own-traffic marker.
class PreviewTest : public PromptTest {
 protected:
  // Makes a three-second FLV with ffmpeg and serves it from a temporary folder. The port is known
  // only once the server runs, so tests build their hosts from port_.
  void SetUp() override {
    PromptTest::SetUp();
    std::filesystem::create_directories(www_ / "www");
    ASSERT_EQ(dettest::RunQuiet("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t",
                                           "3", "-c:v", "flv", "-f", "flv", www_ / "www/clip.flv"}),
              0);
    server_.emplace(www_ / "www", www_.path());
    ASSERT_TRUE(server_->ok());
    port_ = server_->port();
  }
  // The base goes first so that prompts and their previews are gone before the server they read
  // from.
  void TearDown() override {
    PromptTest::TearDown();
    server_.reset();
  }
  coretest::TempDir www_;
  std::optional<dettest::FolderServer> server_;
  std::string port_;
};

TEST_F(PreviewTest, FirstFrameHidesTheWaitPictureAndRequestsAreMarked) {
  TSnifferReport r = Report("/clip.flv", "127.0.0.1:" + port_);
  SetField(r.szUserAgent, "UA-test");
  SetField(r.szReferer, "http://page.example/p");
  manager_->ShowPrompt(r, "clip");
  TFrmPrompt* p = manager_->Prompt(0);
  ASSERT_TRUE(p);
  ASSERT_TRUE(Pump([&] { return p->PreviewStarted(); }, 20000));
  EXPECT_FALSE(p->WaitPanel()->isVisible());
  const std::string log = server_->log();
  EXPECT_NE(log.find("GET /clip.flv HTTP/1.1 own=[1] ua=[UA-test] ref=[http://page.example/p]"), std::string::npos)
      << log;
  // The line above finds one marked request; this one makes sure no other request in the log went
  // out without the marker.
  EXPECT_EQ(log.find("own=[-]"), std::string::npos) << log;
  // Accepting while the preview plays stops it and adds the task.
  QTest::mouseClick(p->OkButton(), Qt::LeftButton);
  EXPECT_EQ(added_.size(), 1u);
}

// The preview shows a served picture as it is shown: a phone's video turned
// upright, wide pixels wide, fitted into the preview area in that shape.
TEST_F(PreviewTest, TurnedAndWidePixelPicturesAreFittedInTheirShownShape) {
  // Numbers the clips so that no two cases share a file or a prompt name.
  int n = 0;
  for (const mediatest::ShownShape& c : mediatest::kShownShapes) {
    SCOPED_TRACE(mediatest::NameOf(c));
    const std::string name = "phone" + std::to_string(n++);
    ASSERT_TRUE(
        mediatest::MakeCornerClip(std::filesystem::path(www_ / "www") / (name + ".mp4"), c.rotate, c.sar, c.size, 3));
    manager_->ShowPrompt(Report("/" + name + ".mp4", "127.0.0.1:" + port_), name);
    TFrmPrompt* p = manager_->Prompt(0);
    ASSERT_TRUE(p);
    ASSERT_TRUE(Pump([&] { return p->PreviewStarted(); }, 20000));
    // Three bytes per pixel are what the corner search is told to expect. Its line length must
    // come from the image, because QImage pads lines to four bytes: 125 pixels take 375 bytes but
    // a line is 376 long.
    const QImage frame = p->PreviewFrame().convertToFormat(QImage::Format_RGB888);
    // The preview area, 125 x 75, is the helper's fit box.
    EXPECT_EQ(frame.size(), QSize(c.fitWidth, c.fitHeight));
    EXPECT_EQ(mediatest::RedCorner(frame.constBits(), frame.width(), frame.height(),
                                   static_cast<int>(frame.bytesPerLine()), 3),
              c.corner);
    QTest::mouseClick(p->SkipButton(), Qt::LeftButton);
    // Prompt(0) is null once no prompt is open. Without this wait the next case could pick up the
    // old prompt and its frame.
    ASSERT_TRUE(Pump([&] { return manager_->Prompt(0) == nullptr; }, 5000));
  }
}

TEST_F(PreviewTest, RedirectToALocalFileGivesNoPreviewButThePromptWorks) {
  manager_->ShowPrompt(Report("/redir", "127.0.0.1:" + port_), "redir");
  TFrmPrompt* p = manager_->Prompt(0);
  ASSERT_TRUE(p);
  // Waits for the preview to end rather than to start, since with this address no first frame is
  // expected. The wait picture must then still be up and OK must still add the task.
  ASSERT_TRUE(Pump([&] { return !p->PreviewRunning(); }, 20000));
  EXPECT_FALSE(p->PreviewStarted());
  EXPECT_TRUE(p->WaitPanel()->isVisible());
  QTest::mouseClick(p->OkButton(), Qt::LeftButton);
  EXPECT_EQ(added_.size(), 1u);
}

TEST_F(PreviewTest, RtmpReportsKeepTheWaitPicture) {
  manager_->ShowPrompt(Report("live", "rtmp://127.0.0.1/app", "RTMP"), "live");
  TFrmPrompt* p = manager_->Prompt(0);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->PreviewRunning());
  // An idle spell after the first check, so that a preview begun later from the event loop would
  // be noticed as well.
  dettest::Idle(300);
  EXPECT_FALSE(p->PreviewStarted());
  EXPECT_TRUE(p->WaitPanel()->isVisible());
}

}  // namespace
