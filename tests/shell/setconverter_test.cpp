// The conversion options dialog over the shipped profiles: rows, the format
// list, the output paths it fills and what CommitJobs hands on.
#include <gtest/gtest.h>

#include <QFileInfo>

#include "common/WideFileUtils.h"
#include "core/SettingsKeys.h"
#include "outside/log/PZLog.h"
#include "outside/media/EncoderFormats.h"
#include "shell/conversion/CodecOptionsDialog.h"
#include "shell/conversion/ParamSettingDialog.h"
#include "shell/conversion/SetConverterDialog.h"
#include "tests/shell/ShellTestEnv.h"

namespace fs = std::filesystem;

namespace {

// Gives each test its own application folder, an output folder and an open store of the shipped
// profiles.
class SetConverterTest : public ::testing::Test {
 protected:
  // Settings are written before a test builds a dialog, because the dialog reads them while it is
  // constructed. FormatID 0 means that no profile has been chosen yet.
  void SetUp() override {
    out_ = env_.Root() / "Out";
    fs::create_directories(out_);
    PZSetConfigStr(settings::OutputPath, Utf8ToWide(out_.string() + "/"));
    PZSetConfigInt(settings::FormatID, 0);
    PZSetConfigInt(settings::ShowConverter, 1);
  }
  // Fills in only the record; no file is written to the downloads folder.
  TConverterItem Download(const std::string& name, int state) {
    TConverterItem item;
    item.Download.State = state;
    taskrec::SetFileName(item.Download.Task, (env_.Downloads() / name).string());
    item.Download.Task.TotalSize = 1234567;
    return item;
  }

  // Members are initialised in declaration order and the order matters here: env_ makes the
  // folders, copied_ puts Format.dat into one of them, and store_ then opens it. Destruction runs
  // the other way, so store_ goes before its folder.
  shelltest::AppFolder env_;
  fs::path out_;
  // The shipped profiles in a folder of the test's own, where user profiles may be written.
  bool copied_ = fs::copy_file(shelltest::BinDir() / "Format.dat", env_.App() / "Format.dat");
  TXMLProductionFormat store_{env_.Folder()};
};

TEST_F(SetConverterTest, RowsFormatsAndCommittedJobs) {
  ASSERT_TRUE(store_.IsOpen());
  // State 103 is anything but dscFinished, which is enough for the second row to start unticked.
  TConverterArray items = {Download("clip.flv", dscFinished), Download("part.flv", 103)};
  TFrmSetConverter dialog(store_, items);
  ASSERT_EQ(dialog.rows->rowCount(), 2);
  EXPECT_EQ(dialog.rows->item(0, 0)->text(), "clip.flv");
  EXPECT_EQ(dialog.rows->item(0, 0)->checkState(), Qt::Checked);
  EXPECT_EQ(dialog.rows->item(1, 0)->checkState(), Qt::Unchecked) << "a partial download starts unticked";
  ASSERT_GT(dialog.cboFormat->count(), 10);
  EXPECT_EQ(dialog.cboFormat->currentIndex(), 0);
  // SetUp stored 0, so a non-zero value can only come from the dialog's constructor.
  EXPECT_NE(ReadSettingInt(settings::FormatID, 0), 0) << "line 0's profile is stored";
  EXPECT_FALSE(dialog.RZcbAsk->isChecked());

  // The output follows the chosen profile's extension into the chosen folder.
  const std::string ext = items[0].OutputExt;
  // The dialog writes into the caller's items, not into a copy of its own. OutputExt includes the
  // dot, so an extension of ".avi" would give Out/clip.avi.
  EXPECT_EQ(WideToUtf8(FieldView(items[0].Job.OutputFile)), (out_ / ("clip" + ext)).string());
  const int last = dialog.cboFormat->count() - 1;
  // Changing the line updates both the stored FormatID and items[0] before the call returns, so no
  // event loop is needed. The suffix check drops the dot with mid(1), since QFileInfo reports
  // suffixes without one.
  dialog.cboFormat->setCurrentIndex(last);
  EXPECT_EQ(ReadSettingInt(settings::FormatID, 0), static_cast<int>(dialog.cboFormat->itemData(last).toUInt()));
  EXPECT_EQ(QFileInfo(QString::fromStdU16String(std::u16string(FieldView(items[0].Job.OutputFile)))).suffix(),
            QString::fromUtf8(items[0].OutputExt).mid(1));

  // CommitJobs hands over the unticked row too, with Include 0, so a receiver has to look at
  // Include and not at the number of items.
  std::vector<TConverterItem> accepted;
  dialog.OnAccept = [&](TConverterArray& a) { accepted = a; };
  ASSERT_TRUE(dialog.CommitJobs());
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0].Include, 1);
  EXPECT_EQ(accepted[1].Include, 0);

  if (const char* shot = std::getenv("QW_SCREENSHOT")) {
    dialog.cboFormat->setCurrentIndex(0);
    dialog.show();
    shelltest::Pump(100);
    dialog.grab().save(QString::fromLocal8Bit(shot).replace(".png", "-options.png"), "PNG");
  }
}

TEST_F(SetConverterTest, WithoutTheDialogTheStoredProfileIsCommitted) {
  PZSetConfigInt(settings::ShowConverter, 0);
  // The store is registered by address and belongs to the fixture. It is taken back before the
  // first ASSERT, so an early return cannot leave the pointer behind after store_ is destroyed.
  SetProfileStore(&store_);
  TConverterArray items = {Download("clip.flv", dscFinished)};
  const std::vector<TConverterItem> accepted = RunConversionOptions(nullptr, items, {});
  SetProfileStore(nullptr);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].Include, 1);
  // FormatID is still 0 from SetUp, so a filled FourCC and output path show that a profile was
  // found and applied without any line being picked.
  EXPECT_NE(accepted[0].Job.EncodeParam.OutputFourCC, 0);
  EXPECT_FALSE(FieldView(accepted[0].Job.OutputFile).empty());
}

TEST_F(SetConverterTest, ProfileEditorOkSaveAsAndDelete) {
  ASSERT_TRUE(store_.IsOpen());
  TConverterArray items = {Download("clip.flv", dscFinished)};
  // Built first because its constructor fills items[0], whose EncodeParam the editor below starts
  // from.
  TFrmSetConverter options(store_, items);
  // The lambda returns the fallback text, so the captions do not depend on a language table.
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
  // The first user profile gets ID 9000, kept as text in the store and as a FourCC in the editor.
  // The description is the typed name plus the format: with a Format of ".avi" it would read "My
  // set ( *.avi)".
  editor.btSaveAsClick("My set");
  ASSERT_EQ(store_.UserCount(), 1);
  TXMlNodeData saved;
  store_.GetUser(0, saved);
  EXPECT_EQ(saved.ID, u"9000");
  EXPECT_EQ(QString::fromStdU16String(saved.Description).toStdString(),
            "My set ( *" + QString::fromStdU16String(saved.Format).toStdString() + ")");
  EXPECT_EQ(editor.cboformat->currentIndex(), editor.cboformat->count() - 1);
  EXPECT_EQ(editor.FormatID(), StringToFourCC("9000"));
  EXPECT_EQ(editor.cboReso->currentText(), "320*240");

  // OK: the values rounded to 16 into the record and the settings.
  editor.cboReso->setEditText("1920*1080");
  // Sizes are rounded down to a multiple of 16: 1920 is 120 * 16 and stays, while 1080 / 16 is
  // 67.5, so the height becomes 67 * 16 = 1072.
  editor.btnOkClick();
  EXPECT_EQ(editor.ModalResult(), TFramedDialog::mrOk);
  EXPECT_EQ(editor.Param().Width, 1920);
  EXPECT_EQ(editor.Param().Height, 1072);
  EXPECT_EQ(ReadSettingInt(settings::Height, 0), 1072);

  // Delete: the line above, skipping the separator.
  editor.btnDeleteClick();
  EXPECT_EQ(store_.UserCount(), 0);
  EXPECT_EQ(editor.cboformat->currentIndex(), editor.cboformat->count() - 1);
  EXPECT_NE(editor.FormatID(), 0u);
}

TEST_F(SetConverterTest, EncoderListsItsOwnOptionsOrHasNone) {
  const std::vector<EncoderOption> x264 = EncoderOptions(StringToFourCC("H264"));
  EXPECT_TRUE(std::any_of(x264.begin(), x264.end(), [](const EncoderOption& o) { return o.name == "preset"; }));
  // A FourCC has four characters, hence the trailing space in "PCM ". With no options to list,
  // ShowCodecOptions must return at once, as a modal dialog would hold up the test.
  EXPECT_TRUE(EncoderOptions(StringToFourCC("PCM ")).empty());
  EXPECT_FALSE(ShowCodecOptions(nullptr, StringToFourCC("PCM "), "PCM")) << "no dialog, nothing shown";
  if (const char* shot = std::getenv("QW_SCREENSHOT")) {
    TFrmCodecOptions dialog("H.264 / AVC", x264);
    dialog.show();
    shelltest::Pump(100);
    dialog.grab().save(QString::fromLocal8Bit(shot).replace(".png", "-codec.png"), "PNG");
  }
}

// The width does not simply grow with the argument: 8 and 12 both give 70, 13 drops to 69 and 14
// gives 74. The cases sit on both sides of that change.
TEST(SetConverterLayout, SideButtonWidth) {
  EXPECT_EQ(TFrmSetConverter::SideButtonWidth(8), 70);
  EXPECT_EQ(TFrmSetConverter::SideButtonWidth(12), 70);
  EXPECT_EQ(TFrmSetConverter::SideButtonWidth(13), 69);
  EXPECT_EQ(TFrmSetConverter::SideButtonWidth(14), 74);
}

}  // namespace
