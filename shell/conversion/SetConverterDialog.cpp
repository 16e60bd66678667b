/*
 * Takes one batch of downloads through the choice of format and folder and hands on the jobs to
 * run. RunConversionOptions builds the dialog over its own copy of the items, and the constructor
 * already applies the stored format and folder, so the same object can be committed without being
 * shown. Later format changes, the parameter editor and OK write into those same items. CommitJobs
 * comes last: it asks about existing files through BoxCommitUi, which reads the ticks from the row
 * model, and then fires OnAccept.
 */
#include "shell/conversion/SetConverterDialog.h"

#include <QFileInfo>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>

#include <filesystem>

#include "common/WideFileUtils.h"
#include "core/Folders.h"
#include "core/LanguageTexts.h"
#include "core/SettingsKeys.h"
#include "core/TextFormat.h"
#include "outside/language/PZLanguage.h"
#include "outside/log/PZLog.h"
#include "outside/media/EncoderFormats.h"
#include "shell/conversion/ConverterList.h"
#include "shell/conversion/ParamSettingDialog.h"
#include "shell/widgets/FolderDialogs.h"
#include "shell/widgets/LanguageText.h"
#include "shell/widgets/OpenInBrowser.h"
#include "shell/widgets/OutsideText.h"

namespace {

using shelltext::Text;

using shelltext::Label;

// The overwrite questions with real boxes; closing a box is its own answer.
class BoxCommitUi : public CommitJobsUi {
 public:
  BoxCommitUi(QWidget* owner, QStandardItemModel* rows) : owner_(owner), rows_(rows) {}
  int rowCount() override { return rows_->rowCount(); }
  bool rowChecked(int row) override { return rows_->item(row, 0)->checkState() == Qt::Checked; }
  void setRowChecked(int row, bool checked) override {
    rows_->item(row, 0)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
  }
  // The error_code form gives false when the lookup itself fails, for instance on an unreadable
  // folder, so such a path counts as not existing and no exception is thrown for it.
  bool fileExists(std::u16string_view path) override {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(WideToUtf8(path)), ec);
  }
  // The answer is found by comparing the clicked button's pointer with those made here. The two
  // "all" buttons exist only when fourButtons is set, so their pointers are tested for null first.
  OverwriteAnswer askOverwrite(std::u16string_view text, bool fourButtons) override {
    QMessageBox box(QMessageBox::Question, Text("Info_Title"), QString::fromStdU16String(std::u16string(text)),
                    QMessageBox::NoButton, owner_);
    // File names may hold characters such as < or &, which automatic rich text could take for
    // markup.
    box.setTextFormat(Qt::PlainText);
    QAbstractButton* yes = box.addButton(QMessageBox::Yes);
    QAbstractButton* no = box.addButton(QMessageBox::No);
    QAbstractButton* noAll = fourButtons ? box.addButton(QMessageBox::NoToAll) : nullptr;
    QAbstractButton* yesAll = fourButtons ? box.addButton(QMessageBox::YesToAll) : nullptr;
    // The window's close button must not count as "No".
    QAbstractButton* closed = box.addButton(QMessageBox::Cancel);
    closed->hide();
    // Escape and the title bar's close now report this hidden button, which matches none of the
    // tests below and so ends as Closed.
    box.setEscapeButton(closed);
    box.exec();
    QAbstractButton* c = box.clickedButton();
    if (c == yes) return OverwriteAnswer::Yes;
    if (c == no) return OverwriteAnswer::No;
    if (noAll && c == noAll) return OverwriteAnswer::NoToAll;
    if (yesAll && c == yesAll) return OverwriteAnswer::YesToAll;
    return OverwriteAnswer::Closed;
  }
  void folderError(std::string_view key, std::u16string_view folder) override {
    QString text = Text(key);
    text.replace(QStringLiteral("%s"), QString::fromStdU16String(std::u16string(folder)));
    QMessageBox::warning(owner_, Text("Info_Title"), AsWritten(text));
  }
  bool ensureWritableFolder(std::u16string_view folder) override {
    const std::string f = WideToUtf8(folder);
    // Creation comes first because isWritable is false for a folder that does not exist yet.
    if (!EnsureFolder(f)) return false;
    return QFileInfo(QString::fromStdString(f)).isWritable();
  }

 private:
  // Neither pointer is owned; owner and rows must live as long as this object, which CommitJobs
  // keeps only for one call.
  QWidget* owner_;
  QStandardItemModel* rows_;
};

}  // namespace

// The items arrive by value and the dialog refers to this copy, so a cancelled run leaves the
// caller's batch unchanged. An empty result covers a missing store, a cancel and a refused commit
// alike.
std::vector<TConverterItem> RunConversionOptions(TXMLProductionFormat* store, QWidget* owner, TConverterArray items,
                                                 const std::vector<std::u16string>& taken) {
  std::vector<TConverterItem> accepted;
  if (!store || !store->IsOpen()) {
    PZLog("Conversion: no format profiles");
    return accepted;
  }
  TFrmSetConverter dialog(*store, items, owner);
  dialog.taken = taken;
  // Runs inside CommitJobs, while both the list and the dialog are alive. If the commit stops
  // early it never runs and the list stays empty.
  dialog.OnAccept = [&accepted](TConverterArray& a) { accepted = a; };
  // With a value other than 1 the window is never shown, and the format, folder and ticks set by
  // the constructor are committed as they stand.
  if (ReadSettingInt(settings::ShowConverter, 1) == 1) {
    if (dialog.ShowModal(owner) == TFramedDialog::mrOk) dialog.CommitJobs();
  } else {
    dialog.CommitJobs();
  }
  return accepted;
}

// A caption of 12 characters gives 5 * 12 + 4 = 64, which is under 66 and becomes 70; one of 13
// gives 69 and is kept.
int TFrmSetConverter::SideButtonWidth(int longerCaptionLength) {
  const int w = 5 * longerCaptionLength + 4;
  return w < 66 ? 70 : w;
}

// The items are held by reference and must outlive the dialog. The handlers are connected at the
// very end, so filling the widgets here triggers none of them.
TFrmSetConverter::TFrmSetConverter(TXMLProductionFormat& store, TConverterArray& items, QWidget* parent)
    : TFramedDialog(560, 420, parent), store_(store), items_(items) {
  // Captions.
  lblTitle = MakeTitle(new QLabel(Text("FrmConverter_Caption"), this));
  lblConverterFile = Label(this, Text("lbl_ConverteringFile"), 16, 44);
  VST3 = new QTreeView(this);
  VST3->setGeometry(16, 64, width() - 32, 180);
  VST3->setRootIsDecorated(false);
  VST3->setStyleSheet(QStringLiteral("QHeaderView::section { background: rgb(236,238,242); border: none; }"));
  rows = new QStandardItemModel(0, 3, VST3);
  rows->setHorizontalHeaderLabels({Text("column_FileName"), Text("column_Size"), Text("column_Url")});
  VST3->setModel(rows);
  VST3->setColumnWidth(0, 150);
  VST3->setColumnWidth(2, 300);
  KeepColumnMinimums(VST3->header(), {150, 50, 300});
  lblFormat = Label(this, Text("lbl_ConverterFormat"), 16, 262);
  lblDir = Label(this, Text("lbl_ConverterDir"), 16, 296);
  // QRect's right() is the last pixel inside the label, hence + 1 for its edge and + 3 for the
  // gap. If the wider label ends at pixel 95, both fields start at 99.
  const int fieldX = std::max(lblFormat->geometry().right(), lblDir->geometry().right()) + 1 + 3;
  const QString settingText = Text("lbl_ConverterSetting"), browseText = Text("lbl_ConverterBrowse");
  // One width, taken from the longer caption, serves both buttons, so the two fields beside them
  // end at the same x.
  const int sideW = SideButtonWidth(static_cast<int>(std::max(settingText.size(), browseText.size())));
  btnSetting = MakeButton(settingText);
  btnBrowse = MakeButton(browseText);
  for (SkinButton* b : {btnSetting, btnBrowse}) b->resize(sideW, b->height());
  btnSetting->move(width() - 16 - sideW, 258);
  btnBrowse->move(width() - 16 - sideW, 292);
  cboFormat = new QComboBox(this);
  cboFormat->setMaxVisibleItems(50);
  cboFormat->setGeometry(fieldX, 258, btnSetting->x() - 6 - fieldX, 24);
  beOutdir = new QLineEdit(this);
  beOutdir->setGeometry(fieldX, 292, btnBrowse->x() - 6 - fieldX, 24);
  QAction* pick = beOutdir->addAction(style()->standardIcon(QStyle::SP_DirOpenIcon), QLineEdit::TrailingPosition);
  RZcbAsk = new QCheckBox(Text("lbl_ConverterAsk"), this);
  RZcbAsk->move(16, 334);
  RZcbAsk->adjustSize();
  lbl_Ask = new QLabel(Text("lbl_ConverterAsk2"), this);
  // A second line of text needs room, so the tick box moves up from 334 to 319 and the label goes
  // under it, indented by 20.
  if (!lbl_Ask->text().isEmpty()) {
    RZcbAsk->move(16, 334 - 15);
    lbl_Ask->move(RZcbAsk->x() + 20, RZcbAsk->geometry().bottom() + 1 + 2);
    lbl_Ask->adjustSize();
  } else {
    lbl_Ask->hide();
  }
  btnOk = MakeButton(Text("BtnOk_Caption"));
  btnCancel = MakeButton(Text("BtnCancel_Caption"));
  btnCancel->move(width() - 16 - btnCancel->width(), height() - btnCancel->height() - 14);
  btnOk->move(btnCancel->x() - 8 - btnOk->width(), btnCancel->y());
  SetDefaultButton(btnOk);

  // Must run before CurrentId is used below, since that reads both the combo box and lines_.
  FillFormatList();

  const std::u16string folder = EnsureOutputFolder();
  // Remembered so that btnOkClick can tell whether the user changed the folder.
  initialFolder_ = folder;
  beOutdir->setText(QString::fromStdU16String(folder));
  beOutdir->end(false);

  // The jobs get their format and folder here, before any window appears, because the unshown path
  // goes straight on to CommitJobs. An unknown code raises the flag that makes CommitJobs refuse.
  if (ApplyFormatToItems(store_, media::EncoderFormats(), CurrentId(), folder, items_) == ProfileResult::UnknownFourCC)
    ShowFormatMissing();
  UpdateSettingButton(CurrentId());

  // Rows: a copy of each download; a partial one starts unticked.
  for (const TConverterItem& item : items_) {
    // QFileInfo cuts the path down to its last part for the column.
    const QString name = QFileInfo(QString::fromStdString(taskrec::FileNameOf(item.Download.Task))).fileName();
    auto* c0 = new QStandardItem(name);
    c0->setCheckable(true);
    c0->setEditable(false);
    c0->setCheckState(item.Download.State == dscFailed ? Qt::Unchecked : Qt::Checked);
    auto* c1 = new QStandardItem(QString::fromStdString(FormatSize(item.Download.Task.TotalSize)));
    const TSnifferReport& rep = item.Download.Task.report;
    auto* c2 = new QStandardItem(
        QString::fromStdString(ShowableName(std::string(FieldView(rep.szHost)) + std::string(FieldView(rep.szUrl)))));
    for (QStandardItem* c : {c1, c2}) c->setEditable(false);
    rows->appendRow({c0, c1, c2});
  }
  VST3->setStyleSheet(VST3->styleSheet() + QStringLiteral(" QTreeView::item { height: 24px; }"));
  // The tick is the setting reversed: 0 shows as ticked, 1 as clear. btnOkClick turns it back the
  // same way.
  RZcbAsk->setChecked(ReadSettingInt(settings::ShowConverter, 1) == 0);

  connect(cboFormat, &QComboBox::currentIndexChanged, this, &TFrmSetConverter::cboFormatChange);
  connect(btnSetting, &QAbstractButton::clicked, this, &TFrmSetConverter::btnSettingClick);
  connect(pick, &QAction::triggered, this, [this] {
    std::u16string chosen;
    if (!BrowseForFolder(this, MLGetText("INF_Select_Folder"), beOutdir->text().toStdU16String(), chosen)) return;
    // setText does not emit editingFinished, so a picked folder is tested here before it goes into
    // the field.
    if (!std::filesystem::is_directory(std::filesystem::path(WideToUtf8(chosen)))) {
      QMessageBox::information(this, Text("Info_Title"), Text("INF_Folder_UnExists"));
      return;
    }
    beOutdir->setText(QString::fromStdU16String(chosen));
  });
  // editingFinished comes on Return or when the field loses focus, not at each key, so a
  // half-typed path is not checked.
  connect(beOutdir, &QLineEdit::editingFinished, this,
          [this] { CheckOutputFolder(this, beOutdir, Utf8ToWide(ProductFolder())); });
  connect(btnBrowse, &QAbstractButton::clicked, this, [this] {
    const QString dir = beOutdir->text().trimmed();
    // The folder may not exist yet, so it is created before the attempt to open it.
    EnsureFolder(dir.toStdString());
    OpenFolderOrSay(dir.toStdString(), this);
  });
  connect(btnOk, &QAbstractButton::clicked, this, &TFrmSetConverter::btnOkClick);
  connect(btnCancel, &QAbstractButton::clicked, this, [this] { Done(mrCancel); });
}

// Gives 0 when nothing is selected or the list is empty, the same value a separator line carries.
// It relies on combo line n being lines_[n].
FourCC TFrmSetConverter::CurrentId() const {
  const int i = cboFormat->currentIndex();
  return i >= 0 && i < static_cast<int>(lines_.size()) ? lines_[static_cast<std::size_t>(i)].id : 0;
}

// Rebuilds lines_ and the combo box together, in the same order. Clearing, adding and selecting
// can each emit currentIndexChanged, so filling_ holds cboFormatChange off until the list is
// complete.
void TFrmSetConverter::FillFormatList() {
  filling_ = true;
  const FourCC stored = static_cast<FourCC>(ReadSettingInt(settings::FormatID, 0));
  lines_ = BuildFormatLines(store_, media::EncoderFormats(), kDialogUserSeparator, false,
                            [](std::u16string_view id, const std::u16string& fallback) {
                              return LanguageTextOrDefault(WideToUtf8(id), &fallback);
                            });
  cboFormat->clear();
  for (const FormatLine& l : lines_) cboFormat->addItem(QString::fromStdU16String(l.text), static_cast<uint>(l.id));
  // A stored id of 0, or one that is not in the list, gives -1. The first line is then selected
  // and stored at once, so setting and box agree; with no lines at all, at stays -1 and nothing is
  // selected.
  int at = stored ? FindFormatLine(lines_, stored) : -1;
  if (at < 0 && !lines_.empty()) {
    at = 0;
    PZSetConfigInt(settings::FormatID, static_cast<int>(lines_[0].id));
  }
  cboFormat->setCurrentIndex(at);
  filling_ = false;
}

// Exceptions are caught and logged here because Qt does not support them leaving a slot.
void TFrmSetConverter::cboFormatChange(int index) {
  if (filling_ || index < 0) return;
  try {
    const FourCC id = lines_[static_cast<std::size_t>(index)].id;
    if (id == 0) {
      // Id 0 marks a separator, which is no format. The setting still holds the format from before
      // this choice, so it can guide which line to jump to. Selecting that line runs this handler
      // again, and the real work is done in that inner call.
      const int to =
          SeparatorFallbackLine(lines_, index, store_, static_cast<FourCC>(ReadSettingInt(settings::FormatID, 0)));
      if (to < 0) {
        PZSetConfigInt(settings::FormatID, 0);
        return;
      }
      cboFormat->setCurrentIndex(to);  // handled again
      return;
    }
    PZSetConfigInt(settings::FormatID, static_cast<int>(id));
    // The jobs' folder is there before any job names it.
    const std::string folder = CurrentOutputFolder();
    // A failure is only logged; the new format still goes into the jobs.
    if (!EnsureFolder(folder)) PZLog("Cannot create folder " + folder);
    if (ChangeFormat(store_, media::EncoderFormats(), id, items_) == ProfileResult::UnknownFourCC) ShowFormatMissing();
    UpdateSettingButton(id);
  } catch (const std::exception& e) {
    PZLog(std::string("ApplicationOnException:") + e.what());
  }
}

// Only a profile that is found and is marked COPY disables the button, so an id the store does not
// know leaves it enabled.
void TFrmSetConverter::UpdateSettingButton(FourCC id) {
  // Streams copied as they are have nothing to set up.
  TXMlNodeData p;
  btnSetting->setEnabled(!(store_.FindByID(Utf8ToWide(FourCCToString(id)), p) && p.FourCC == u"COPY"));
}

QWidget* TFrmSetConverter::QuestionOwner() {
  // Not shown (System.ShowConverter 0): the questions stand over the main window.
  if (!isVisible() && parentWidget()) return parentWidget()->window();
  return this;
}

void TFrmSetConverter::ShowFormatMissing() {
  // Set before the box opens and never cleared in this class, so CommitJobs refuses for the rest
  // of the dialog's life.
  unknownFormat_ = true;
  QMessageBox::warning(this, Text("Info_Title"), Text("INF_UnKnw_Fourcc"));
}

// editorOpen_ stops a second click from opening another editor while the first one's modal loop
// runs. It is reset after the catch, so a caught exception does not leave the button dead.
void TFrmSetConverter::btnSettingClick() {
  if (editorOpen_) return;
  editorOpen_ = true;
  try {
    // The first job's parameters stand for the whole batch. This is a copy, and an empty batch
    // starts from a zeroed record.
    TEncodeParam rec = items_.empty() ? MakeZeroed<TEncodeParam>() : items_[0].Job.EncodeParam;
    TFrmParamSetting editor(store_, CurrentId(), lines_, rec, this);
    // Only OK changes the jobs and the stored profile; a closed editor leaves both.
    if (editor.ShowModal(this) == mrOk) {
      // Stored before FillFormatList runs below, because that selects its line by this setting;
      // the box thus follows the format picked in the editor.
      PZSetConfigInt(settings::FormatID, static_cast<int>(editor.FormatID()));
      ApplyEditorParam(store_, editor.FormatID(), editor.Param(), items_);
    }
    // Runs after a cancel too. Since cboFormatChange is held off during the refill, the jobs must
    // already have their new parameters from ApplyEditorParam.
    FillFormatList();
    UpdateSettingButton(CurrentId());
  } catch (const std::exception& e) {
    PZLog(std::string("ApplicationOnException:") + e.what());
  }
  editorOpen_ = false;
}

void TFrmSetConverter::btnOkClick() {
  PZSetConfigInt(settings::ShowConverter, RZcbAsk->isChecked() ? 0 : 1);
  const std::u16string folder = beOutdir->text().trimmed().toStdU16String();
  // Only a changed folder is stored. Text that differs from the initial folder just by blanks
  // around it is trimmed to the same value and leaves the setting alone.
  if (folder != initialFolder_) PZSetConfigStr(settings::OutputPath, folder);
  // Done without that condition, so the jobs carry the folder shown in the field when OK is
  // pressed.
  ApplyOutputFolder(folder, items_);
  Done(mrOk);
}

bool TFrmSetConverter::CommitJobs() {
  if (!OnAccept || rows->rowCount() == 0) return false;
  // A profile no table knows would send wrong codecs.
  if (unknownFormat_) return false;
  BoxCommitUi ui(QuestionOwner(), rows);
  // The leading :: picks the free function; without it the name would find this method, which
  // takes no arguments. False means the batch was stopped and OnAccept must not fire.
  const bool go = ::CommitJobs(ui, items_, MLGetText("CopyFileExist"), taken);
  if (!go) return false;
  OnAccept(items_);
  return true;
}
