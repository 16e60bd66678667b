#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>

#include <set>

#include <sys/stat.h>

#include "core/SettingsKeys.h"
#include "core/TaskManager.h"
#include "outside/player/Player.h"
#include "shell/downloads/DownloadList.h"
#include "shell/picker/CacheImport.h"
#include "shell/picker/ClipTrackBar.h"
#include "shell/picker/FileCopyDialog.h"
#include "shell/picker/FlvPicker.h"
#include "tests/core/FlvFixtures.h"
#include "tests/shell/ShellTestEnv.h"

using shelltest::AppFolder;
using shelltest::PumpUntil;
using namespace trackgeom;
namespace fs = std::filesystem;

namespace {

struct Clips {
  mediatest::ScratchDir dir;
  fs::path h264 = dir / "h264.flv";
  fs::path flv1 = dir / "flv1.flv";
  fs::path audio = dir / "audio.flv";
  bool ok = flvfix::MakeFlv(h264, flvfix::Kind::H264Aac, 4.0) && flvfix::MakeFlv(flv1, flvfix::Kind::Flv1Mp3) &&
            flvfix::MakeFlv(audio, flvfix::Kind::AudioOnly);
};
const Clips& SharedClips() {
  static Clips clips;
  return clips;
}

// Runs `body` once the modal dialog's loop is up.
void WhenShown(const std::function<void()>& body) { QTimer::singleShot(0, body); }

void SelectAll(TFrmIECache& picker) { picker.ListViewFlv->selectAll(); }

// Notes the names the picker lists, then takes every file.
std::function<void(TFrmIECache&)> ListAndTakeEverything(std::set<std::string>& listed) {
  return [&listed](TFrmIECache& picker) {
    WhenShown([&picker, &listed] {
      const QAbstractItemModel* model = picker.ListViewFlv->model();
      for (int row = 0; row < model->rowCount(); ++row)
        listed.insert(model->data(model->index(row, 0), Qt::DisplayRole).toString().toStdString());
      SelectAll(picker);
      picker.btnOK->click();
    });
  };
}

}  // namespace

// ---- Seek bar geometry

TEST(ClipTrackBarGeometry, LayoutTable) {
  struct Case {
    Pictures p;
    int width, min, max;
    int edge, thumbX;
    double scale;
  };
  const Case cases[] = {
      // No segment pictures: the edge is half the thumb, halves to even.
      {{11, 0, 0}, 269, 0, 50, 6, 0, 257.0 / 50},
      {{5, 0, 0}, 100, 0, 10, 2, -1, 96.0 / 10},
      {{7, 0, 0}, 100, 0, 10, 4, 0, 92.0 / 10},
      // Both handles: the wider handle, at least half the thumb.
      {{11, 9, 14}, 200, 0, 100, 14, 8, 172.0 / 100},
      {{11, 3, 2}, 200, 0, 100, 6, 0, 188.0 / 100},
      // No thumb: no edge.
      {{0, 9, 9}, 100, 0, 10, 0, 0, 10.0},
      // No room: scale not above 0.
      {{11, 0, 0}, 0, 0, 50, 6, 0, -12.0 / 50},
  };
  for (const Case& c : cases) {
    const Layout l = ComputeLayout(c.p, c.width, c.min, c.max);
    EXPECT_EQ(l.edge, c.edge) << c.p.upWidth << " " << c.width;
    EXPECT_EQ(l.thumbX, c.thumbX) << c.p.upWidth;
    EXPECT_DOUBLE_EQ(l.scale, c.scale);
  }
  EXPECT_EQ(Nearest(2.5), 2);
  EXPECT_EQ(Nearest(3.5), 4);
  EXPECT_EQ(Nearest(-0.5), 0);
}

TEST(ClipTrackBarGeometry, PressAndDragTable) {
  const Pictures p{10, 0, 0};
  const Layout l = ComputeLayout(p, 110, 0, 100);  // edge 5, scale 1
  EXPECT_EQ(ThumbX(l, p, 0, 0), 0);
  EXPECT_EQ(ThumbX(l, p, 40, 0), 40);
  // A press puts the thumb's left edge at the mouse.
  EXPECT_EQ(PositionFromBarPress(l, p, 45, 0), 45);
  EXPECT_EQ(PositionFromBarPress(l, p, 6, 0), 6);
  struct Drag {
    int x, grab, thumbX, position;
  };
  for (const Drag& d : {Drag{50, 5, 45, 45}, Drag{-30, 5, 0, 0}, Drag{500, 5, 100, 100}}) {
    const auto r = PositionFromThumbDrag(l, p, 110, d.x, d.grab, 0, 100);
    EXPECT_EQ(r.thumbX, d.thumbX) << d.x;
    EXPECT_EQ(r.position, d.position) << d.x;
  }
  // No room: nothing is taken from a press or a drag.
  const Layout none = ComputeLayout(p, 0, 0, 100);
  EXPECT_FALSE(Usable(none));
  EXPECT_EQ(PositionFromBarPress(none, p, 3, 0), 0);
  EXPECT_EQ(PositionFromThumbDrag(none, p, 0, 3, 0, 0, 100).position, 0);
}

TEST(ClipTrackBar, SettersEventsAndSegmentLimit) {
  shelltest::App();
  TViedoClipTrackBar bar;
  bar.resize(110, 20);
  QPixmap thumb(10, 10), track(4, 4);
  thumb.fill(Qt::red);
  track.fill(Qt::gray);
  bar.SetUpBitmap(thumb);
  bar.SetTrackBitmap(track);
  bar.SetMax(100);
  std::vector<std::string> events;
  bar.OnChange = [&] { events.push_back("change"); };
  bar.OnBodyBarDown = [&] { events.push_back("bardown"); };
  bar.OnBodyBayUp = [&] { events.push_back("barup"); };
  bar.OnTrackDown = [&] { events.push_back("trackdown"); };
  bar.OnTrackUp = [&] { events.push_back("trackup"); };

  bar.SetMax(-3);  // not above Min
  EXPECT_EQ(bar.Max(), 1);
  EXPECT_EQ(bar.SegmentEndPos(), 1);
  bar.SetMax(100);
  bar.SetPosition(500);
  EXPECT_EQ(bar.Position(), 100);
  EXPECT_TRUE(events.empty());

  bar.SetPosition(0);
  bar.show();
  QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(60, 2));
  QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(60, 2));
  EXPECT_EQ(bar.Position(), 60);
  EXPECT_EQ(events, (std::vector<std::string>{"change", "bardown", "barup"}));

  events.clear();
  bar.SetLimitMovSeg(true);
  bar.SetSegmentStatPos(10);
  bar.SetSegmentEndPos(20);
  bar.SetPosition(15);
  const int tx = bar.ThumbXNow();
  QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(tx + 5, 5));
  QTest::mouseMove(&bar, QPoint(tx + 5 + 10, 5));  // to 25
  QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(tx + 15, 5));
  EXPECT_EQ(bar.Position(), 20);
  EXPECT_EQ(events.front(), "trackdown");
  EXPECT_EQ(events.back(), "trackup");

  // No room at all: presses are ignored, nothing breaks.
  bar.resize(0, 20);
  events.clear();
  QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(0, 5));
  QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(0, 5));
  EXPECT_TRUE(events.empty());
}

// ---- Picker

class PickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SharedClips().ok);
    home_ = env_.Root() / "home";
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
  }
  void TearDown() override { unsetenv("XDG_CACHE_HOME"); }
  AppFolder env_;
  fs::path home_;
};

TEST_F(PickerTest, OkHandsBackTheDecodableFilesInOrder) {
  const Clips& c = SharedClips();
  const fs::path dir = env_.Root() / "videos";
  fs::create_directories(dir);
  fs::copy_file(c.h264, dir / "1 first.flv");
  shelltest::WriteFile(dir / "2 broken.flv", std::string(3000, '\x21'));
  fs::copy_file(c.audio, dir / "3 audio.flv");
  fs::copy_file(c.flv1, dir / "4 last.FLV");
  shelltest::WriteFile(dir / "0 empty.flv", "");
  PZSetConfigStr("System.AddLocalFilePath", dir.u16string());

  TFrmIECache picker(TFrmIECache::Folder);
  std::vector<QString> messages;
  picker.ReportUnopened = [&](const QString& text) { messages.push_back(text); };
  WhenShown([&] {
    EXPECT_EQ(picker.Found().size(), 4u);
    SelectAll(picker);
    picker.btnOK->click();
  });
  EXPECT_EQ(picker.ShowModal(), TFramedDialog::mrOk);
  // The decodable ones, in the list's order.
  std::vector<std::string> names, expected;
  for (const auto& n : picker.Chosen()) names.push_back(n.FileName);
  for (const auto& n : picker.Found()) {
    if (n.FileName == "1 first.flv" || n.FileName == "4 last.FLV") expected.push_back(n.FileName);
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(names.size(), 2u);
  // The two left out are named, each with why, in one message.
  ASSERT_EQ(messages.size(), 1u);
  const QStringList lines = messages[0].split('\n');
  ASSERT_EQ(lines.size(), 3) << messages[0].toStdString();
  EXPECT_TRUE(lines[1].startsWith("2 broken.flv: its video could not be decoded (")) << lines[1].toStdString();
  EXPECT_EQ(lines[2], "3 audio.flv: it holds no video");
}

// A cache entry whose video cannot be decoded (its body cut short) is left
// out: OK says which, by the name the list shows, and why, and the log keeps
// the same line. A plain FLV put among the entries by hand goes in whole.
TEST_F(PickerTest, AChosenCacheFileThatCannotBeOpenedIsNamedWithWhy) {
  const Clips& c = SharedClips();
  const fs::path ff = home_ / ".cache/mozilla/firefox/p.default/cache2/entries";
  fs::create_directories(ff);
  fs::copy_file(c.h264, ff / "plain.flv");
  // Under an address Firefox stores percent-encoded.
  const std::string cut = testsupport::ReadFile(c.h264).substr(0, 200);
  shelltest::WriteFile(ff / "ABCDEF0123", flvfix::FirefoxEntry(cut, "http://v.example/Stra%C3%9Fe%20clip.flv"));
  const std::string log = env_.Folder() + "picker.log";
  PZLogInit(log);
  TFrmIECache picker(TFrmIECache::BrowserCache);
  std::vector<QString> messages;
  picker.ReportUnopened = [&](const QString& text) { messages.push_back(text); };
  WhenShown([&] {
    SelectAll(picker);
    picker.btnOK->click();
  });
  EXPECT_EQ(picker.ShowModal(), TFramedDialog::mrOk);
  PZLogUninit();
  ASSERT_EQ(picker.Found().size(), 2u);
  ASSERT_EQ(picker.Chosen().size(), 1u);
  EXPECT_EQ(picker.Chosen()[0].FileName, "plain.flv");
  EXPECT_TRUE(picker.Chosen()[0].WholeFile);
  ASSERT_EQ(messages.size(), 1u);
  const QStringList lines = messages[0].split('\n');
  ASSERT_EQ(lines.size(), 2) << messages[0].toStdString();
  EXPECT_TRUE(lines[0].startsWith("These chosen files could not be opened")) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].startsWith(QString::fromUtf8("Stra\u00dfe clip.flv: its video could not be decoded (")))
      << lines[1].toStdString();
  EXPECT_NE(testsupport::ReadFile(log).find(lines[1].toStdString()), std::string::npos);
}

// Both widths keep the frame's close button at the top right, and it closes.
TEST_F(PickerTest, TheCloseButtonIsInsideEitherWidth) {
  for (int mode : {TFrmIECache::BrowserCache, TFrmIECache::Folder}) {
    TFrmIECache picker(mode);
    WhenShown([&] {
      const QRect r = picker.CloseButton()->geometry();
      EXPECT_TRUE(picker.rect().contains(r)) << mode << ": " << r.x() << " in " << picker.width();
      EXPECT_GT(r.x(), picker.width() - 2 * r.width() - 8) << mode;
      QTest::mouseClick(picker.CloseButton(), Qt::LeftButton);
    });
    EXPECT_EQ(picker.ShowModal(), TFramedDialog::mrCancel) << mode;
  }
}

TEST_F(PickerTest, EmptyListClosesWithOkAndStoresNothing) {
  for (int mode : {TFrmIECache::BrowserCache, TFrmIECache::Folder}) {
    const fs::path empty = env_.Root() / "empty";
    fs::create_directories(empty);
    PZSetConfigStr("System.AddLocalFilePath", empty.u16string());
    TFrmIECache picker(mode);
    WhenShown([&] { picker.btnOK->click(); });
    EXPECT_EQ(picker.ShowModal(), TFramedDialog::mrOk);
    EXPECT_TRUE(picker.Chosen().empty());
    EXPECT_EQ(*PZGetConfigStrPtr("System.AddLocalFilePath"), empty.u16string());
  }
}

TEST_F(PickerTest, PreviewShowsAFrameAndASeekWhilePausedStaysPaused) {
  const Clips& c = SharedClips();
  const fs::path dir = env_.Root() / "videos";
  fs::create_directories(dir);
  fs::copy_file(c.h264, dir / "clip.flv");
  fs::copy_file(c.audio, dir / "sound only.flv");
  PZSetConfigStr("System.AddLocalFilePath", dir.u16string());
  TFrmIECache picker(TFrmIECache::Folder);
  picker.show();
  ASSERT_TRUE(PumpUntil([&] { return picker.Found().size() == 2; }, 20000));
  const TFileInfoNode* video = nullptr;
  const TFileInfoNode* sound = nullptr;
  for (const auto& n : picker.Found()) (n.FileName == "clip.flv" ? video : sound) = &n;
  ASSERT_TRUE(video && sound);

  // Sound alone shows no preview.
  picker.StartPreview(*sound);
  EXPECT_EQ(picker.Preview(), nullptr);

  picker.StartPreview(*video);
  ASSERT_NE(picker.Preview(), nullptr);
  EXPECT_EQ(picker.VCTrack->Max(), 4);
  EXPECT_TRUE(PumpUntil([&] { return picker.Preview()->playedTime() > 0.3; }, 20000));
  // The clock runs ahead of a busy machine's decoder: wait for the picture itself.
  auto centre = [&] {
    const QImage shot = picker.pnlView->grab().toImage();
    return shot.pixelColor(shot.width() / 2, shot.height() / 2);
  };
  EXPECT_TRUE(PumpUntil([&] { return centre() != QColor(Qt::black); }, 20000)) << "no picture in the panel";
  if (const char* out = std::getenv("QW_PICKER_SCREENSHOT")) picker.grab().save(out);

  // Pause with the play button, then seek by pressing the bar: paused at 3 s.
  picker.btnPlayClick();
  EXPECT_EQ(picker.Preview()->isActive(), player::Player::kPaused);
  const Layout& l = picker.VCTrack->CurrentLayout();
  const int x = int(3 * l.scale + l.edge - 11 / 2.0) + 1;
  QTest::mousePress(picker.VCTrack, Qt::LeftButton, {}, QPoint(x, 9));
  QTest::mouseRelease(picker.VCTrack, Qt::LeftButton, {}, QPoint(x, 9));
  EXPECT_EQ(picker.VCTrack->Position(), 3);
  EXPECT_EQ(picker.Preview()->isActive(), player::Player::kPaused);
  EXPECT_TRUE(PumpUntil([&] { return std::abs(picker.Preview()->playedTime() - 3.0) < 0.5; }, 20000))
      << picker.Preview()->playedTime();

  // A drag of the thumb while paused: the player's position reports do not
  // move the held thumb, and the release moves the preview.
  int reports = 0;
  QObject::connect(picker.Preview(), &player::Player::positionChanged, &picker, [&](double) { ++reports; });
  const QPoint grab(picker.VCTrack->ThumbXNow() + 5, 9);
  const QPoint to(grab.x() - int(std::lround(2 * l.scale)), 9);
  QTest::mousePress(picker.VCTrack, Qt::LeftButton, {}, grab);
  QMouseEvent move(QEvent::MouseMove, QPointF(to), picker.VCTrack->mapToGlobal(QPointF(to)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(picker.VCTrack, &move);
  EXPECT_EQ(picker.VCTrack->Position(), 1);
  EXPECT_TRUE(PumpUntil([&] { return reports >= 2; }, 20000)) << "the paused player reports its position";
  EXPECT_EQ(picker.VCTrack->Position(), 1) << "the held thumb stays where the user put it";
  QTest::mouseRelease(picker.VCTrack, Qt::LeftButton, {}, to);
  EXPECT_TRUE(PumpUntil([&] { return std::abs(picker.Preview()->playedTime() - 1.0) < 0.5; }, 20000))
      << picker.Preview()->playedTime();
  EXPECT_EQ(picker.VCTrack->Position(), 1);

  // Playing: the press pauses, the release seeks and plays on.
  picker.btnPlayClick();
  EXPECT_EQ(picker.Preview()->isActive(), player::Player::kPlaying);
  QTest::mousePress(picker.VCTrack, Qt::LeftButton, {}, QPoint(l.edge + 1, 9));
  EXPECT_EQ(picker.Preview()->isActive(), player::Player::kPaused);
  QTest::mouseRelease(picker.VCTrack, Qt::LeftButton, {}, QPoint(l.edge + 1, 9));
  EXPECT_EQ(picker.Preview()->isActive(), player::Player::kPlaying);

  // The end: position 0 and no preview.
  EXPECT_TRUE(PumpUntil([&] { return picker.Preview() == nullptr; }, 30000));
  EXPECT_EQ(picker.VCTrack->Position(), 0);
  picker.close();
}

// Wide pixels play wide in the preview: a 720x576 picture of 64:45 pixels
// fills the panel's width as 16:9, with black above and below, not 5:4 with
// black at the sides.
TEST_F(PickerTest, PreviewShowsWidePixelsInTheirShownShape) {
  const fs::path dir = env_.Root() / "videos";
  fs::create_directories(dir);
  const fs::path wide = env_.Root() / "wide.mp4";
  const mediatest::ShownShape& c = mediatest::kWidePixels;
  ASSERT_TRUE(mediatest::MakeCornerClip(wide, c.rotate, c.sar, c.size, 2));
  ASSERT_TRUE(mediatest::RunTool(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wide.string(), "-c", "copy", (dir / "wide.flv").string()}));
  PZSetConfigStr("System.AddLocalFilePath", dir.u16string());
  TFrmIECache picker(TFrmIECache::Folder);
  picker.show();
  ASSERT_TRUE(PumpUntil([&] { return picker.Found().size() == 1; }, 20000));
  picker.StartPreview(picker.Found().front());
  ASSERT_NE(picker.Preview(), nullptr);
  const QSize panel = picker.pnlView->size();
  auto black = [](const QImage& shot, int x, int y) { return qGray(shot.pixel(x, y)) < 20; };
  QImage shot;
  ASSERT_TRUE(PumpUntil(
      [&] {
        shot = picker.pnlView->grab().toImage();
        return !black(shot, panel.width() / 2, panel.height() / 2);
      },
      20000));
  // The picture spans the panel's width; above and below it lies black.
  const int barHeight = (panel.height() - panel.width() * c.height / c.width) / 2;
  ASSERT_GT(barHeight, 2);
  EXPECT_FALSE(black(shot, 1, panel.height() / 2));
  EXPECT_FALSE(black(shot, panel.width() - 2, panel.height() / 2));
  EXPECT_TRUE(black(shot, panel.width() / 2, barHeight / 2));
  EXPECT_TRUE(black(shot, panel.width() / 2, panel.height() - 1 - barHeight / 2));
  picker.StopPreview();
  picker.close();
}

// ---- Copy dialog and import

TEST_F(PickerTest, CopyDialogAsksOnClashesAndCancelStopsTheRest) {
  const fs::path src = env_.Root() / "src";
  const fs::path target = env_.Root() / "target";
  fs::create_directories(src);
  fs::create_directories(target);
  TFileInfoNodeArray files;
  for (const char* name : {"a.flv", "b.flv", "c.flv", "gone.flv"}) {
    if (std::string(name) != "gone.flv") shelltest::WriteFile(src / name, std::string("FLV ") + name);
    TFileInfoNode n;
    n.FileName = name;
    n.Folder = src.string();  // no trailing "/": the dialog adds it
    n.Size = 9;
    files.push_back(n);
  }
  shelltest::WriteFile(target / "a.flv", "plain a");
  shelltest::WriteFile(target / "c.flv", "plain c");

  struct Reported {
    std::string name;
    bool clashed;
    std::int64_t size;
  };
  std::vector<Reported> reported;
  std::vector<QString> asked;
  std::vector<QStringList> failures;
  {
    TFrmFileOP copy(target.string(), 0, files);
    copy.ReportFailures = [&](const QStringList& names) { failures.push_back(names); };
    copy.Ask = [&](const QString& name) {
      asked.push_back(name);
      return ClashAnswer::NoToAll;
    };
    copy.OnFileCopied = [&](const std::string& name, const std::string& folder, bool clashed, const QDateTime&,
                            std::int64_t size) {
      EXPECT_EQ(folder, target.string() + "/");
      reported.push_back({name, clashed, size});
    };
    copy.ShowModal();
  }
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "a.flv");
  ASSERT_EQ(reported.size(), 1u);  // b only: c is skipped without asking
  EXPECT_EQ(reported[0].name.rfind("b_", 0), 0u);
  EXPECT_FALSE(reported[0].clashed);
  EXPECT_EQ(reported[0].size, 9);
  EXPECT_EQ(testsupport::ReadFile(target / reported[0].name), "FLV b.flv");
  EXPECT_EQ(testsupport::ReadFile(target / "a.flv"), "plain a");
  // The file that could not be copied is named in one message.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], QStringList{"gone.flv"});
  failures.clear();

  // Cancel while the second file copies: only the first is reported and no
  // partial file is left.
  const fs::path big = env_.Root() / "big";
  fs::create_directories(big);
  TFileInfoNodeArray large;
  for (const char* name : {"one.flv", "two.flv", "three.flv"}) {
    TFileInfoNode n;
    n.FileName = name;
    n.Folder = src.string() + "/";
    large.push_back(n);
  }
  shelltest::WriteFile(src / "one.flv", "FLV one");
  // Big enough that the cancel lands while it copies.
  shelltest::WriteFile(src / "two.flv", "FLV");
  fs::resize_file(src / "two.flv", 512LL << 20);
  shelltest::WriteFile(src / "three.flv", "FLV three");
  reported.clear();
  {
    TFrmFileOP copy(big.string(), 0, large);
    copy.OnFileCopied = [&](const std::string& name, const std::string&, bool clashed, const QDateTime&,
                            std::int64_t size) {
      reported.push_back({name, clashed, size});
      // The second copy starts right after this report.
      QTimer::singleShot(0, &copy, [&copy] { copy.btnCancel->click(); });
    };
    copy.ReportFailures = [&](const QStringList& names) { failures.push_back(names); };
    copy.ShowModal();
  }
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].name.rfind("one_", 0), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(big), {}), 1);
  EXPECT_TRUE(failures.empty());
}

TEST_F(PickerTest, CopyDialogYesReplacesTheFileOfThePlainName) {
  const fs::path src = env_.Root() / "src";
  const fs::path target = env_.Root() / "target";
  fs::create_directories(src);
  fs::create_directories(target);
  shelltest::WriteFile(src / "v.flv", "FLV new v");
  shelltest::WriteFile(target / "v.flv", "old v");
  TFileInfoNode n;
  n.FileName = "v.flv";
  n.Folder = src.string();
  n.Size = 9;
  std::vector<std::pair<std::string, bool>> reported;
  {
    TFrmFileOP copy(target.string(), 0, {n});
    copy.Ask = [](const QString&) { return ClashAnswer::Yes; };
    copy.OnFileCopied = [&](const std::string& name, const std::string&, bool clashed, const QDateTime&, std::int64_t) {
      reported.emplace_back(name, clashed);
    };
    copy.ShowModal();
  }
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], std::make_pair(std::string("v.flv"), true));
  EXPECT_EQ(testsupport::ReadFile(target / "v.flv"), "FLV new v");
  EXPECT_EQ(std::distance(fs::directory_iterator(target), {}), 1);
}

// The browsers write their caches under XDG_CACHE_HOME when it is set; a
// setting can name another folder.
TEST_F(PickerTest, CacheModeFollowsXdgCacheHomeAndTheSetting) {
  const Clips& c = SharedClips();
  const fs::path xdg = env_.Root() / "xdg", other = env_.Root() / "other caches";
  const fs::path ff = xdg / "mozilla/firefox/p.default/cache2/entries";
  const fs::path cr = other / "chromium/Default/Cache/Cache_Data";
  fs::create_directories(ff);
  fs::create_directories(cr);
  shelltest::WriteFile(ff / "ABCDEF0123",
                       flvfix::FirefoxEntry(testsupport::ReadFile(c.h264), "http://v.example/a.flv"));
  shelltest::WriteFile(cr / "0011223344556677_0",
                       flvfix::ChromiumEntry(testsupport::ReadFile(c.flv1), "http://v.example/b.flv"));
  setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
  const struct {
    std::u16string setting;
    fs::path folder;
  } cases[] = {{u"", ff}, {other.u16string(), cr}};
  for (const auto& k : cases) {
    PZSetConfigStr("System.BrowserCachePath", k.setting);
    TFrmIECache picker(TFrmIECache::BrowserCache);
    picker.show();
    ASSERT_TRUE(PumpUntil([&] { return picker.Found().size() == 1; }, 5000)) << k.folder;
    EXPECT_EQ(fs::path(picker.Found()[0].Path()).parent_path(), k.folder);
    picker.close();
  }
}

TEST_F(PickerTest, ImportFromTheCachesEndsInFinishedRowsWithIdenticalFiles) {
  const Clips& c = SharedClips();
  const fs::path ff = home_ / ".cache/mozilla/firefox/p.default/cache2/entries";
  const fs::path cr = home_ / ".cache/chromium/Default/Cache/Cache_Data";
  fs::create_directories(ff);
  fs::create_directories(cr);
  const std::string h264 = testsupport::ReadFile(c.h264), flv1 = testsupport::ReadFile(c.flv1);
  shelltest::WriteFile(ff / "ABCDEF0123", flvfix::FirefoxEntry(h264, "http://v.example/a/clip.flv"));
  shelltest::WriteFile(cr / "0011223344556677_0", flvfix::ChromiumEntry(flv1, "http://v.example/b/clip.flv"));

  TTaskManager tm(env_.Downloads().string() + "/", env_.Folder() + "Thumbnail/");
  TDownloadList list;
  list.Attach(&tm);
  TCacheImportHooks hooks;
  hooks.beforePicker = [](TFrmIECache& picker) {
    WhenShown([&picker] {
      EXPECT_EQ(picker.Found().size(), 2u);
      SelectAll(picker);
      picker.btnOK->click();
    });
  };
  const int imported = ImportFromBrowserCache(nullptr, list, env_.Downloads().string() + "/", hooks);
  EXPECT_EQ(imported, 2);
  ASSERT_EQ(list.Model()->Rows().size(), 2u);
  std::set<std::string> bodies;
  for (const auto& row : list.Model()->Rows()) {
    EXPECT_EQ(row.State, dscFinished);
    const std::string path = row.FileName;
    EXPECT_EQ(fs::path(path).parent_path(), env_.Downloads());
    const std::string bytes = testsupport::ReadFile(path);
    EXPECT_EQ(row.TotalSize, std::int64_t(bytes.size()));
    bodies.insert(bytes);
  }
  // Same name, same second: two files, each byte-identical to its source.
  EXPECT_EQ(bodies, (std::set<std::string>{h264, flv1}));
  // The cache mode leaves the folder setting alone.
  EXPECT_FALSE(PZGetConfigStrPtr("System.AddLocalFilePath").has_value());
  list.Attach(nullptr);
}

// Cache keys are names from outside: a control or format character in one
// (a right-to-left override that makes "vlf.exe" read as "exe.flv", marks,
// isolates, the zero-width space, the byte order mark) is written out in
// the list and in the copied file's name, whether the key escaped it or not.
// The joiners of a Persian word or an emoji sequence stay as written.
TEST_F(PickerTest, FormatCharactersInCacheKeysAreWrittenOutInTheListAndTheCopiedNames) {
  const Clips& c = SharedClips();
  const fs::path ff = home_ / ".cache/mozilla/firefox/p.default/cache2/entries";
  fs::create_directories(ff);
  const std::string h264 = testsupport::ReadFile(c.h264);
  const struct {
    std::string key, shown;
  } rows[] = {
      {"http://v.example/a/%E2%80%AEvlf.exe%00x.flv", "%E2%80%AEvlf.exe%00x.flv"},
      {"http://v.example/b/\xE2\x80\xAEvlf.exe.flv", "%E2%80%AEvlf.exe.flv"},
      {"http://v.example/c/%E2%80%8E%E2%80%8F%E2%80%AA%E2%80%AB%E2%80%AC%E2%80%AD.flv",
       "%E2%80%8E%E2%80%8F%E2%80%AA%E2%80%AB%E2%80%AC%E2%80%AD.flv"},
      {"http://v.example/d/\xE2\x81\xA6i\xE2\x81\xA7j\xE2\x81\xA8k\xE2\x81\xA9.flv",
       "%E2%81%A6i%E2%81%A7j%E2%81%A8k%E2%81%A9.flv"},
      {"http://v.example/e/z\xE2\x80\x8Bw.flv", "z%E2%80%8Bw.flv"},
      {"http://v.example/p/%D9%85%DB%8C%E2%80%8C%D8%AE%D9%88%D8%A7%D9%87%D9%85.flv",
       "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85.flv"},
      {"http://v.example/q/\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9.flv",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9.flv"},
      {"http://v.example/f/%EF%BB%BFbom%D8%9C.flv", "%EF%BB%BFbom%D8%9C.flv"},
      {"http://v.example/g/ctl\x01%C2%85.flv", "ctl%01%C2%85.flv"},
  };
  std::set<std::string> expected;
  int n = 0;
  for (const auto& r : rows) {
    shelltest::WriteFile(ff / ("E" + std::to_string(n++)), flvfix::FirefoxEntry(h264, r.key));
    expected.insert(r.shown);
  }

  TTaskManager tm(env_.Downloads().string() + "/", env_.Folder() + "Thumbnail/");
  TDownloadList list;
  list.Attach(&tm);
  std::set<std::string> listed;
  TCacheImportHooks hooks;
  hooks.beforePicker = ListAndTakeEverything(listed);
  EXPECT_EQ(ImportFromBrowserCache(nullptr, list, env_.Downloads().string() + "/", hooks), int(std::size(rows)));
  EXPECT_EQ(listed, expected);
  // Each copy is named after its listed name: its stem, "_" and the time.
  std::set<std::string> stems;
  for (const auto& row : list.Model()->Rows()) {
    const std::string name = fs::path(row.FileName).filename().string();
    const std::size_t cut = name.rfind('_');
    ASSERT_NE(cut, std::string::npos) << name;
    stems.insert(name.substr(0, cut) + ".flv");
    for (const char* hidden :
         {"\xE2\x80\x8B", "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC",
          "\xE2\x80\xAD", "\xE2\x80\xAE", "\xE2\x81", "\xEF\xBB\xBF", "\xD8\x9C", "\xC2\x85", "\x01"})
      EXPECT_EQ(name.find(hidden), std::string::npos) << name;
  }
  EXPECT_EQ(stems, expected);
  list.Attach(nullptr);
}

// Long names from a cache are cut where they are copied by the rule every
// cut of a name follows: whole characters, whole escapes, no joiner left at
// the end, and the stamp that tells copies apart kept. Before, they came out
// as "LLL...L%E2%.flv", "PPP...P%E2%80.flv" and "EEE...E\u{1F468}\u200D.flv".
TEST_F(PickerTest, LongCacheNamesAreCopiedUnderWholeNamesWithTheirStamp) {
  const Clips& c = SharedClips();
  const fs::path ff = home_ / ".cache/mozilla/firefox/p.default/cache2/entries";
  fs::create_directories(ff);
  const std::string h264 = testsupport::ReadFile(c.h264);
  const QDateTime when(QDate(2024, 3, 5), QTime(14, 7, 9));
  const std::string stamp = CopyTargetStem("x.flv", when).substr(2);
  const std::size_t room = kCopyStemMax - 1 - stamp.size();
  ASSERT_LT(room, 236u);
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const struct {
    std::string key, listed, copied;
  } rows[] = {
      {"http://v.example/v/" + std::string(240, 'L') + "\xE2\x80\xAEgnp.flv",
       std::string(240, 'L') + "%E2%80%AEgnp.flv", std::string(room, 'L')},
      {"http://v.example/v/" + std::string(238, 'P') + "%E2%80%AEgnp.flv", std::string(238, 'P') + "%E2%80%AEgnp.flv",
       std::string(room, 'P')},
      {"http://v.example/v/" + std::string(236, 'E') + family + ".flv", std::string(236, 'E') + family + ".flv",
       std::string(room, 'E')},
      // Cut where the escapes and the joiner are.
      {"http://v.example/v/" + std::string(room - 4, 'a') + "\xE2\x80\xAE" + std::string(30, 'b') + ".flv",
       std::string(room - 4, 'a') + "%E2%80%AE" + std::string(30, 'b') + ".flv", std::string(room - 4, 'a')},
      {"http://v.example/v/" + std::string(room - 7, 'e') + family + std::string(30, 'b') + ".flv",
       std::string(room - 7, 'e') + family + std::string(30, 'b') + ".flv",
       std::string(room - 7, 'e') + "\xF0\x9F\x91\xA8"},
  };
  std::set<std::string> listed, wantListed, wantCopied;
  int n = 0;
  for (const auto& r : rows) {
    shelltest::WriteFile(ff / ("E" + std::to_string(n++)), flvfix::FirefoxEntry(h264, r.key));
    wantListed.insert(r.listed);
    wantCopied.insert(r.copied + "_" + stamp + ".flv");
  }

  TTaskManager tm(env_.Downloads().string() + "/", env_.Folder() + "Thumbnail/");
  TDownloadList list;
  list.Attach(&tm);
  TCacheImportHooks hooks;
  hooks.beforePicker = ListAndTakeEverything(listed);
  hooks.beforeCopy = [&when](TFrmFileOP& copy) { copy.Now = [when] { return when; }; };
  EXPECT_EQ(ImportFromBrowserCache(nullptr, list, env_.Downloads().string() + "/", hooks), int(std::size(rows)));
  EXPECT_EQ(listed, wantListed);
  // On disk and in the list alike.
  std::set<std::string> onDisk, inList;
  for (const auto& entry : fs::directory_iterator(env_.Downloads())) onDisk.insert(entry.path().filename().string());
  const QAbstractItemModel* model = list.Model();
  for (int row = 0; row < model->rowCount(); ++row)
    inList.insert(model->data(model->index(row, dcFile), Qt::DisplayRole).toString().toStdString());
  EXPECT_EQ(onDisk, wantCopied);
  EXPECT_EQ(inList, wantCopied);
  list.Attach(nullptr);
}
