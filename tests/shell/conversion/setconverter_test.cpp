// The conversion options dialog over the shipped profiles: rows, the format
// list, the output paths it fills and what CommitJobs hands on.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <optional>

#include "common/WideFileUtils.h"
#include "core/Folders.h"
#include "core/SettingsKeys.h"
#include "outside/log/PZLog.h"
#include "outside/media/EncoderFormats.h"
#include "shell/conversion/CodecOptionsDialog.h"
#include "shell/conversion/ParamSettingDialog.h"
#include "shell/conversion/SetConverterDialog.h"
#include "tests/shell/ShellTestEnv.h"

namespace fs = std::filesystem;

namespace {

// Answers every message box that opens while it lives (polled, so bounded by
// the box's own life): notes its text and where it stood, then presses `press`.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(QMessageBox::StandardButton press = QMessageBox::Ok) : press_(press) {
    // A modal box blocks the test in its own event loop, but timers still fire there, so the box
    // can be answered from here.
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      // Text and place are noted before the click, while the box is certainly still there.
      texts.push_back(box->text());
      centres.push_back(box->frameGeometry().center());
      // Null when the box has no such button. It is then closed, so the test does not hang on it.
      QAbstractButton* b = box->button(press_);
      if (b)
        b->click();
      else
        box->close();
    });
    timer_.start(20);
  }
  std::vector<QString> texts;
  std::vector<QPoint> centres;

 private:
  QMessageBox::StandardButton press_;
  // A member, so the connection ends with this object and the lambda does not run with a dead
  // this.
  QTimer timer_;
};

// Packs the four characters, so Id("1003") is not the number 1003. The FormatID setting holds this
// packed value as an int.
FourCC Id(const char* id) { return StringToFourCC(id); }

class SetConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = env_.Root() / "Out";
    fs::create_directories(out_);
    PZSetConfigStr(settings::OutputPath, Utf8ToWide(out_.string() + "/"));
    // 0 stands for no stored profile. Tests that need a certain one store its ID before they build
    // the dialog.
    PZSetConfigInt(settings::FormatID, 0);
    PZSetConfigInt(settings::ShowConverter, 1);
  }
  // Fills in a record only: no file is written to the downloads folder.
  TConverterItem Download(const std::string& name, int state) {
    TConverterItem item;
    item.Download.State = state;
    taskrec::SetFileName(item.Download.Task, (env_.Downloads() / name).string());
    item.Download.Task.TotalSize = 1234567;
    return item;
  }

  // The order of the members matters: the folder must exist before Format.dat is copied into it,
  // and the copy must be there before store_ opens the folder.
  shelltest::AppFolder env_;
  fs::path out_;
  // The shipped profiles in a folder of the test's own, where user profiles may be written.
  bool copied_ = fs::copy_file(shelltest::BinDir() / "Format.dat", env_.App() / "Format.dat");
  TXMLProductionFormat store_{env_.Folder()};
};

TEST_F(SetConverterTest, RowsFormatsAndCommittedJobs) {
  ASSERT_TRUE(store_.IsOpen());
  TConverterArray items = {Download("clip.flv", dscFinished), Download("part.flv", dscFailed)};
  // The dialog works on items itself, not on a copy. Its constructor already fills in each job
  // from the chosen profile, which is why the test can read items straight afterwards.
  TFrmSetConverter dialog(store_, items);
  ASSERT_EQ(dialog.rows->rowCount(), 2);
  EXPECT_EQ(dialog.rows->item(0, 0)->text(), "clip.flv");
  EXPECT_EQ(dialog.rows->item(0, 0)->checkState(), Qt::Checked);
  EXPECT_EQ(dialog.rows->item(1, 0)->checkState(), Qt::Unchecked) << "a partial download starts unticked";
  ASSERT_GT(dialog.cboFormat->count(), 10);
  EXPECT_EQ(dialog.cboFormat->currentIndex(), 0);
  EXPECT_NE(ReadSettingInt(settings::FormatID, 0), 0) << "line 0's profile is stored";
  EXPECT_FALSE(dialog.RZcbAsk->isChecked());

  // The output follows the chosen profile's extension into the chosen folder.
  const std::string ext = items[0].OutputExt;
  EXPECT_EQ(WideToUtf8(FieldView(items[0].Job.OutputFile)), (out_ / ("clip" + ext)).string());
  const int last = dialog.cboFormat->count() - 1;
  // A change of line alone stores the new ID and renames the output, without OK being pressed.
  dialog.cboFormat->setCurrentIndex(last);
  EXPECT_EQ(ReadSettingInt(settings::FormatID, 0), static_cast<int>(dialog.cboFormat->itemData(last).toUInt()));
  // OutputExt begins with the dot and suffix() leaves it out, hence mid(1).
  EXPECT_EQ(QFileInfo(QString::fromStdU16String(std::u16string(FieldView(items[0].Job.OutputFile)))).suffix(),
            QString::fromUtf8(items[0].OutputExt).mid(1));

  std::vector<TConverterItem> accepted;
  dialog.OnAccept = [&](TConverterArray& a) { accepted = a; };
  ASSERT_TRUE(dialog.CommitJobs());
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0].Include, 1);
  // An unticked row is still handed on, marked with Include 0. Leaving it out is up to the
  // receiver.
  EXPECT_EQ(accepted[1].Include, 0);

  // Pictures are saved only when the variable is set. Each test puts its own ending in place of
  // ".png", so they do not overwrite one another.
  if (const char* shot = std::getenv("QW_SCREENSHOT")) {
    dialog.cboFormat->setCurrentIndex(0);
    dialog.show();
    shelltest::Pump(100);
    dialog.grab().save(QString::fromLocal8Bit(shot).replace(".png", "-options.png"), "PNG");
  }
}

TEST_F(SetConverterTest, WithoutTheDialogTheStoredProfileIsCommitted) {
  PZSetConfigInt(settings::ShowConverter, 0);
  TConverterArray items = {Download("clip.flv", dscFinished)};
  const std::vector<TConverterItem> accepted = RunConversionOptions(&store_, nullptr, items, {});
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].Include, 1);
  // No profile is stored and no dialog opens, yet the job must come back with a container and an
  // output file, so a profile is still applied.
  EXPECT_NE(accepted[0].Job.EncodeParam.OutputFourCC, 0);
  EXPECT_FALSE(FieldView(accepted[0].Job.OutputFile).empty());
}

TEST_F(SetConverterTest, ProfileEditorOkSaveAsAndDelete) {
  ASSERT_TRUE(store_.IsOpen());
  TConverterArray items = {Download("clip.flv", dscFinished)};
  // Built for its effect on items: the constructor fills in the EncodeParam from which the editor
  // starts.
  TFrmSetConverter options(store_, items);
  // The callback looks up a text by key. Returning the fallback keeps the lines independent of a
  // loaded language.
  const std::vector<FormatLine> lines =
      BuildFormatLines(store_, media::EncoderFormats(), kEditorUserSeparator, true,
                       [](std::u16string_view, const std::u16string& fallback) { return fallback; });
  const FourCC first = lines[0].id;
  TFrmParamSetting editor(store_, first, lines, items[0].Job.EncodeParam);
  EXPECT_EQ(editor.FormatID(), first);
  EXPECT_GT(editor.cboVEnc->count(), 0);
  EXPECT_EQ(editor.cboReso->currentText().toStdU16String(),
            ResolutionText(items[0].Job.EncodeParam.Width, items[0].Job.EncodeParam.Height));

  if (const char* shot = std::getenv("QW_SCREENSHOT")) {
    editor.show();
    shelltest::Pump(100);
    editor.grab().save(QString::fromLocal8Bit(shot).replace(".png", "-editor.png"), "PNG");
  }

  // Save As: a user profile with the next ID, chosen at once.
  editor.cboReso->setEditText("320*240");
  // Passing the name skips the question for it.
  editor.btSaveAsClick("My set");
  ASSERT_EQ(store_.UserCount(), 1);
  TXMlNodeData saved;
  store_.GetUser(0, saved);
  // User profile IDs begin at 9000, and this is the first one.
  EXPECT_EQ(saved.ID, u"9000");
  EXPECT_EQ(QString::fromStdU16String(saved.Description).toStdString(),
            "My set ( *" + QString::fromStdU16String(saved.Format).toStdString() + ")");
  EXPECT_EQ(editor.cboformat->currentIndex(), editor.cboformat->count() - 1);
  EXPECT_EQ(editor.FormatID(), StringToFourCC("9000"));
  // The typed size comes back after the list has moved to the new line, so it was saved with the
  // profile.
  EXPECT_EQ(editor.cboReso->currentText(), "320*240");

  // OK: the values rounded to 16 into the record and the settings.
  editor.cboReso->setEditText("1920*1080");
  editor.btnOkClick();
  EXPECT_EQ(editor.ModalResult(), TFramedDialog::mrOk);
  // Sizes go down to a multiple of 16: 1920 is 120 * 16 and stays, while 1080 / 16 = 67.5 becomes
  // 67 * 16 = 1072.
  EXPECT_EQ(editor.Param().Width, 1920);
  EXPECT_EQ(editor.Param().Height, 1072);
  EXPECT_EQ(ReadSettingInt(settings::Height, 0), 1072);

  // Delete: the line above, skipping the separator.
  editor.btnDeleteClick();
  EXPECT_EQ(store_.UserCount(), 0);
  EXPECT_EQ(editor.cboformat->currentIndex(), editor.cboformat->count() - 1);
  // A nonzero ID shows that the chosen line holds a profile and is not the separator.
  EXPECT_NE(editor.FormatID(), 0u);
}

TEST_F(SetConverterTest, EncoderListsItsOwnOptionsOrHasNone) {
  const std::vector<EncoderOption> x264 = EncoderOptions(StringToFourCC("H264"));
  EXPECT_TRUE(std::any_of(x264.begin(), x264.end(), [](const EncoderOption& o) { return o.name == "preset"; }));
  // A FourCC has four characters, so the shorter name is filled up with a space.
  EXPECT_TRUE(EncoderOptions(StringToFourCC("PCM ")).empty());
  // Returns false without opening anything. A modal dialog here would block, as nobody would close
  // it.
  EXPECT_FALSE(ShowCodecOptions(nullptr, StringToFourCC("PCM "), "PCM")) << "no dialog, nothing shown";
  if (const char* shot = std::getenv("QW_SCREENSHOT")) {
    TFrmCodecOptions dialog("H.264 / AVC", x264);
    dialog.show();
    shelltest::Pump(100);
    dialog.grab().save(QString::fromLocal8Bit(shot).replace(".png", "-codec.png"), "PNG");
  }
}

// The line of a profile in a list, so a test chooses it the way a user does.
int LineOf(QComboBox* box, const char* id) { return box->findData(static_cast<uint>(Id(id))); }

TEST_F(SetConverterTest, AClosedEditorChangesNeitherTheProfileNorTheFileType) {
  PZSetConfigInt(settings::FormatID, static_cast<int>(Id("1003")));  // MP4, H.264
  TConverterArray items = {Download("clip.flv", dscFinished)};
  TFrmSetConverter dialog(store_, items);
  // In the editor: "MP3 audio", then Close.
  QTimer user;
  bool acted = false;
  QObject::connect(&user, &QTimer::timeout, [&] {
    for (TFrmParamSetting* editor : dialog.findChildren<TFrmParamSetting*>()) {
      // The timer keeps firing every 20 ms, so acted makes sure the choice and the Close happen
      // once.
      if (!editor->isVisible() || acted) continue;
      acted = true;
      editor->cboformat->setCurrentIndex(LineOf(editor->cboformat, "1018"));
      editor->btnClose->click();
    }
  });
  user.start(20);
  dialog.btnSetting->click();
  // Had the editor never opened, the checks below would hold without proving anything.
  ASSERT_TRUE(acted);
  EXPECT_EQ(ReadSettingInt(settings::FormatID, 0), static_cast<int>(Id("1003"))) << "nothing stored";
  dialog.btnOk->click();
  // Had the editor's abandoned choice leaked through, OK would build an audio file here instead of
  // the mp4.
  EXPECT_EQ(QFileInfo(QString::fromStdU16String(items[0].OutputPath)).suffix(), "mp4");
  EXPECT_EQ(items[0].Job.EncodeParam.OutputFourCC, StringToFourCC("mp4 "));
}

TEST_F(SetConverterTest, TheEditorsCodecIsTheJobsAndTheSavedProfiles) {
  TConverterArray items = {Download("clip.flv", dscFinished)};
  PZSetConfigInt(settings::FormatID, static_cast<int>(Id("1001")));  // 3GP, H.263
  TFrmSetConverter options(store_, items);
  const auto lines = BuildFormatLines(store_, media::EncoderFormats(), kEditorUserSeparator, true,
                                      [](std::u16string_view, const std::u16string& f) { return f; });
  // Opened on the profile from which the options dialog filled the job, so the codec chosen next
  // is the only difference.
  TFrmParamSetting editor(store_, Id("1001"), lines, items[0].Job.EncodeParam);
  editor.cboVEnc->setCurrentIndex(editor.cboVEnc->findData(static_cast<uint>(Id("H264"))));
  editor.btSaveAsClick("phone h264");
  ASSERT_EQ(store_.UserCount(), 1);
  // Saving moves the editor to the new profile and reloads it, so H264 here was read back from the
  // saved one and not left over from H.263's profile.
  EXPECT_EQ(static_cast<FourCC>(editor.cboVEnc->currentData().toUInt()), Id("H264")) << "the editor shows it again";
  // Fresh items, so the codec can only come from the stored profile 9000 and not from the editor.
  TConverterArray again = {Download("clip.flv", dscFinished)};
  ASSERT_EQ(ApplyFormatToItems(store_, media::EncoderFormats(), Id("9000"), out_.u16string(), again),
            ProfileResult::Ok);
  EXPECT_EQ(again[0].Job.EncodeParam.VFourCC, Id("H264")) << "the job is built from it";
}

TEST_F(SetConverterTest, AnAudioProfileHasNoResolutionToRefuse) {
  TConverterArray items = {Download("clip.flv", dscFinished)};
  PZSetConfigInt(settings::FormatID, static_cast<int>(Id("1018")));
  TFrmSetConverter options(store_, items);
  const auto lines = BuildFormatLines(store_, media::EncoderFormats(), kEditorUserSeparator, true,
                                      [](std::u16string_view, const std::u16string& f) { return f; });
  TFrmParamSetting editor(store_, Id("1018"), lines, items[0].Job.EncodeParam);
  // Set up before the clicks: should a refusal appear, it is answered and noted instead of
  // blocking the test.
  BoxAnswerer boxes;
  editor.btSaveAsClick("just sound");
  EXPECT_EQ(store_.UserCount(), 1);
  editor.btnOkClick();
  EXPECT_EQ(editor.ModalResult(), TFramedDialog::mrOk);
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front().toStdString();
}

TEST_F(SetConverterTest, TheEditorNamesASizeLargerThanAPictureMayBe) {
  TConverterArray items = {Download("clip.flv", dscFinished)};
  TFrmSetConverter options(store_, items);
  const auto lines = BuildFormatLines(store_, media::EncoderFormats(), kEditorUserSeparator, true,
                                      [](std::u16string_view, const std::u16string& f) { return f; });
  TFrmParamSetting editor(store_, Id("1003"), lines, items[0].Job.EncodeParam);
  // Both sides are over the limit of 8192. The message has to name the typed size as well as the
  // limit.
  editor.cboReso->setEditText("9000*9000");
  BoxAnswerer boxes;
  editor.btnOkClick();
  EXPECT_NE(editor.ModalResult(), TFramedDialog::mrOk);
  // ASSERT, because the lines below read the first text.
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_TRUE(boxes.texts[0].contains("9000*9000")) << boxes.texts[0].toStdString();
  EXPECT_TRUE(boxes.texts[0].contains("8192")) << boxes.texts[0].toStdString();
}

TEST_F(SetConverterTest, TheProfileNameIsTypedFirstAndAnEmptyNameIsRefused) {
  TFrmSaveAs ask;
  BoxAnswerer boxes;
  bool typedIntoName = false;
  // Queued now, but run by the event loop that ShowModal starts, when the dialog is already open.
  QTimer::singleShot(0, [&] {
    typedIntoName = ask.focusWidget() == ask.edit;
    QTest::keyClicks(ask.focusWidget(), " ");
    QTest::keyClick(ask.focusWidget(), Qt::Key_Return);  // a blank name: refused, still open
    QTest::keyClicks(ask.edit, "My set");
    QTest::keyClick(ask.edit, Qt::Key_Return);
    // Closes a dialog that is still open, so a failure shows up as a wrong result and not as a
    // test that never ends.
    if (ask.ModalResult() == TFramedDialog::mrNone) ask.Done(TFramedDialog::mrCancel);
  });
  EXPECT_EQ(ask.ShowModal(), TFramedDialog::mrOk);
  EXPECT_TRUE(typedIntoName);
  EXPECT_EQ(boxes.texts.size(), 1u) << "the empty name is said";
  // The blank typed at first is not part of the name.
  EXPECT_EQ(ask.Name(), "My set");
}

TEST_F(SetConverterTest, CopyHasNoCodecSetUpFromTheStart) {
  PZSetConfigInt(settings::FormatID, static_cast<int>(Id("1022")));
  TConverterArray items = {Download("clip.flv", dscFinished)};
  TFrmSetConverter dialog(store_, items);
  EXPECT_EQ(items[0].Job.EncodeParam.OutputFourCC, StringToFourCC("COPY"));
  // Checked before any change of line: the button must be right from the constructor on, not only
  // after the user picks a format.
  EXPECT_FALSE(dialog.btnSetting->isEnabled());
  dialog.cboFormat->setCurrentIndex(LineOf(dialog.cboFormat, "1003"));
  EXPECT_TRUE(dialog.btnSetting->isEnabled());
}

TEST_F(SetConverterTest, WithoutTheDialogTheOverwriteQuestionStandsOverTheMainWindow) {
  PZSetConfigInt(settings::ShowConverter, 0);
  PZSetConfigInt(settings::FormatID, static_cast<int>(Id("1003")));
  // The profile writes clip.mp4 into this folder, so the existing file brings up the overwrite
  // question.
  shelltest::WriteFile(out_ / "clip.mp4", "old");
  QWidget main;
  // A small window at a set place, so the check on the box's centre depends on where the box was
  // put.
  main.setGeometry(500, 380, 280, 200);
  main.show();
  BoxAnswerer boxes(QMessageBox::Yes);
  const std::vector<TConverterItem> accepted =
      RunConversionOptions(&store_, &main, {Download("clip.flv", dscFinished)}, {});
  ASSERT_EQ(boxes.centres.size(), 1u);
  EXPECT_TRUE(main.frameGeometry().contains(boxes.centres[0])) << boxes.centres[0].x() << "," << boxes.centres[0].y();
  ASSERT_EQ(accepted.size(), 1u);
  // Yes to overwriting keeps the item in the job list.
  EXPECT_EQ(accepted[0].Include, 1);
}

TEST_F(SetConverterTest, TheDefaultOutputFolderIsTheSettingsOne) {
  // No Documents folder: both fall back the same way.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  ::setenv("HOME", (env_.Root() / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (env_.Root() / "config").c_str(), 1);
  PZSetConfigStr(settings::OutputPath, u"");
  // Asked under the same changed environment as the dialog, or the two could differ for that
  // reason alone.
  const std::string rule = DefaultOutputPath();
  TConverterArray items = {Download("clip.flv", dscFinished)};
  TFrmSetConverter dialog(store_, items);
  const std::string shown = dialog.beOutdir->text().toStdString();
  // The environment belongs to the whole process: left changed, it would send later tests to this
  // test's folder.
  for (const auto& [name, value] : saved) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  EXPECT_EQ(shown, rule);
  EXPECT_TRUE(fs::is_directory(rule));
}

TEST_F(SetConverterTest, AFormatChangeMakesSureOfTheOutputFolder) {
  TConverterArray items = {Download("clip.flv", dscFinished)};
  TFrmSetConverter dialog(store_, items);
  // Removed after the dialog is built, so only the change of format can bring the folder back.
  fs::remove_all(out_);
  // A combo box signals only a real change, so this must not be the line already chosen.
  dialog.cboFormat->setCurrentIndex(LineOf(dialog.cboFormat, "1004"));
  EXPECT_TRUE(fs::is_directory(out_));
}

TEST_F(SetConverterTest, ColumnsButtonsInOrder) {
  TConverterArray items = {Download("clip.flv", dscFinished)};
  TFrmSetConverter dialog(store_, items);
  const std::pair<int, int> minimums[] = {{0, 150}, {1, 50}, {2, 300}};
  for (const auto& [column, minimum] : minimums) {
    dialog.VST3->header()->resizeSection(column, 10);
    // At least the minimum, not exactly it: a column may be wider than asked.
    EXPECT_GE(dialog.VST3->header()->sectionSize(column), minimum) << column;
  }
  const auto lines = BuildFormatLines(store_, media::EncoderFormats(), kEditorUserSeparator, true,
                                      [](std::u16string_view, const std::u16string& f) { return f; });
  TFrmParamSetting editor(store_, Id("1003"), lines, items[0].Job.EncodeParam);
  // One button's right edge lies before the next one's left edge, which checks both the order and
  // that they do not overlap.
  EXPECT_LT(editor.btnOk->geometry().right(), editor.btnDefault->x()) << "OK, Default, Cancel";
  EXPECT_LT(editor.btnDefault->geometry().right(), editor.btnClose->x());
  EXPECT_EQ(editor.btnOk->y(), editor.btnDefault->y());
  EXPECT_EQ(editor.btnDefault->y(), editor.btnClose->y());
}

TEST(SetConverterLayout, SideButtonWidth) {
  EXPECT_EQ(TFrmSetConverter::SideButtonWidth(8), 70);
  EXPECT_EQ(TFrmSetConverter::SideButtonWidth(12), 70);
  // The width does not rise steadily: 13 gives 69, one less than 12, and 14 gives 74.
  EXPECT_EQ(TFrmSetConverter::SideButtonWidth(13), 69);
  EXPECT_EQ(TFrmSetConverter::SideButtonWidth(14), 74);
}

}  // namespace
