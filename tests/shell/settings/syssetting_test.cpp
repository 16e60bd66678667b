/*
 * Drives the settings dialog through its widgets and then reads the settings store back to see
 * what was loaded, stored or left alone. The fixture gives each test a fresh application folder
 * and swaps the dialog's static hooks for recorders, so messages, questions and folder pickers are
 * answered from the test and never wait for a user. Most tests set widget values and send mouse
 * events directly, which are handled before the next line runs; one enters the modal loop and
 * works from a timer inside it. The last test goes further and follows a changed download folder
 * through the main window to a real download from a local web server.
 */
#include "shell/settings/SysSetting.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>

#include <cstdlib>

#include "common/Records.h"
#include "common/WideFileUtils.h"
#include "core/SettingsKeys.h"
#include "shell/main/MainForm.h"
#include "tests/core/HttpPeers.h"
#include "tests/shell/ShellTestEnv.h"

using shelltest::AppFolder;
namespace fs = std::filesystem;

namespace {

// The dialog's outside effects, recorded and answered from the test.
struct Answers {
  // Questions land here as well as messages, so a size of 2 can mean one question and one message.
  std::vector<QString> messages;
  bool yes = true;
  // Empty stands for a picker closed without a choice: the hook then returns false.
  std::u16string picked;
  std::vector<QString> opened;
};

// Holds the temporary application folder, the recorded answers and the hooks to put back
// afterwards.
class SysSettingTest : public ::testing::Test {
 protected:
  // Hooks() returns one object shared by every dialog, so it is copied first and then changed in
  // place. The lambdas capture this fixture and are valid only while it lives.
  void SetUp() override {
    saved_ = TFrmSysSetting::Hooks();
    TSysSettingHooks& h = TFrmSysSetting::Hooks();
    h.message = [this](QWidget*, const QString&, const QString& text, bool) { a_.messages.push_back(text); };
    h.ask = [this](QWidget*, const QString&, const QString& text) {
      a_.messages.push_back(text);
      return a_.yes;
    };
    h.pickFolder = [this](QWidget*, const QString&, std::u16string& folder) {
      folder = a_.picked;
      return !folder.empty();
    };
    h.openFolder = [this](QWidget*, const QString& f) { a_.opened.push_back(f); };
  }
  // googletest calls this even after a failed ASSERT, so lambdas that point at this fixture do not
  // stay in the shared hooks.
  void TearDown() override { TFrmSysSetting::Hooks() = saved_; }

  // The fallback is a value no test stores, so reading -12345 means that the key was never
  // written. Str uses "<missing>" in the same way.
  static int Int(std::string_view key) { return ReadSettingInt(key, -12345); }
  static std::string Str(std::string_view key) { return WideToUtf8(ReadSettingStr(key, u"<missing>")); }
  // The download folder as the dialog stores it, with a trailing "/".
  std::string Stored() const { return env_.Downloads().string() + "/"; }

  AppFolder env_;
  Answers a_;
  TSysSettingHooks saved_;
};

// A press and release in the middle of the widget, as the mouse gives them.
void Click(QWidget* w, Qt::MouseButton b = Qt::LeftButton) {
  // The event goes straight to the widget, so neither the real pointer nor the window system takes
  // part. The global position is worked out as well because a handler may use either.
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  const QPointF global = w->mapToGlobal(at);
  QMouseEvent press(QEvent::MouseButtonPress, at, global, b, b, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  // The last button argument is the state after the event, so on release it is NoButton, while the
  // press names the button in both places.
  QMouseEvent release(QEvent::MouseButtonRelease, at, global, b, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}

}  // namespace

TEST_F(SysSettingTest, LoadTable) {
  // Each row lists the stored keys and then the expected widget states. Two mappings are easy to
  // get wrong: showAction is the reverse of ShowCloseAction, so a stored 1 gives an unticked box,
  // and autoName is set only by an AutoClosePrompt of exactly 1, so 2 selects rb_NoAuto.
  // ShowConverter 2 likewise leaves its box unticked. A count of 50 is shown as stored although
  // the arrows stop at 35.
  struct Row {
    const char* name;
    std::vector<std::pair<std::string_view, int>> stored;
    bool sniffer, converter, askDelete, showAction, promptSniffer, sound, autoName;
    int count, time;
  } rows[] = {
      {"fallbacks", {}, true, true, true, true, true, false, false, 5, 30},
      {"stored",
       {{settings::AutoSniffer, 0},
        {settings::ShowConverter, 2},
        {settings::AskDelete, 0},
        {settings::ShowCloseAction, 1},
        {settings::PromptSniffer, 0},
        {settings::AutoSound, 1},
        {settings::AutoClosePrompt, 1},
        {settings::DowmloadCount, 50},
        {settings::PromptTime, 0}},
       false,
       false,
       false,
       false,
       false,
       true,
       true,
       50,
       0},
      {"AutoClosePrompt 2 is not 1",
       {{settings::AutoClosePrompt, 2}, {settings::ShowCloseAction, 0}},
       true,
       true,
       true,
       true,
       true,
       false,
       false,
       5,
       30},
  };
  for (const Row& r : rows) {
    AppFolder env;  // a fresh store per row
    for (const auto& [key, value] : r.stored) PZSetConfigInt(key, value);
    // Built after the row's settings are written, since the constructor loads them.
    TFrmSysSetting d;
    EXPECT_EQ(d.cbSinffer->isChecked(), r.sniffer) << r.name;
    EXPECT_EQ(d.cbShowCnFrm->isChecked(), r.converter) << r.name;
    EXPECT_EQ(d.cbAskDelete->isChecked(), r.askDelete) << r.name;
    EXPECT_EQ(d.ChkbshowAction->isChecked(), r.showAction) << r.name;
    EXPECT_EQ(d.cbPromptSinffer->isChecked(), r.promptSniffer) << r.name;
    EXPECT_EQ(d.chkboxSound->isChecked(), r.sound) << r.name;
    EXPECT_EQ(d.rb_AutoName->isChecked(), r.autoName) << r.name;
    EXPECT_EQ(d.rb_NoAuto->isChecked(), !r.autoName) << r.name;
    EXPECT_EQ(d.RzSpDownCount->value(), r.count) << r.name;
    EXPECT_EQ(d.CbTime->value(), r.time) << r.name;
    EXPECT_EQ(d.beOutdir->text().toStdString(), env.Downloads().string() + "/") << r.name;
    EXPECT_EQ(d.SysSetPage->currentWidget(), d.TabCommon) << r.name;
  }
}

TEST_F(SysSettingTest, AMissingDownloadFolderIsStoredAtOnceEvenWhenCancelled) {
  // Copied into a string because the pointer from getenv may not survive the setenv below.
  const std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  // HOME and XDG_CONFIG_HOME are pointed into the test folder, so the default download path is
  // built under it and not in the real account.
  fs::create_directories(env_.Root() / "home/Documents");
  ::setenv("HOME", (env_.Root() / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (env_.Root() / "cfg").c_str(), 1);
  // Reopening on a new file gives a store without a DownloadPath, which SetUp's store would have
  // had.
  ShutdownGlobalConfig();
  ASSERT_TRUE(InitGlobalConfig((env_.App() / "Fresh.xml").string()));
  {
    TFrmSysSetting d;
    const std::string want = (env_.Root() / "home/Documents/Quarrow/Downloaded Files/").string();
    EXPECT_EQ(d.beOutdir->text().toStdString(), want);
    d.cbSinffer->setChecked(false);
    Click(d.btnCancel);
    EXPECT_EQ(d.ModalResult(), TFramedDialog::mrCancel);
    // The path was written when the dialog opened, so it survives Cancel, while the box unticked
    // above leaves no trace in the store.
    EXPECT_EQ(Str(settings::DownloadPath), want);
  }
  EXPECT_EQ(Int(settings::AutoSniffer), -12345) << "Cancel stores nothing else";
  ::setenv("HOME", oldHome.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(SysSettingTest, StoreTableCoversBothPages) {
  // The want fields give what OK must store. A count below 1 becomes 1, so 0 and -3 both give 1. A
  // time of 0 is kept but -5 becomes 1. Values past the arrows, such as 50 and 500, are stored as
  // typed. wantShowAction is the reverse of showAction.
  struct Row {
    const char* name;
    int count, time;
    bool showAction, autoName;
    int wantCount, wantTime, wantShowAction, wantAutoClose;
  } rows[] = {
      {"zero count, zero time", 0, 0, true, false, 1, 0, 0, 0},
      {"typed above the arrows", 50, 500, false, true, 50, 500, 1, 1},
      {"negative", -3, -5, true, true, 1, 1, 0, 1},
  };
  for (const Row& r : rows) {
    TFrmSysSetting d;
    // The general page first, then the prompt page is showing when OK is pressed.
    d.RzSpDownCount->setValue(r.count);
    d.ChkbshowAction->setChecked(r.showAction);
    d.cbSinffer->setChecked(false);
    // OK is pressed with the other page in front, so a store that covered only the visible page
    // would miss the count and the AutoSniffer box.
    d.SysSetPage->setCurrentWidget(d.TabPrompt);
    d.CbTime->setValue(r.time);
    (r.autoName ? d.rb_AutoName : d.rb_NoAuto)->setChecked(true);
    d.chkboxSound->setChecked(true);
    Click(d.btnOk);
    EXPECT_EQ(d.ModalResult(), TFramedDialog::mrOk) << r.name;
    EXPECT_EQ(Int(settings::DowmloadCount), r.wantCount) << r.name;
    EXPECT_EQ(Int(settings::PromptTime), r.wantTime) << r.name;
    EXPECT_EQ(Int(settings::ShowCloseAction), r.wantShowAction) << r.name;
    EXPECT_EQ(Int(settings::AutoClosePrompt), r.wantAutoClose) << r.name;
    EXPECT_EQ(Int(settings::AutoSniffer), 0) << r.name << ": the other page is stored too";
    EXPECT_EQ(Int(settings::AutoSound), 1) << r.name;
    // This box and the next two are never touched, so OK writes their loaded fallbacks as 1 and
    // does not leave the keys out.
    EXPECT_EQ(Int(settings::ShowConverter), 1) << r.name;
    EXPECT_EQ(Int(settings::AskDelete), 1) << r.name;
    EXPECT_EQ(Int(settings::PromptSniffer), 1) << r.name;
  }
}

TEST_F(SysSettingTest, CancelKeepsWhatApplyStored) {
  TFrmSysSetting d;
  d.cbAskDelete->setChecked(false);
  // The optional stays empty until a store takes place; afterwards it holds the folder even if its
  // text was not changed.
  EXPECT_FALSE(d.Changes().downloadFolder) << "nothing applied yet";
  Click(d.btnApply);
  EXPECT_EQ(d.ModalResult(), TFramedDialog::mrNone) << "Apply keeps the dialog open";
  d.cbAskDelete->setChecked(true);
  d.CbTime->setValue(7);
  Click(d.btnCancel);
  // Apply stored 0 for AskDelete and the loaded 30 for PromptTime. The later tick and the 7 were
  // made after it, so Cancel drops them.
  EXPECT_EQ(Int(settings::AskDelete), 0);
  EXPECT_EQ(Int(settings::PromptTime), 30);
  EXPECT_EQ(d.Changes().downloadFolder.value_or("<none>"), Stored()) << "the Apply before Cancel is reported";
}

// Cancel (or Escape) after typing a folder checks nothing and stores nothing.
TEST_F(SysSettingTest, CancelChecksNothing) {
  for (const bool escape : {false, true}) {
    a_.messages.clear();
    TFrmSysSetting d;
    // ShowModal blocks, so the typing is queued with a 0 ms timer that fires once its loop is
    // running. Passing &d as context cancels the call if the dialog goes first.
    QTimer::singleShot(0, &d, [&] {
      // The edit needs the focus, since leaving it is what normally starts the folder check;
      // Cancel and Escape must get past that without a message.
      d.beOutdir->setFocus(Qt::OtherFocusReason);
      // With everything selected, the typed text replaces the stored path and is not added to it.
      d.beOutdir->selectAll();
      QTest::keyClicks(d.beOutdir, "not/a/whole/path");
      if (escape)
        QTest::keyClick(d.beOutdir, Qt::Key_Escape);
      else
        Click(d.btnCancel);
    });
    EXPECT_EQ(d.ShowModal(), TFramedDialog::mrCancel);
    EXPECT_TRUE(a_.messages.empty()) << (a_.messages.empty() ? "" : a_.messages[0].toStdString());
    EXPECT_EQ(Str(settings::DownloadPath), Stored());
  }
}

TEST_F(SysSettingTest, ApplyChecksTheFolderBeforeStoringAnything) {
  fs::create_directories(env_.Root() / "other");
  // An empty wantStored means that OK must refuse. The "under a file" row expects 2: Yes to
  // creating the folder, then a message because Config.xml is a file and cannot hold one. The
  // declined row stops after the question, and the untidy one says nothing because its folder
  // exists.
  const struct {
    const char* name;
    std::string text;
    std::string wantStored;  // empty: nothing stored
    std::size_t said = 1;    // questions and messages
    bool yes = true;
  } rows[] = {
      {"relative", "downloads/here", ""},
      {"blank", "   ", ""},
      {"unwritable", "/proc/", ""},
      {"under a file", (env_.App() / "Config.xml/x").string(), "", 2},
      {"missing, declined", (env_.Root() / "declined").string(), "", 1, false},
      {"missing, created", (env_.Root() / "made/deep").string(), (env_.Root() / "made/deep/").string()},
      {"untidy", "  " + (env_.Root() / "other/../other").string() + "  ", (env_.Root() / "other/").string(), 0},
  };
  for (const auto& r : rows) {
    // An earlier row may have stored another folder and AutoSniffer 0, so both are reset. Starting
    // from 1 with the box unticked below shows whether anything was written before the folder was
    // checked.
    PZSetConfigStr(settings::DownloadPath, Utf8ToWide(Stored()));
    PZSetConfigInt(settings::AutoSniffer, 1);
    a_.messages.clear();
    a_.yes = r.yes;
    TFrmSysSetting d;
    d.cbSinffer->setChecked(false);
    // Starts on the prompt page so that a refused folder has to bring the general page back.
    d.SysSetPage->setCurrentWidget(d.TabPrompt);
    d.beOutdir->setText(QString::fromStdString(r.text));
    Click(d.btnOk);
    if (r.wantStored.empty()) {
      EXPECT_EQ(d.ModalResult(), TFramedDialog::mrNone) << r.name;
      EXPECT_EQ(a_.messages.size(), r.said) << r.name;
      EXPECT_EQ(Str(settings::DownloadPath), Stored()) << r.name;
      EXPECT_EQ(Int(settings::AutoSniffer), 1) << r.name;
      EXPECT_EQ(d.SysSetPage->currentWidget(), d.TabCommon) << r.name << ": the folder is shown";
    } else {
      EXPECT_EQ(d.ModalResult(), TFramedDialog::mrOk) << r.name;
      EXPECT_EQ(a_.messages.size(), r.said) << r.name << ": a missing folder is made only after asking";
      // In the untidy row the outer spaces go and "other/../other" collapses to "other", with a
      // "/" added at the end.
      EXPECT_EQ(Str(settings::DownloadPath), r.wantStored) << r.name;
      EXPECT_TRUE(fs::is_directory(r.wantStored)) << r.name;
      EXPECT_EQ(Int(settings::AutoSniffer), 0) << r.name;
    }
  }
  EXPECT_TRUE(fs::is_empty(env_.Root() / "made/deep")) << "no test file left behind";
  EXPECT_FALSE(fs::exists(env_.Root() / "declined"));
}

TEST_F(SysSettingTest, LeavingTheEditAndBrowsing) {
  TFrmSysSetting d;
  // Leave with a missing folder: Yes creates it and the edit shows a trailing "/".
  const fs::path fresh = env_.Root() / "fresh";
  // Setting the text and calling the exit handler directly stands in for losing the focus, which
  // would need an active window.
  d.beOutdir->setText(QString::fromStdString(fresh.string()));
  d.beOutdirExit();
  EXPECT_EQ(d.beOutdir->text().toStdString(), fresh.string() + "/");
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_TRUE(fs::is_empty(fresh));
  // Enter runs the same check and leaves the dialog open.
  const fs::path byEnter = env_.Root() / "by enter";
  d.beOutdir->setText(QString::fromStdString(byEnter.string()));
  // Return in a dialog usually presses the default button; ModalResult staying mrNone shows that
  // the edit keeps the key for its own check.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(d.beOutdir, &enter);
  EXPECT_EQ(d.beOutdir->text().toStdString(), byEnter.string() + "/");
  EXPECT_EQ(d.ModalResult(), TFramedDialog::mrNone);
  // No: the stored folder comes back, selected.
  a_.yes = false;
  // a_.yes is now false and stays so to the end of this test.
  d.beOutdir->setText(QString::fromStdString((env_.Root() / "declined").string()));
  d.beOutdirExit();
  EXPECT_EQ(d.beOutdir->text().toStdString(), Stored());
  // Equal strings mean that the whole path is selected, so typing would replace it.
  EXPECT_EQ(d.beOutdir->selectedText(), d.beOutdir->text());
  EXPECT_FALSE(fs::exists(env_.Root() / "declined"));
  // Browsing to an unwritable folder puts the previous text back.
  d.beOutdir->setText(QString::fromStdString(fresh.string() + "/"));
  // The hook returns true for any non-empty pick, so the dialog treats /proc as a real choice and
  // has to turn it down itself. Clearing the messages makes the count below cover this click
  // alone.
  a_.picked = u"/proc";
  a_.messages.clear();
  Click(d.beOutdirButton);
  EXPECT_EQ(d.beOutdir->text().toStdString(), fresh.string() + "/");
  ASSERT_EQ(a_.messages.size(), 1u);
  EXPECT_EQ(a_.messages[0], QStringLiteral("Files cannot be written to this folder. Please choose another one."));
  // Open acts on a whole path only.
  d.beOutdir->setText(QStringLiteral("relative"));
  Click(d.btnOpenLoadfolder);
  EXPECT_TRUE(a_.opened.empty());
  // A relative path would be created under the working directory, so that is where this looks.
  EXPECT_FALSE(fs::exists("relative"));
  // The leading space is trimmed and the missing folder is created although a_.yes is still false,
  // so Open does not depend on a Yes. The list then holds one entry because the relative path
  // added none.
  d.beOutdir->setText(QString::fromStdString(" " + (env_.Root() / "opened").string()));
  Click(d.btnOpenLoadfolder);
  EXPECT_EQ(a_.opened, std::vector<QString>{QString::fromStdString((env_.Root() / "opened").string() + "/")});
  EXPECT_TRUE(fs::is_directory(env_.Root() / "opened"));
}

TEST_F(SysSettingTest, LabelsActAsTheirBoxesAndArrowsKeepToTheirRange) {
  TFrmSysSetting d;
  // Showing the dialog and its prompt page lays the labels out, so that the middle of each is a
  // real point on it.
  d.show();
  d.SysSetPage->setCurrentWidget(d.TabPrompt);
  // The starting states are read and compared, so the test does not depend on the default values.
  const bool prompt = d.cbPromptSinffer->isChecked(), sound = d.chkboxSound->isChecked();
  Click(d.lbl_PromptSinffer);
  Click(d.lbl_Sound);
  EXPECT_NE(d.cbPromptSinffer->isChecked(), prompt);
  EXPECT_NE(d.chkboxSound->isChecked(), sound);
  Click(d.lbl_Sound, Qt::RightButton);
  EXPECT_NE(d.chkboxSound->isChecked(), sound) << "a right click does nothing";
  d.rb_AutoName->setChecked(true);
  Click(d.lbl_NoAuto2, Qt::RightButton);
  EXPECT_TRUE(d.rb_AutoName->isChecked());
  Click(d.lbl_NoAuto1);
  EXPECT_TRUE(d.rb_NoAuto->isChecked());
  // Selects the other button again; otherwise rb_NoAuto would still be set from the first label
  // and the second click would prove nothing.
  d.rb_AutoName->setChecked(true);
  Click(d.lbl_NoAuto2);
  EXPECT_TRUE(d.rb_NoAuto->isChecked());

  // Arrows stay in 1..35 and 1..100; typed numbers go beyond.
  d.RzSpDownCount->setValue(35);
  d.RzSpDownCount->stepBy(1);
  EXPECT_EQ(d.RzSpDownCount->value(), 35);
  // A step from a typed value outside the range lands on its edge: 50 - 1 gives 35 and not 49.
  d.RzSpDownCount->setValue(50);
  d.RzSpDownCount->stepBy(-1);
  EXPECT_EQ(d.RzSpDownCount->value(), 35);
  d.CbTime->setValue(1);
  d.CbTime->stepBy(-1);
  EXPECT_EQ(d.CbTime->value(), 1);
  d.CbTime->setValue(99);
  // 99 + 5 would be 104, so the step is cut to 100.
  d.CbTime->stepBy(5);
  EXPECT_EQ(d.CbTime->value(), 100);
  // Typed values have their own, higher limit, and setValue stops there too.
  d.CbTime->setValue(kPromptTimeTypedMax + 10);
  EXPECT_EQ(d.CbTime->value(), kPromptTimeTypedMax);
}

// A press on a label is a click: the window stays; the caption band moves it.
TEST_F(SysSettingTest, OnlyTheCaptionBandMovesTheDialog) {
  TFrmSysSetting d;
  d.show();
  d.move(100, 100);
  // The press goes to w, and Qt hands a mouse press that a widget ignores on to its parent, so a
  // label that let it through would start a drag. The move and release go to the dialog, the
  // window that would follow, with the position mapped to its coordinates.
  auto pressAndDrag = [&](QWidget* w, QPointF at) {
    const QPointF global = w->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    const QPointF to = d.mapFromGlobal(global + QPointF(40, 30));
    QMouseEvent move(QEvent::MouseMove, to, global + QPointF(40, 30), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&d, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, global + QPointF(40, 30), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&d, &release);
  };
  for (QWidget* label : std::initializer_list<QWidget*>{d.lblDownLoadPath, d.lblDownLoadCount}) {
    pressAndDrag(label, QPointF(label->width() / 2.0, label->height() / 2.0));
    EXPECT_EQ(d.pos(), QPoint(100, 100)) << label->objectName().toStdString();
  }
  d.SysSetPage->setCurrentWidget(d.TabPrompt);
  pressAndDrag(d.lbl_Sound, QPointF(2, 2));
  EXPECT_EQ(d.pos(), QPoint(100, 100));
  // The press lands on the dialog itself, 12 pixels below its top edge. The drag of (40, 30) takes
  // it from (100, 100) to (140, 130).
  pressAndDrag(&d, QPointF(200, 12));
  EXPECT_EQ(d.pos(), QPoint(140, 130)) << "the caption band moves the window";
}

// The next download after a folder change in the dialog lands in the new folder.
TEST_F(SysSettingTest, ADownloadFolderChangedInTheDialogTakesTheNextDownload) {
  coretest::TempDir web;
  coretest::Nginx nginx(web);
  ASSERT_TRUE(nginx.Start());
  const std::string body(300'000, 'q');
  shelltest::WriteFile(nginx.Www("clip.flv"), body);

  const fs::path target = env_.Root() / "chosen";
  // A copy of the shared defaults, which are changed only while the form is being built.
  const TMainFormHooks savedHooks = TMainForm::DefaultHooks();
  // Stands in for the modal dialog: it types the folder, presses OK and returns Changes() as the
  // real one would. The folder does not exist yet; a_.yes is true, so the check creates it.
  TMainForm::DefaultHooks().settingsDialog = [&](QWidget*) {
    TFrmSysSetting d;
    d.beOutdir->setText(QString::fromStdString(target.string()));
    d.btnOkClick();
    return d.Changes();
  };
  TMainForm::DefaultHooks().trayBackend = nullptr;
  auto form = std::make_unique<TMainForm>();
  // The defaults are put back before the button is used, so the form has to work from hooks it
  // took when it was constructed.
  TMainForm::DefaultHooks() = savedHooks;
  form->btnSettingsClick();
  EXPECT_EQ(form->DownloadFolder(), target.string() + "/");
  // The task manager keeps a folder of its own, and AddTask goes through it, so the form must pass
  // the change on.
  EXPECT_EQ(form->TaskManager()->DownloadFolder(), target.string() + "/");

  // Starts from zeros so that the fields not set below are empty.
  auto report = MakeZeroed<TSnifferReport>();
  SetField(report.szProtocol, "HTTP");
  SetField(report.szHost, "127.0.0.1:" + std::to_string(nginx.Port()));
  SetField(report.szUrl, "/clip.flv");
  SetField(report.szFileExt, ".flv");
  form->TaskManager()->AddTask("clip", report);
  std::vector<fs::path> files;
  // Runs the event loop for up to 20 s. Comparing the whole content makes a partly written file
  // keep waiting, and the size test comes first so that files[0] is not read from an empty list.
  ASSERT_TRUE(shelltest::PumpUntil(
      [&] {
        // The list is rebuilt on every poll, or entries from earlier rounds would add up and the
        // size would never be 1 again.
        files.clear();
        for (const auto& e : fs::directory_iterator(target)) files.push_back(e.path());
        return files.size() == 1 && testsupport::ReadFile(files[0]) == body;
      },
      20000));
  EXPECT_EQ(files[0].extension(), ".flv");
  for (const auto& e : fs::directory_iterator(env_.Downloads()))
    ADD_FAILURE() << "left in the old folder: " << e.path();
  // Called while the server, the folders and the fixture are still alive; web and nginx are
  // declared before form and so outlive it.
  form->Teardown();
}
