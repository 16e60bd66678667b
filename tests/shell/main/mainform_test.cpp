/*
 * Drives the main window, its tray icon and the dialogs around it in a temporary app folder, and
 * checks what the user would see, hear of or find stored. Recorder builds hooks that write down
 * opened addresses, documents and close questions and hand out a FakeTray. MainFormTest puts those
 * hooks into the static defaults just while a window is constructed, and from then on the window
 * calls back into the Recorder. Most cases store settings, make the window, trigger a handler and
 * pump events where the effect is posted or timed. The tables map stored values and answers to the
 * expected outcome, and a few tests need no window at all.
 */
#include <gtest/gtest.h>
#include <QApplication>
#include <QMouseEvent>

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <cstdlib>

#include "common/Records.h"
#include "conversion/ProfileStore.h"
#include "core/SettingsKeys.h"
#include "outside/log/PZLog.h"
#include "shell/conversion/SetConverterDialog.h"
#include "shell/detection/PageBrowser.h"
#include "shell/main/AboutDialog.h"
#include "shell/main/MainForm.h"
#include "shell/main/SmallDialogs.h"
#include "shell/main/Splash.h"
#include "shell/settings/SysSetting.h"
#include "shell/widgets/FileNameEditor.h"
#include "shell/widgets/MessageBox.h"
#include "tests/shell/ShellTestEnv.h"

using shelltest::AppFolder;
namespace fs = std::filesystem;

namespace {

// A tray that just remembers its state. The fields are public because tests read them and also
// change availability while the tray is in use.
class FakeTray : public TrayBackend {
 public:
  explicit FakeTray(bool available) : available_(available) {}
  bool Available() const override { return available_; }
  void Add(const QIcon&, const QString& tip) override {
    shown = true;
    this->tip = tip;
    ++adds;
  }
  // Leaves the tip, the menu and the count of adds as they were, so a test can still look at them
  // after the icon has gone.
  void Remove() override { shown = false; }
  void SetMenu(QMenu* m) override { menu = m; }
  bool available_;
  bool shown = false;
  int adds = 0;
  QString tip;
  QMenu* menu = nullptr;
};

// Hooks that record instead of reaching the desktop.
struct Recorder {
  // Filled in the order of the calls, so a test can compare the whole sequence at once.
  std::vector<std::string> urls, documents;
  bool opens = true;         // false: a desktop without a browser
  bool realOpeners = false;  // the desktop's opener itself, not the record
  int dialogAnswer = TFramedDialog::mrOk;
  int dialogs = 0;
  bool trayAvailable = true;
  // Not owned: the window holds the backend. The pointer is set when the window asks for its tray,
  // is replaced with each new window and must not be used once that window is gone.
  FakeTray* tray = nullptr;
  std::string guideFolder;  // empty: the shipped guides', beside the program

  // Starts from a copy of the current defaults, not from empty hooks. A notice or settings hook
  // that a test puts into the defaults before Make therefore survives into the window.
  TMainFormHooks Hooks() {
    TMainFormHooks h = TMainForm::DefaultHooks();
    if (!guideFolder.empty()) h.guideFolder = guideFolder;
    // Leaves openUrl, openDocument and closeActionDialog as the defaults have them, while the tray
    // is still faked.
    if (realOpeners) return WithTray(h);
    // The lambdas hold a pointer to this Recorder and read its fields at the time of the call. A
    // test may thus change the answers after the window is made, but the Recorder has to outlive
    // the window.
    h.openUrl = [this](const std::string& u, const platform::OpenFailed& failed) {
      urls.push_back(u);
      // The failure is reported before the call returns, so these tests need no pumping to see the
      // notice. The real opener reports it later, once its process has ended.
      if (!opens) failed("no program");
    };
    h.openDocument = [this](const std::string& d, const platform::OpenFailed& failed) {
      documents.push_back(d);
      if (!opens) failed("no program");
    };
    h.closeActionDialog = [this] {
      ++dialogs;
      return dialogAnswer;
    };
    return WithTray(h);
  }
  TMainFormHooks WithTray(TMainFormHooks h) {
    h.trayBackend = [this] {
      auto t = std::make_unique<FakeTray>(trayAvailable);
      // The raw pointer is taken before ownership leaves with the return value.
      tray = t.get();
      return t;
    };
    return h;
  }
};

class MainFormTest : public ::testing::Test {
 protected:
  // The window takes its hooks from the static defaults during construction. They are swapped in
  // for just that moment and put back, so a later window starts from the untouched defaults while
  // this one keeps calling the Recorder.
  std::unique_ptr<TMainForm> Make(TaskManagerDetection detection = {}) {
    const TMainFormHooks saved = TMainForm::DefaultHooks();
    TMainForm::DefaultHooks() = rec_.Hooks();
    auto form = std::make_unique<TMainForm>(nullptr, std::move(detection));
    TMainForm::DefaultHooks() = saved;
    return form;
  }
  // A window whose notices land in `notices`, with the English guide in place
  // in a program folder of its own.
  std::unique_ptr<TMainForm> MakeWithNotices(std::vector<QString>& notices) {
    // Must be set before Make, because Recorder::Hooks reads it while the window is being built.
    // The closing slash matters too: Guide appends the file name directly.
    rec_.guideFolder = (env_.Root() / "program").string() + "/";
    const TMainFormHooks saved = TMainForm::DefaultHooks();
    // Holds a reference to the caller's vector, so the caller declares the vector before the
    // window and the window is destroyed first.
    TMainForm::DefaultHooks().notice = [&notices](QWidget*, const QString&, const QString& text) {
      notices.push_back(text);
    };
    // Make copies the defaults with the notice hook already in them and restores that same state.
    // The line after it then takes the notice hook out again.
    auto form = Make();
    TMainForm::DefaultHooks() = saved;
    // Can follow the construction, as the language is looked up when the help item is clicked.
    PZSetConfigStr(settings::Language, u"English");
    fs::create_directories(rec_.guideFolder);
    shelltest::WriteFile(Guide(), "<html></html>");
    return form;
  }
  std::string Guide() const { return rec_.guideFolder + "User Guide.html"; }
  // Declared before the Recorder and outside the tests, so the folder outlives the window a test
  // holds as a local.
  AppFolder env_;
  Recorder rec_;
};

}  // namespace

// Pins which pixels at the window's border resize it. The corner reaches further inwards than the
// plain edges do: x 758 is the right edge and 757 is nothing, yet at the bottom right 755, 692
// still counts as the corner. One pixel further left, 754, 692 is nothing again.
TEST(MainFormRules, HitTestTable) {
  // 760 and 697 are the first column and row outside the frame, so 759, 696 is its last pixel.
  // QRect::right() would give 759 here.
  const QRect frame(100, 50, 660, 647);  // right 760, bottom 697
  struct Case {
    QPoint p;
    int want;
  } cases[] = {
      {{759, 696}, TMainForm::HTBOTTOMRIGHT}, {{755, 692}, TMainForm::HTBOTTOMRIGHT}, {{757, 300}, TMainForm::HTNONE},
      {{758, 300}, TMainForm::HTRIGHT},       {{400, 695}, TMainForm::HTBOTTOM},      {{754, 695}, TMainForm::HTBOTTOM},
      {{754, 692}, TMainForm::HTNONE},        {{400, 300}, TMainForm::HTNONE},
  };
  for (const Case& c : cases) EXPECT_EQ(TMainForm::HitTest(frame, c.p), c.want) << c.p.x() << "," << c.p.y();
}

TEST(MainFormRules, PageButtonWidthAndCentring) {
  // The expected values follow 6 pixels a character plus 4, with a floor of 100. Ten characters
  // would give 64 and are raised to 100, sixteen give exactly 100, seventeen give 106 and twenty
  // give 124.
  EXPECT_EQ(TMainForm::PageButtonWidth(10), 100);
  EXPECT_EQ(TMainForm::PageButtonWidth(16), 100);
  EXPECT_EQ(TMainForm::PageButtonWidth(17), 106);
  EXPECT_EQ(TMainForm::PageButtonWidth(20), 124);
  // The two halves are chosen to tell the rounding apart: cutting off would give 279 here, and
  // rounding halves up would give 279 on the next line.
  EXPECT_EQ(TMainForm::CentredLeft(660, 101), 280);  // 279.5 to even
  EXPECT_EQ(TMainForm::CentredLeft(660, 103), 278);  // 278.5 to even
  EXPECT_EQ(TMainForm::CentredLeft(660, 160), 250);
}

TEST_F(MainFormTest, ToolBarRowAndSkinLookup) {
  auto form = Make();
  // Each button 6 pixels after the one before, starting after "Add URL".
  const QWidget* row[] = {form->btnAddUrl,       form->btnAddIE,       form->Image1, form->btnDownloadstart,
                          form->btnDownloadStop, form->btnDownloadDel, form->Image2, form->btnbrowse,
                          form->btnPlay,         form->btnconvert};
  // QRect::right() is the last pixel inside the button, so one more is the first free pixel and
  // the gap of 6 counts from there.
  for (std::size_t i = 1; i < std::size(row); ++i) EXPECT_EQ(row[i]->x(), row[i - 1]->geometry().right() + 1 + 6) << i;
  EXPECT_EQ(form->btnStartConverter->x(), form->Image3->geometry().right() + 1 + 8);
  // Right plus 2 leaves a gap of a single pixel between the two buttons.
  EXPECT_EQ(form->btnPauseConverter->x(), form->btnStartConverter->geometry().right() + 2);
  // The page switches are laid out from the right: the converter's ends 9 pixels before the
  // window's edge, and the download list's touches it without a gap.
  EXPECT_EQ(form->btnConverterTree->geometry().right() + 1, form->width() - 9);
  EXPECT_EQ(form->btnDownLoadTree->geometry().right() + 1, form->btnConverterTree->x());
  EXPECT_EQ(form->btnHelp->x(), form->lblSettings->geometry().right() + 1 + 10);
  // "tag_on.BMP" is shipped as "tag_on.BMP"; "Play_down.bmp" only in another case.
  EXPECT_FALSE(form->btnPlay->Skin().down.isNull());
  // The lookup has to return the name as it is spelled on disk, since a file system that tells
  // cases apart would not open the spelling asked for.
  EXPECT_EQ(FindFileNoCase(QString::fromStdString(env_.Folder() + "Skin/Buttons/FLASH_NOR.BMP")),
            QString::fromStdString(env_.Folder() + "Skin/Buttons/Flash_nor.bmp"));
  EXPECT_EQ(form->btnStopConverter->text(), "Stop");
  EXPECT_EQ(form->btnDownloadstart->text(), "Start");
  // The import from the browser caches is built.
  EXPECT_TRUE(form->btnAddIE->isEnabled());
}

TEST_F(MainFormTest, AMissingSkinPictureLeavesTheWindowWhole) {
  // A private skin folder without one picture.
  const fs::path skin = env_.Root() / "skin";
  // The pictures are removed from a copy, as the skin in the binary folder serves the other tests
  // as well.
  fs::copy(shelltest::BinDir() / "Skin", skin, fs::copy_options::recursive);
  fs::remove(skin / "Buttons" / "Start_nor.BMP");
  fs::remove(skin / "UniversalTop.bmp");
  // fs::remove takes away a link itself and not its target, so the shared skin stays whole while
  // the app folder is pointed at the copy.
  fs::remove(env_.App() / "Skin");
  fs::create_symlink(skin, env_.App() / "Skin");
  // Stored before the window is made, so the last check shows that the timer's handler ran through
  // and applied the setting despite the missing pictures.
  PZSetConfigInt(settings::AutoSniffer, 0);
  auto form = Make();
  // One of the removed pictures really is missing in the window; without this the rest of the test
  // would prove nothing.
  EXPECT_TRUE(form->btnDownloadstart->Skin().normal.isNull());
  form->show();
  EXPECT_TRUE(shelltest::PumpUntil([&] { return !form->Timer1.isActive(); }, 3000)) << "the timer still fires";
  EXPECT_EQ(form->SnifferOn(), 0);
}

TEST_F(MainFormTest, AutoSnifferTable) {
  // What the task manager is told about report acceptance.
  std::vector<bool> accepts;
  TaskManagerDetection detection;
  detection.setSnifferAccept = [&](bool on) { accepts.push_back(on); };
  struct Case {
    std::optional<int> stored;
    // Nothing stored counts as on, and of the stored numbers tried here 1 alone does: 2 is off
    // just like 0.
    int on;
  } cases[] = {{std::nullopt, 1}, {1, 1}, {0, 0}, {2, 0}};
  for (const Case& c : cases) {
    // Each row gets an app folder of its own, made before the window so that it also outlives it.
    AppFolder env;
    accepts.clear();
    if (c.stored) PZSetConfigInt(settings::AutoSniffer, *c.stored);
    auto form = Make(detection);
    form->show();
    EXPECT_TRUE(accepts.empty()) << "nothing is accepted before the timer";
    EXPECT_EQ(form->btnSnifOn->isVisible(), c.on == 1) << "before the timer the switch shows what it will set";
    // The handler is called directly, so the test does not wait for the timer's interval.
    form->Timer1Timer();
    // Exactly one report is expected, also when detection ends up off: the task manager is told
    // either way.
    EXPECT_EQ(accepts, std::vector<bool>{c.on == 1});
    EXPECT_EQ(form->SnifferOn(), c.on);
    // The visible button shows the present state, so btnSnifOn is there while detection is on, and
    // clicking it turns detection off.
    EXPECT_EQ(form->btnSnifOn->isVisible(), c.on == 1);
    EXPECT_EQ(form->btnSnifOff->isVisible(), c.on == 0);
    // A click switches both the acceptance and the picture.
    (c.on ? form->btnSnifOn : form->btnSnifOff)->click();
    EXPECT_EQ(form->SnifferOn(), 1 - c.on);
    EXPECT_EQ(form->btnSnifOn->isVisible(), c.on == 0);
    // One entry comes from the timer and one from the click. The count must still be two after the
    // tray item below, which asks for the state already reached.
    EXPECT_EQ(accepts.size(), 2u);
    // The tray item for the state already set does not reach the task manager.
    if (c.on)
      form->menu_ClosesinfferClick();
    else
      form->menu_opensinfferClick();
    EXPECT_EQ(form->SnifferOn(), 1 - c.on);
    EXPECT_EQ(accepts.size(), 2u);
  }
}

// A close from the window manager (Alt+F4, the title bar's button) reaches
// the window the way the platform delivers it, and asks like the close button.
TEST_F(MainFormTest, WindowManagerCloseTakesTheClosePath) {
  // With ShowCloseAction at 0 the question is put. A cancel leaves the window as it was; on OK the
  // stored CloseAction decides, 1 for the tray and 0 for the exit.
  struct Case {
    int closeAction, answer;
    const char* want;
  } cases[] = {
      {0, TFramedDialog::mrCancel, "same"},
      {1, TFramedDialog::mrOk, "tray"},
      {0, TFramedDialog::mrOk, "closed"},
  };
  for (const Case& c : cases) {
    PZSetConfigInt(settings::ShowCloseAction, 0);
    PZSetConfigInt(settings::CloseAction, c.closeAction);
    rec_.dialogAnswer = c.answer;
    rec_.dialogs = 0;
    rec_.trayAvailable = true;
    auto form = Make();
    form->show();
    // A widget has a window handle only once its native window exists, so the window is shown
    // first.
    ASSERT_TRUE(form->windowHandle());
    QCloseEvent fromWindowManager;
    // Sent to the QWindow and not to the widget, because that is where a platform's close request
    // arrives. Calling a method of the window would skip the step from handle to widget.
    QCoreApplication::sendEvent(form->windowHandle(), &fromWindowManager);
    // Lets the event loop handle whatever the close has posted before the result is read.
    shelltest::Pump(20);
    std::string got = "same";
    // The outcome is read from side effects: the icon is shown for the tray, and a missing task
    // manager means the window has been taken down.
    if (rec_.tray->shown)
      got = "tray";
    else if (!form->TaskManager())
      got = "closed";
    EXPECT_EQ(got, c.want) << c.closeAction << c.answer;
    EXPECT_EQ(rec_.dialogs, 1) << "the close-action question is asked";
    if (got == "same") {
      EXPECT_TRUE(form->isVisible());
    }
  }
}

// A sniffer that cannot capture: detection is shown off, and the user is
// told once, with the command that grants the capability; asking for it
// again tells again, until the capability is there.
TEST_F(MainFormTest, DetectionThatCannotCaptureIsShownOffWithTheCommand) {
  // The path has a space in it, so the command in the notice is usable in a shell only if the path
  // is quoted, which the check below looks for.
  std::string blocked = "/opt/quarrow sniffer/Ravelock";
  std::vector<bool> accepts;
  TaskManagerDetection detection;
  detection.setSnifferAccept = [&](bool on) { accepts.push_back(on); };
  // Reads the local at each call. An empty answer means that capture is possible, so clearing the
  // string later acts as the permission being granted.
  detection.snifferCannotCapture = [&] { return blocked; };
  std::vector<QString> notices;
  const TMainFormHooks saved = TMainForm::DefaultHooks();
  // Set in the defaults before Make, from where Recorder copies it into the window's hooks.
  TMainForm::DefaultHooks().notice = [&](QWidget*, const QString&, const QString& text) { notices.push_back(text); };
  auto form = Make(detection);
  TMainForm::DefaultHooks() = saved;
  form->show();
  form->Timer1Timer();
  EXPECT_EQ(form->SnifferOn(), 0);
  EXPECT_TRUE(form->btnSnifOff->isVisible());
  // The setting would have turned detection on, but the task manager is told false, so no reports
  // are accepted from a sniffer that cannot see anything.
  EXPECT_EQ(accepts, std::vector<bool>{false});
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].contains("setcap cap_net_raw=ep '/opt/quarrow sniffer/Ravelock'")) << notices[0].toStdString();

  // The button for the off state is the one on show, and clicking it asks for detection. The
  // refusal keeps the state and gives a second notice.
  form->btnSnifOff->click();  // the user switches it on
  EXPECT_EQ(form->SnifferOn(), 0);
  EXPECT_EQ(notices.size(), 2u);

  // The next click asks again instead of relying on the earlier answer, so no restart is needed.
  blocked.clear();  // granted meanwhile
  form->btnSnifOff->click();
  EXPECT_EQ(form->SnifferOn(), 1);
  EXPECT_EQ(notices.size(), 2u);
  EXPECT_EQ(accepts.back(), true);
  form.reset();
}

TEST_F(MainFormTest, ClosePathTable) {
  // A showAction of 1 means that the stored action is taken without a question, and 0 means that
  // the user is asked. A closeAction of 1 goes to the tray and 0 exits. Without a tray the first
  // falls back to a plain minimise, so the window stays reachable.
  struct Case {
    int showAction, closeAction, answer;
    bool tray;
    const char* want;
  } cases[] = {
      {1, 1, 0, true, "tray"},
      {1, 0, 0, true, "closed"},
      {0, 1, TFramedDialog::mrOk, true, "tray"},
      {0, 1, TFramedDialog::mrCancel, true, "same"},
      {1, 1, 0, false, "minimised"},
  };
  for (const Case& c : cases) {
    PZSetConfigInt(settings::ShowCloseAction, c.showAction);
    PZSetConfigInt(settings::CloseAction, c.closeAction);
    rec_.dialogAnswer = c.answer;
    rec_.dialogs = 0;
    rec_.trayAvailable = c.tray;
    auto form = Make();
    form->show();
    form->Act_formCloseExecute();
    shelltest::Pump(20);
    std::string got = "same";
    // The order matters. The tray is looked at first, and a minimised window is recognised before
    // the missing task manager, which marks the exit.
    if (rec_.tray->shown)
      got = "tray";
    else if (form->isMinimized() || form->windowState() & Qt::WindowMinimized)
      got = "minimised";
    else if (!form->TaskManager())
      got = "closed";
    EXPECT_EQ(got, c.want) << c.showAction << c.closeAction << c.answer << c.tray;
    // The answer column counts just where the question is asked, so the rows with showAction 1
    // leave it at 0.
    EXPECT_EQ(rec_.dialogs, c.showAction == 0 ? 1 : 0);
    if (got == "tray") {
      EXPECT_FALSE(form->isVisible());
      EXPECT_EQ(rec_.tray->tip, "Quarrow");
      form->menu_restortClick();
      EXPECT_FALSE(form->isVisible()) << "the restore item is handled later, as posted";
      // Runs the posted restore, after which the window is back and the icon gone.
      shelltest::Pump(20);
      EXPECT_TRUE(form->isVisible());
      EXPECT_FALSE(rec_.tray->shown);
    }
  }
}

TEST_F(MainFormTest, TrayExitStopsInOrder) {
  auto form = Make();
  form->show();
  ASSERT_NE(form->TaskManager(), nullptr);
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {});
  form->menu_exitClick();
  // Nothing is pumped in between, so the exit item must have done the teardown by the time it
  // returns.
  EXPECT_EQ(form->TaskManager(), nullptr) << "engines and the task list are taken down";
  EXPECT_FALSE(form->isVisible());
  form->Teardown();  // twice is harmless
}

// A launcher that only says whether it is still alive.
class FlagLauncher : public IConverterLauncher {
 public:
  // Counts living launchers through the caller's counter. One means that the list holds a single
  // launcher, and zero that it has been freed.
  explicit FlagLauncher(int* alive) : alive_(alive) { ++*alive_; }
  ~FlagLauncher() override { --*alive_; }
  void Convert(const std::vector<TConvertElement>&) override {}
  void Pause() override {}
  void Resume() override {}
  void Stop() override {}

 private:
  int* alive_;
};

TEST_F(MainFormTest, ConverterPageDeleteKeyAndEveryWayOutFreeTheLauncher) {
  for (bool trayExit : {true, false}) {
    SCOPED_TRACE(trayExit ? "tray exit" : "close");
    auto form = Make();
    int alive = 0;
    // Set before rows are added, because the list has its launcher once they are in, as the count
    // of 1 below shows.
    form->ConverterList().SetLauncherFactory([&](auto) { return std::make_unique<FlagLauncher>(&alive); });
    // An empty function switches the check off; otherwise rows without files could not be added
    // for this test.
    form->ConverterList().Hooks().checkBeforeSend = nullptr;  // the rows have no files
    form->ConverterList().AddConverterItems({TConverterRow{}, TConverterRow{}, TConverterRow{}});
    EXPECT_EQ(alive, 1);
    form->show();
    // The page is opened first, since the Delete key is meant for the list of the page on show.
    form->act_OpenConverterPageExecute();
    // The Delete key on the converter page deletes the chosen row there.
    form->ConverterList().Selection()->select(form->ConverterList().Model()->index(2, 0),
                                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // Sent straight to the converter's list, so it does not depend on which widget has the
    // keyboard focus.
    QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    QCoreApplication::sendEvent(form->VDConverter, &del);
    EXPECT_EQ(form->ConverterList().Model()->rowCount(), 2);
    EXPECT_EQ(alive, 1);
    // Called by hand so that the button's state can be read at once, without waiting for the
    // window to refresh it.
    form->UpdateConverterButtons();
    EXPECT_FALSE(form->btnDeleteConverter->isEnabled()) << "nothing chosen after the delete";
    if (trayExit) {
      form->menu_exitClick();
    } else {
      // No question and the exit as stored action, so that close() takes the window down without a
      // dialog.
      PZSetConfigInt(settings::ShowCloseAction, 1);
      PZSetConfigInt(settings::CloseAction, 0);
      form->close();
    }
    // The window object still exists at this point, so it is the way out that has freed the
    // launcher and not the window's destructor.
    EXPECT_EQ(alive, 0);
  }
}

TEST_F(MainFormTest, LocalFilesBecomeConverterItems) {
  auto form = Make();
  // The space in the name checks that the path survives as one piece, from the quoted shell
  // command to the converter row.
  const std::string flv = (env_.Downloads() / "local clip.flv").string();
  // Makes a real clip of one second, as a thumbnail can be taken only from a file with a picture
  // in it. The machine needs ffmpeg with the lavfi input; -nostdin keeps it from waiting for the
  // terminal.
  const std::string cmd =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -c:v flv1 '" + flv + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The second entry names a file that does not exist. The size of the first is made up, which
  // shows below that the row takes the size handed in and does not measure the file.
  const auto items = form->ConvertLocalFiles({{flv, 4321}, {(env_.Downloads() / "gone.flv").string(), 1}});
  ASSERT_EQ(items.size(), 1u) << "a file that no longer exists is skipped";
  const TConverterRow& r = items[0];
  EXPECT_EQ(taskrec::FileNameOf(r.Download.Task), flv);
  EXPECT_EQ(r.Download.State, dscFinished);
  EXPECT_EQ(r.Download.Task.TotalSize, 4321);
  EXPECT_EQ(std::string(r.Download.Task.report.szUrl), "Local file");
  // The row gets an ID in the usual GUID form: 32 digits, 4 hyphens and 2 braces make the 38
  // characters. The thumbnail is stored under that same ID.
  const std::string id = taskrec::TrimmedId(r.Download.Task);
  EXPECT_EQ(id.size(), 38u);
  EXPECT_EQ(id.front(), '{');
  EXPECT_TRUE(r.Download.HasThumbnail);
  EXPECT_TRUE(fs::exists(fs::path(form->ThumbnailFolder()) / (id + ".jpg")));
  EXPECT_TRUE(r.Download.DisplayName.empty());
  EXPECT_EQ(r.Include, 1);
  EXPECT_EQ(r.State, cisWaiting);
}

TEST_F(MainFormTest, LinksAndHelp) {
  auto form = Make();
  EXPECT_TRUE(form->btnSettings->isEnabled());
  form->Support_MenuClick();
  form->producepage_menuClick();
  // The company name leads to the same address as the product page item, hence the repeated entry
  // in the expected list.
  form->imgCompanyNameClick();
  // The shipped product data holds both links, scrambled.
  EXPECT_EQ(rec_.urls, (std::vector<std::string>{"https://www.quarrow.example/support/", "https://www.quarrow.example/",
                                                 "https://www.quarrow.example/"}));
  // The guides ship beside the program, not in the app folder set aside.
  const std::string program = platform::ProgramFolder();
  // If both folders were the same, the paths below could not show which of them the guide is taken
  // from.
  ASSERT_NE(program, env_.Folder());
  // The language is compared with its exact spelling: "German" opens the PDF guide, while "german"
  // gets the HTML one.
  PZSetConfigStr(settings::Language, u"German");
  form->HelpContent_MenuClick();
  PZSetConfigStr(settings::Language, u"german");
  form->HelpContent_MenuClick();
  EXPECT_EQ(rec_.documents, (std::vector<std::string>{program + "User Guide.pdf", program + "User Guide.html"}));
}

// Without a program to open them, the guide and the links say so, name the
// file or address, and leave a line in the log.
TEST_F(MainFormTest, HelpWithoutABrowserSaysWhereTheGuideIs) {
  // The openers still record the call but report a failure each time.
  rec_.opens = false;
  const std::string log = env_.Folder() + "help.log";
  PZLogInit(log);
  std::vector<QString> notices;
  auto form = MakeWithNotices(notices);
  // Valid only from here on, since MakeWithNotices chooses the folder.
  const std::string guide = Guide();
  form->HelpContent_MenuClick();
  form->Support_MenuClick();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_TRUE(notices[0].contains(QString::fromStdString(guide))) << notices[0].toStdString();
  EXPECT_TRUE(notices[1].contains("https://www.quarrow.example/support/")) << notices[1].toStdString();
  // The log is closed before it is read back.
  PZLogUninit();
  const std::string lines = testsupport::ReadFile(log);
  EXPECT_NE(lines.find("No program could open the user guide " + guide), std::string::npos) << lines;
  EXPECT_NE(lines.find("https://www.quarrow.example/support/"), std::string::npos) << lines;
}

// An address typed into Add URL whose download is in the list already is
// said so, naming the row by the file it shows; any other goes on to the
// page browser (here one that is not there, so nothing is loaded).
TEST_F(MainFormTest, AddUrlOfAListedAddressSaysSo) {
  // With a module that cannot be found, an address that is not listed goes as far as the page
  // browser and no further.
  SetWebPageModuleForTesting((env_.Root() / "no-such-module.so").string());
  std::vector<QString> notices;
  auto form = MakeWithNotices(notices);
  // Tasks as the sniffer reports them: the address in three parts.
  int n = 0;
  for (const char* host : {"127.0.0.1:8080", "127.0.0.1"}) {
    const std::string path = n == 0 ? "/v/clip.flv" : "/a.flv";
    auto rec = MakeZeroed<TTaskRecord>();
    SetField(rec.ID, "{6A1F3C20-4B7D-4E21-9C3A-7F0D2B5E8A3" + std::to_string(n++) + "}");
    // The counter has already moved on in the line above, so the names run one ahead of the IDs:
    // the ID ending in 0 belongs to file1.flv and the one ending in 1 to file2.flv.
    taskrec::SetFileName(rec, (env_.Downloads() / ("file" + std::to_string(n) + ".flv")).string());
    SetField(rec.report.szProcoHead, "http://");
    SetField(rec.report.szHost, host);
    SetField(rec.report.szUrl, path);
    // The task goes into the task manager's list and into the visible one. The notice needs both
    // the address and the row that shows it.
    form->TaskManager()->TaskList()->Add(rec);
    form->DownloadList().TaskManagerTaskLoaded(fs::path(path).filename().string(), rec);
  }
  // Addresses are compared by meaning and not by letter: blanks around them, a "./" in the path
  // and an explicit port 80 make no difference. Another port, an added query or another path makes
  // a different address.
  const struct {
    const char* typed;
    const char* listedAs;  // nullptr: not listed
  } cases[] = {
      {"http://127.0.0.1:8080/v/clip.flv", "file1.flv"},
      {"  http://127.0.0.1:8080/v/clip.flv ", "file1.flv"},
      {"http://127.0.0.1:8080/v/./clip.flv", "file1.flv"},
      {"http://127.0.0.1:80/a.flv", "file2.flv"},
      {"http://127.0.0.1:8080/v/clip.flv?part=2", nullptr},
      {"http://127.0.0.1:8081/v/clip.flv", nullptr},
      {"http://127.0.0.1/page.html", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    notices.clear();
    form->AddUrl(c.typed);
    if (c.listedAs) {
      ASSERT_EQ(notices.size(), 1u);
      // The notice repeats the address as typed, with just the outer blanks removed. For
      // "/v/./clip.flv" the dot therefore stays, although it was ignored in the comparison.
      EXPECT_EQ(notices[0], QString("The download list holds this address already, as \"%1\":\n%2")
                                .arg(c.listedAs, QString(c.typed).trimmed()));
    } else {
      // Other notices may well appear, as there is no page browser to load. What must be absent is
      // the claim that the address is listed.
      for (const QString& text : notices) EXPECT_FALSE(text.contains("already")) << text.toStdString();
    }
  }
}

// The desktop's opener is there but opens nothing (xdg-open without a
// browser exits 3): once it has ended, each opening says what could not be
// opened and where it is, and leaves a line in the log.
TEST_F(MainFormTest, AnOpenerThatFailsIsSaid) {
  // Takes the place of xdg-open, ends with code 3 and keeps what it was asked to open.
  testsupport::FakeDesktopOpener opener(3);
  // Read while the window is made, so it is set before MakeWithNotices. The window then keeps the
  // default openers, which start a process.
  rec_.realOpeners = true;
  const std::string log = env_.Folder() + "opener.log";
  PZLogInit(log);
  std::vector<QString> notices;
  auto form = MakeWithNotices(notices);
  const std::string guide = Guide();
  const std::string folder = env_.Downloads().string() + "/";
  const std::string clip = folder + "clip.flv";
  shelltest::WriteFile(clip, "FLV");
  auto rec = MakeZeroed<TTaskRecord>();
  SetField(rec.ID, "{6A1F3C20-4B7D-4E21-9C3A-7F0D2B5E8A1C}");
  taskrec::SetFileName(rec, clip);
  rec.bFinished = true;
  TDownloadList& list = form->DownloadList();
  list.TaskManagerTaskLoaded("clip.flv", rec);
  // The dialogs reached from the window, each with a folder or page of its own.
  const std::string settingsFolder = (env_.Root() / "settings").string() + "/";
  const std::string convertFolder = (env_.Root() / "converted").string() + "/";
  TFrmSysSetting settings;
  // The format file has to be in the app folder before the profiles are made from that folder on
  // the next line.
  fs::copy_file(shelltest::BinDir() / "Format.dat", env_.App() / "Format.dat");
  TXMLProductionFormat profiles(env_.Folder());
  TConverterArray items;
  TFrmSetConverter conversion(profiles, items, form.get());
  TfrmAbout about(form.get());
  // Taken from the dialog itself, so the expected address follows whatever the product data holds.
  const std::string home = about.HomeLink()->toolTip().toStdString();
  struct Case {
    const char* what;
    std::function<void()> open;
    // What the opener must have been given, what the notice must name and how the log line begins.
    // They can differ: a folder is handed over without its closing slash but shown with it.
    std::string handedOver, shown, logged;
  } cases[] = {
      {"help", [&] { form->HelpContent_MenuClick(); }, guide, guide, "No program could open the user guide " + guide},
      {"link", [&] { form->Support_MenuClick(); }, "https://www.quarrow.example/support/",
       "https://www.quarrow.example/support/", "No program could open https://www.quarrow.example/support/"},
      {"folder", [&] { list.OpenFolder(); }, env_.Downloads().string(), folder,
       "No program could open the folder " + folder},
      {"settings folder",
       [&] {
         // The folder is typed into the field and not stored first, so the button has to use what
         // the field shows at that moment.
         settings.beOutdir->setText(QString::fromStdString(settingsFolder));
         settings.btnOpenLoadfolderClick();
       },
       settingsFolder, settingsFolder, "No program could open the folder " + settingsFolder},
      {"conversion folder",
       [&] {
         conversion.beOutdir->setText(QString::fromStdString(convertFolder));
         conversion.btnBrowse->click();
       },
       convertFolder, convertFolder, "No program could open the folder " + convertFolder},
      {"about link", [&] { about.lblHPurlClick(); }, home, home, "No program could open " + home},
      {"file",
       [&] {
         // The same call as in the "folder" case, but with a row chosen it opens that file's
         // folder and names the file. This case stays last: the selection would change the earlier
         // one, and the check after the loop reads its notice.
         list.Selection()->select(list.Model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
         list.OpenFolder();
       },
       env_.Downloads().string(), env_.Downloads().string(), "No program could open the folder of " + clip},
  };
  // A dialog says it in a box of its own: its text joins the window's notices.
  auto takeBox = [&] {
    // Takes one visible box at a time. It returns right after the delete, because the list being
    // walked still holds the pointer to the deleted box.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
        notices.push_back(box->text());
        delete box;
        return;
      }
  };
  for (const Case& c : cases) {
    notices.clear();
    c.open();
    // The failure is known only when the opener's process has ended, so events are pumped for up
    // to 20 seconds until a notice or a box turns up.
    ASSERT_TRUE(shelltest::PumpUntil(
        [&] {
          takeBox();
          return !notices.empty();
        },
        20000))
        << c.what;
    // Each failure must be said exactly once, in the window or in a box but not in both.
    EXPECT_EQ(notices.size(), 1u) << c.what;
    EXPECT_TRUE(notices[0].startsWith("No program could")) << notices[0].toStdString();
    EXPECT_TRUE(notices[0].contains(QString::fromStdString(c.shown))) << notices[0].toStdString();
    EXPECT_NE(opener.opened().find(c.handedOver), std::string::npos) << c.what << ": " << opener.opened();
  }
  // These are still the notices of the last case, the one with a chosen file.
  EXPECT_TRUE(notices[0].contains("clip.flv")) << notices[0].toStdString();
  PZLogUninit();
  const std::string lines = testsupport::ReadFile(log);
  for (const Case& c : cases)
    EXPECT_NE(lines.find(c.logged + " (xdg-open ended with exit code 3)"), std::string::npos) << c.what << "\n"
                                                                                              << lines;
}

// The settings reload the skin; the active page's switch keeps its look.
TEST_F(MainFormTest, TheActiveTabStaysReadableAfterTheSettings) {
  const TMainFormHooks saved = TMainForm::DefaultHooks();
  // Replaces the settings dialog by one that returns at once with nothing changed, so the click
  // goes straight on to what follows the dialog.
  TMainForm::DefaultHooks().settingsDialog = [](QWidget*) { return SysSettingChanges{}; };
  auto form = Make();
  TMainForm::DefaultHooks() = saved;
  form->show();
  for (SkinButton* tab : {form->btnDownLoadTree, form->btnConverterTree}) {
    // Makes this page the active one, so its switch is drawn in the active look when the first
    // picture is taken.
    tab->click();
    const QImage before = tab->grab().toImage();
    form->btnSettingsClick();
    // Compares the drawn pixels, which also catches a changed text colour or background that the
    // button's state would not reveal.
    EXPECT_EQ(tab->grab().toImage(), before);
  }
}

// A message box is wide enough for its whole title ("Title — Program").
TEST(MessageBoxes, TheTitleIsNeverCut) {
  // The application object must exist before the first widget is made.
  shelltest::App();
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Quarrow"));
  QMessageBox box(QMessageBox::Information, QStringLiteral("Information"), QStringLiteral("Done."), QMessageBox::Ok);
  WidenForTitle(box);
  box.show();
  // The title is measured in bold and 96 pixels are added, so the box has to be wider than its
  // short text "Done." would make it.
  QFont bold = box.font();
  bold.setBold(true);
  EXPECT_GE(box.width(), QFontMetrics(bold).horizontalAdvance(QStringLiteral("Information \u2014 Quarrow")) + 96);
  // The display name belongs to the whole process, so it is cleared for the tests that follow.
  QGuiApplication::setApplicationDisplayName(QString());
}

// The guide and the README say what the program does, and what it cannot see.
TEST(UserGuide, SaysWhatTheProgramDoes) {
  // QW_SOURCE_DIR has to be set for this test, as getenv gives null for an unset variable and a
  // string cannot be made from that.
  const std::string root = std::getenv("QW_SOURCE_DIR");
  const std::string guide = testsupport::ReadFile(root + "/data/User Guide.html");
  const std::string readme = testsupport::ReadFile(root + "/README.md");
  const struct {
    // A reference and not a copy: the failure message compares its address with the guide's to say
    // which document is meant.
    const std::string& text;
    const char* phrase;
    // Where this is false, the phrase must not appear in the text at all.
    bool present;
  } rows[] = {
      {guide, "0 closes it at once", false},  // a stored 0 counts as 30 seconds
      {guide, "0 means the usual 30 seconds", true},
      {guide, "starts its file anew", false},
      {guide, "so its videos pass by the detection", false},
      {guide, "<code>Profiles/UserFormat.Xml</code> beside the", true},
      {guide, "it starts empty after a restart", true},
      {guide, "created only after asking", true},
      {guide, "Requests over <b>HTTPS</b>", true},
      {guide, "Requests over <b>IPv6</b> are not decoded", true},
      {guide, "this computer's own name resolves to", true},
      {guide, "20 ms after every 8192-byte block", true},
      {readme, "Requests over HTTPS are encrypted and never seen", true},
      {readme, "Requests over IPv6 are not decoded", true},
      {readme, "the machine's own name resolves to is skipped", true},
  };
  for (const auto& r : rows)
    EXPECT_EQ(r.text.find(r.phrase) != std::string::npos, r.present)
        << (&r.text == &guide ? "guide: " : "README: ") << r.phrase;
}

// The caption beside the settings button is clicked as often as the icon,
// and a click on it must not start moving the window.
TEST_F(MainFormTest, SettingsCaptionOpensTheSettings) {
  int opened = 0;
  const TMainFormHooks saved = TMainForm::DefaultHooks();
  TMainForm::DefaultHooks().settingsDialog = [&](QWidget*) {
    ++opened;
    return SysSettingChanges{};
  };
  auto form = Make();
  TMainForm::DefaultHooks() = saved;
  form->show();
  // Sends a press and a release straight to the widget, without moving the real pointer. The press
  // names the left button as held and the release names none, which is how Qt reports the buttons
  // after each event.
  auto click = [](QWidget* w) {
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
  };
  const QPoint where = form->pos();
  click(form->lblSettings);
  EXPECT_EQ(opened, 1);
  // Had the press on the caption been taken as the start of a drag, the window could have moved.
  EXPECT_EQ(form->pos(), where);
  click(form->btnSettings);
  EXPECT_EQ(opened, 2);
}

TEST_F(MainFormTest, PlaceWindowFillsTheWorkAreaOrCentres) {
  auto form = Make();
  form->show();
  QScreen* s = form->screen();
  ASSERT_NE(s, nullptr);
  // A window as large as the screen is fitted to the work area instead, so it does not lie beneath
  // panels.
  form->PlaceWindow(s->geometry().width(), s->geometry().height());
  EXPECT_EQ(form->geometry(), s->availableGeometry());
  form->PlaceWindow(700, 500);
  const QRect a = s->availableGeometry();
  // Centred in the work area and not on the whole screen. With an area of 1920 by 1080 at 0, 0 the
  // window would stand at 610, 290.
  EXPECT_EQ(form->geometry(), QRect(a.x() + (a.width() - 700) / 2, a.y() + (a.height() - 500) / 2, 700, 500));
}

// ---- Tray icon

TEST(TrayIcon, MinimiseRestoreAndClicks) {
  shelltest::App();
  QWidget owner;
  owner.show();
  auto backend = std::make_unique<FakeTray>(true);
  // Kept for the checks, as ownership passes to the tray object on the next line.
  FakeTray* tray = backend.get();
  TAppTray t(&owner, std::move(backend));
  QMenu menu;
  t.SetPopupMenu(&menu);
  // Longer than the tip may be: of these 70 characters 63 are expected to reach the tray.
  t.SetHint(QString(70, u'h'));

  t.MinimizeToTray();
  EXPECT_TRUE(owner.isVisible()) << "inactive: a plain minimise";
  EXPECT_FALSE(tray->shown);
  owner.showNormal();

  t.SetActive(true);
  t.MinimizeToTray();
  EXPECT_FALSE(owner.isVisible());
  EXPECT_TRUE(tray->shown);
  EXPECT_EQ(tray->tip, QString(63, u'h'));

  int clicks = 0, doubles = 0, menus = 0;
  t.OnIconClick = [&] { ++clicks; };
  t.OnIconDblClick = [&] { ++doubles; };
  t.showMenu = [&](QMenu*, const QPoint&) { ++menus; };
  // The callbacks are fed in by hand as pairs of press and release. A click counts once the
  // release has come, and a release without its press, as tried with the right button, does
  // nothing.
  t.HandleCallback(TAppTray::WM_LBUTTONDOWN);
  t.HandleCallback(TAppTray::WM_LBUTTONUP);
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(tray->shown) << "a single click does not restore by default";
  t.HandleCallback(TAppTray::WM_RBUTTONUP);
  EXPECT_EQ(menus, 0) << "a lone release shows no menu";
  t.HandleCallback(TAppTray::WM_RBUTTONDOWN);
  t.HandleCallback(TAppTray::WM_RBUTTONUP);
  EXPECT_EQ(menus, 1);
  // The double click is reported to its handler and restores the window as well, in the default
  // mode.
  t.HandleCallback(TAppTray::WM_LBUTTONDBLCLK);
  EXPECT_EQ(doubles, 1);
  EXPECT_TRUE(owner.isVisible());
  EXPECT_FALSE(tray->shown);

  // From here a single left click is enough to restore the window, where the same pair of
  // callbacks left it in the tray above.
  t.SetRMode(TAppTray::LCLick);
  t.MinimizeToTray();
  t.HandleCallback(TAppTray::WM_LBUTTONDOWN);
  t.HandleCallback(TAppTray::WM_LBUTTONUP);
  EXPECT_FALSE(tray->shown);

  // Setter rules.
  t.SetSetDfIconed(false);
  EXPECT_TRUE(t.SetDfIconed()) << "refused while there is no own icon";
  QPixmap pm(16, 16);
  pm.fill(Qt::red);
  t.SetIcon(QIcon(pm));
  // Setting an own icon has switched the default icon off by itself; the setter was not called a
  // second time.
  EXPECT_FALSE(t.SetDfIconed());

  // No tray on this desktop: the window is minimised, never hidden.
  tray->available_ = false;
  t.MinimizeToTray();
  EXPECT_TRUE(owner.isVisible());
  EXPECT_FALSE(tray->shown);
  // Each of these characters takes two UTF-16 units, so 70 of them are 140 units. The limit of 63
  // counts characters, which leaves 126 units and splits no pair.
  EXPECT_EQ(TAppTray::TipOf(QString::fromUtf8("\xf0\x9f\x98\x80").repeated(70)).size(), 126) << "pairs stay whole";
}

// ---- Dialogs

TEST_F(MainFormTest, DeleteConfirmationStoresAndFlushes) {
  PZSetConfigInt(settings::DoDeleFiles, 1);
  TfrmDeleteConfirm d;
  EXPECT_TRUE(d.rbDeleteAllFile->isChecked());
  EXPECT_FALSE(d.chbComfirm->isChecked());
  // The box means "do not ask again", so ticking it stores AskDelete as 0.
  d.chbComfirm->setChecked(true);
  d.btnOkClick();
  EXPECT_EQ(d.ModalResult(), TFramedDialog::mrOk);
  // The fallback of -1 tells a stored 0 from a setting that is missing.
  EXPECT_EQ(ReadSettingInt(settings::AskDelete, -1), 0);
  EXPECT_EQ(ReadSettingInt(settings::DoDeleFiles, -1), 1);
  // Read from the file itself, since the settings functions could also answer from memory.
  std::ifstream config(env_.App() / "Config.xml");
  const std::string text(std::istreambuf_iterator<char>(config), {});
  EXPECT_NE(text.find("AskDelete"), std::string::npos) << "written to the file at once";
}

TEST_F(MainFormTest, CloseActionStartsWithMinimiseWhateverWasStored) {
  PZSetConfigInt(settings::CloseAction, 0);
  TFrmCloseAction d;
  // The stored 0 stands for the exit, yet the dialog offers minimising first.
  EXPECT_TRUE(d.rdiobtnMin->isChecked());
  d.rdiobtnExit->setChecked(true);
  d.btnOKClick();
  EXPECT_EQ(ReadSettingInt(settings::CloseAction, -1), 0);
  // The dialog was confirmed with its other controls untouched, so 0 is stored and the question
  // comes up again at the next close.
  EXPECT_EQ(ReadSettingInt(settings::ShowCloseAction, -1), 0);
}

TEST_F(MainFormTest, PropertiesShowTheRow) {
  TDownloadNodeData row;
  row.State = dscStarted;
  row.Percent = 50;
  // 1536 bytes divided by 1024 give the 1.5KB expected below.
  row.Task.TotalSize = 1536;
  taskrec::SetFileName(row.Task, "/home/user/Downloads/abcdefghij0123456789.flv");  // 40 characters
  // The blanks here and at the end of the path must be gone from the address shown, where the
  // three parts are joined.
  SetField(row.Task.report.szProcoHead, " http:// ");
  SetField(row.Task.report.szHost, "example.org");
  SetField(row.Task.report.szUrl, "/v.flv ");
  TFrmDownloadProperty d(row);
  EXPECT_EQ(d.lblName->text(), "/home/user/Downloads/abcdefghij0123456789.flv") << "a path that fits stays whole";
  EXPECT_EQ(d.lblSize->text(), "1.5KB");
  EXPECT_EQ(d.lblState->text(), "Downloading");
  EXPECT_EQ(d.lblUrl->text(), "http://example.org/v.flv");
  EXPECT_TRUE(d.lblUrl->isReadOnly());
  EXPECT_EQ(TFrmDownloadProperty::StateTextOf(dscPropWaiting), "Waiting");
  // Every value starts at the same left edge.
  for (QWidget* value :
       {static_cast<QWidget*>(d.lblSize), static_cast<QWidget*>(d.lblState), static_cast<QWidget*>(d.lblUrl)})
    EXPECT_EQ(d.lblName->x(), value->x());
}

TEST_F(MainFormTest, PropertiesKeepTheFileNameOfALongPathAndTheRtmpSlash) {
  TDownloadNodeData row;
  row.State = dscFinished;
  // A folder name of 120 letters makes the path too long for its label, so it has to be shortened.
  const std::string path = "/home/user/" + std::string(120, 'd') + "/Video12_16_26 09_41_07.flv";
  taskrec::SetFileName(row.Task, path);
  // Here the host field holds the protocol and the application, and the stream name has no leading
  // slash. Joined as they are, the parts would read "vodclip", so a slash has to be put between
  // them.
  SetField(row.Task.report.szHost, "rtmp://127.0.0.1:1935/vod");
  SetField(row.Task.report.szUrl, "clip");
  TFrmDownloadProperty d(row);
  const QString shown = d.lblName->text();
  EXPECT_TRUE(shown.startsWith("/home/user/")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("Video12_16_26 09_41_07.flv")) << "cut in the middle: " << shown.toStdString();
  EXPECT_LT(shown.size(), static_cast<qsizetype>(path.size()));
  EXPECT_LE(d.lblName->fontMetrics().horizontalAdvance(shown), d.lblName->width()) << "fits its place";
  // The whole path stays within reach as the tooltip of the shortened text.
  EXPECT_EQ(d.lblName->toolTip().toStdString(), path);
  EXPECT_EQ(d.lblUrl->text(), "rtmp://127.0.0.1:1935/vod/clip");
}

TEST_F(MainFormTest, SplashCompanyLine) {
  TfrmSplash one;
  EXPECT_EQ(one.lblCompany->text().count('\n'), 0);
  // Centred across a width of 450: a label 100 pixels wide would stand at 175.
  EXPECT_EQ(one.lblCompany->x(), (450 - one.lblCompany->width()) / 2);
  EXPECT_EQ(one.lblVersion->x(), 450 - one.lblVersion->width() - 20);
  EXPECT_EQ(one.lblVersion->y(), 270 - one.lblVersion->height() - 24);
  EXPECT_TRUE(one.lblVersion->text().endsWith(QString::fromStdString(GetProgramVersion())));
}

// A wider window gives its width to the file names, not to the last column.
TEST_F(MainFormTest, MaximisedWindowWidensTheFileColumn) {
  auto form = Make();
  form->show();
  shelltest::Pump(20);
  auto widths = [&] {
    std::vector<int> w;
    for (int c = 0; c < dcCount; ++c) w.push_back(form->VDT1->columnWidth(c));
    return w;
  };
  const std::vector<int> normal = widths();
  // The viewport is measured and not the window, because its width is what the columns share.
  const int viewBefore = form->VDT1->viewport()->width();
  form->act_FormMaxExecute();
  shelltest::Pump(20);
  // Maximised as the window manager knows it, not only screen-sized: a
  // window manager may take the latter for full screen, over every pop-up.
  EXPECT_TRUE(form->windowState() & Qt::WindowMaximized);
  EXPECT_EQ(form->geometry(), form->screen()->availableGeometry());
  const std::vector<int> wide = widths();
  const int gained = form->VDT1->viewport()->width() - viewBefore;
  // The test needs a screen wider than the window's normal size; otherwise there would be no gain
  // to hand out.
  ASSERT_GT(gained, 0) << "the screen is wider than the window";
  // The file column takes the entire gain. Were the list 500 pixels wider, this column would grow
  // by 500 and the others by nothing.
  EXPECT_EQ(wide[dcFile], normal[dcFile] + gained);
  for (int c : {dcThumb, dcState, dcSpeed}) EXPECT_EQ(wide[c], normal[c]) << "column " << c;
  int sum = 0;
  for (int w : wide) sum += w;
  EXPECT_EQ(sum, form->VDT1->viewport()->width()) << "the columns fill the list, none hides past its edge";
  form->act_FormbacktoExecute();
  shelltest::Pump(20);
  EXPECT_FALSE(form->windowState() & Qt::WindowMaximized);
  EXPECT_EQ(form->VDT1->viewport()->width(), viewBefore);
}

// The real header takes clicks: File sorts by name, a second click on it
// reverses the order, the thumbnail column clears the sort; the mark follows.
TEST_F(MainFormTest, HeaderClicksSortTheList) {
  auto form = Make();
  form->show();
  TDownloadList& list = form->DownloadList();
  int n = 0;
  // Added in an order that is sorted neither way, so each step below gives a visible change.
  for (const char* name : {"b.flv", "c.flv", "a.flv"}) {
    auto rec = MakeZeroed<TTaskRecord>();
    SetField(rec.ID, "{6A1F3C20-4B7D-4E21-9C3A-7F0D2B5E8A1" + std::to_string(n++) + "}");
    taskrec::SetFileName(rec, (env_.Downloads() / name).string());
    rec.bFinished = 1;
    list.TaskManagerTaskLoaded(name, rec);
  }
  auto names = [&] {
    std::string s;
    for (const TDownloadRow& r : list.Model()->Rows()) s += fs::path(r.FileName).filename().string() + " ";
    return s;
  };
  TListHeader* header = form->VDT1->Header();
  // The click position is worked out from the section sizes, so the header must be laid out before
  // the first click.
  ASSERT_TRUE(shelltest::PumpUntil([&] { return header->isVisible() && header->sectionSize(dcFile) > 0; }, 5000));
  auto click = [&](int column) {
    const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
    // Sent to the viewport, since an item view takes its mouse events there and not on its outer
    // frame.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  };
  auto mark = [&] { return header->sortState(); };
  // The mark is a column and whether it sorts upwards. The list starts sorted by state, and as the
  // three rows share one state they stay in the order they were added.
  EXPECT_EQ(mark(), std::make_pair(int(dcState), true));
  EXPECT_EQ(names(), "b.flv c.flv a.flv ");
  click(dcFile);
  EXPECT_EQ(names(), "a.flv b.flv c.flv ");
  EXPECT_EQ(mark(), std::make_pair(int(dcFile), true));
  click(dcFile);
  EXPECT_EQ(names(), "c.flv b.flv a.flv ");
  EXPECT_EQ(mark(), std::make_pair(int(dcFile), false));
  click(dcThumb);
  // A column of -1 stands for no sorting.
  EXPECT_EQ(mark().first, -1);
  EXPECT_EQ(names(), "c.flv b.flv a.flv ") << "no sort column: the rows stay";
}

// A start the task manager refuses ends the row as failed, says why over the
// window and leaves the slot to the next row; a refused delete with the file
// and a refused rename are said there too, and the row stays as long as the
// task list keeps the task.
TEST_F(MainFormTest, RefusedFileActionsAreSaidAndTheRowFollowsTheTaskList) {
  // With a single slot, the second row can start only if the refused first one has given the slot
  // back.
  PZSetConfigInt(settings::DowmloadCount, 1);
  // Together with the next setting this deletes the row and its file without opening the
  // confirmation.
  PZSetConfigInt(settings::AskDelete, 0);
  PZSetConfigInt(settings::DoDeleFiles, 1);
  std::vector<QString> notices;
  auto form = MakeWithNotices(notices);
  form->show();
  TDownloadList& list = form->DownloadList();
  TTaskManager* tm = form->TaskManager();
  const fs::path elsewhere = env_.Root() / "elsewhere";
  fs::create_directories(elsewhere);
  int n = 0;
  // No protocol: a start makes no engine, so nothing reaches the network.
  auto add = [&](const fs::path& file, bool finished) {
    shelltest::WriteFile(file, "precious");
    auto rec = MakeZeroed<TTaskRecord>();
    const std::string id = "{6A1F3C20-4B7D-4E21-9C3A-7F0D2B5E8A2" + std::to_string(n++) + "}";
    SetField(rec.ID, id);
    taskrec::SetFileName(rec, file.string());
    SetField(rec.report.szUrl, "/clip.flv");
    rec.bFinished = finished ? 1 : 0;
    // The task is put into both lists, as the test compares what the task list keeps with what the
    // row shows.
    tm->TaskList()->Add(rec);
    list.TaskManagerTaskLoaded(file.filename().string(), rec);
    return id;
  };
  const std::string outside = add(elsewhere / "outside.flv", false);
  const std::string inside = add(env_.Downloads() / "inside.flv", false);
  const std::string done = add(elsewhere / "done.flv", true);
  // Looks the row up by ID at each use, because a row's number may change when the list is sorted
  // again.
  auto row = [&](const std::string& id) { return list.Model()->FindById(id); };
  auto state = [&](const std::string& id) { return list.Model()->Row(row(id)).State; };
  auto choose = [&](std::initializer_list<std::string> ids, QWidget* button) {
    list.Selection()->clearSelection();
    for (const std::string& id : ids)
      list.Selection()->select(list.Model()->index(row(id), 0),
                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
    if (button) {
      // The button follows the selection with a delay, and clicking it while disabled would do
      // nothing. A failed ASSERT in here leaves just the lambda, and the test itself goes on.
      ASSERT_TRUE(shelltest::PumpUntil([&] { return button->isEnabled(); }, 5000));
    }
  };

  // Both rows are started by one click, the refused one and the one inside the download folder.
  choose({outside, inside}, form->btnDownloadstart);
  form->btnDownloadstart->click();
  EXPECT_EQ(state(outside), dscFailed);
  EXPECT_EQ(state(inside), dscStarted) << "the refused row holds no slot";
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].contains("outside.flv")) << notices[0].toStdString();
  EXPECT_TRUE(notices[0].contains("not inside the download folder")) << notices[0].toStdString();
  EXPECT_TRUE(list.Model()->index(row(outside), dcState).data(Qt::ToolTipRole).toString().contains("not inside"))
      << "the failed row says why where the user looks at it";

  notices.clear();
  choose({outside}, form->btnDownloadDel);
  form->btnDownloadDel->click();
  // The delete is not finished when the click returns, so the result is read only after none is
  // pending.
  ASSERT_TRUE(shelltest::PumpUntil([&] { return !list.DeletesPending(); }, 10000));
  auto kept = MakeZeroed<TTaskRecord>();
  EXPECT_TRUE(tm->ReadTask(outside, kept)) << "the task list keeps the task";
  EXPECT_GE(row(outside), 0) << "and so the row stays";
  // The file outside the download folder must still have its content; a row that stays would not
  // prove that alone.
  EXPECT_EQ(testsupport::ReadFile(elsewhere / "outside.flv"), "precious");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].contains("outside.flv")) << notices[0].toStdString();
  EXPECT_TRUE(notices[0].contains("not inside the download folder")) << notices[0].toStdString();

  // Renaming starts from the list and not from a button, so there is nothing to wait for.
  choose({done}, nullptr);
  form->VDT1->Rename();
  TFileNameEditor* editor = nullptr;
  ASSERT_TRUE(
      shelltest::PumpUntil([&] { return (editor = form->VDT1->findChild<TFileNameEditor*>()) != nullptr; }, 5000));
  editor->setPlainText("moved");
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(editor, &enter);
  // A refused rename is shown as a label on the list itself, found by its object name, and not
  // through the notice hook.
  QLabel* note = form->VDT1->viewport()->findChild<QLabel*>(kRefusalNoteName);
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->text().contains("done.flv")) << note->text().toStdString();
  EXPECT_TRUE(note->text().contains("not inside the download folder")) << note->text().toStdString();
  EXPECT_EQ(fs::path(list.Model()->Row(row(done)).FileName).filename(), "done.flv");
  EXPECT_EQ(testsupport::ReadFile(elsewhere / "done.flv"), "precious");
}

// A change the task list cannot save is said over the window once, with the
// reason, until a save works again; a later failure is said again.
TEST_F(MainFormTest, AFailedSaveOfTheTaskListIsSaidOnce) {
  std::vector<QString> notices;
  auto form = MakeWithNotices(notices);
  TTaskManager* tm = form->TaskManager();
  int n = 0;
  // Each call adds a finished task with its own file and ID, which makes the task list save
  // itself.
  auto change = [&] {
    const fs::path file = env_.Downloads() / ("clip" + std::to_string(n) + ".flv");
    shelltest::WriteFile(file, "x");
    auto rec = MakeZeroed<TTaskRecord>();
    SetField(rec.ID, "{6A1F3C20-4B7D-4E21-9C3A-7F0D2B5E8A2" + std::to_string(n++) + "}");
    taskrec::SetFileName(rec, file.string());
    tm->AddFinishedTask(rec);
  };
  const fs::path tmp = env_.Folder() + "TaskList.xml.tmp";
  change();
  ASSERT_TRUE(notices.empty());
  // A directory under the temporary file's name makes opening it for writing fail, and the
  // system's reason "Is a directory" is what the notice must quote.
  fs::create_directories(tmp);  // the save's temporary file cannot be made
  change();
  change();
  // Two saves have failed by now, but the second adds no notice.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].contains("Is a directory")) << notices[0].toStdString();
  fs::remove(tmp);
  // This save succeeds and gives no notice of its own, but it ends the silence, so the next
  // failure is reported again.
  change();
  EXPECT_EQ(notices.size(), 1u);
  fs::create_directories(tmp);
  change();
  EXPECT_EQ(notices.size(), 2u);
  fs::remove(tmp);
  form.reset();
}
