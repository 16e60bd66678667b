/*
 * Shows the program's settings on two pages, loads the stored values into the widgets and stores
 * them on Apply or OK. LayOut places the widgets from measured text sizes, so it runs after they
 * have their texts. The download folder is checked on Apply, after browsing and on leaving the
 * edit; leaving_ keeps a question box, which takes the focus, from starting a second check.
 * Messages, questions and folder windows go through the shared Hooks(), whose functions can be
 * replaced or left empty.
 */
#include "shell/settings/SysSetting.h"

#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>

#include <algorithm>
#include <utility>

#include "common/WideFileUtils.h"
#include "core/Folders.h"
#include "core/SettingsKeys.h"
#include "outside/language/PZLanguage.h"
#include "shell/widgets/FolderDialogs.h"
#include "shell/widgets/LanguageText.h"
#include "shell/widgets/MessageBox.h"
#include "shell/widgets/OpenInBrowser.h"

namespace {

using shelltext::Text;

constexpr int kBoxLeft = 6;  // the prompt page's boxes, inside their groups

// The dialog's questions through its hooks, titled "Info_Title".
class DialogUi : public SysSettingUi {
 public:
  explicit DialogUi(QWidget* owner) : owner_(owner) {}
  void info(std::string_view key) override { Message(key, false); }
  void error(std::string_view key) override { Message(key, true); }
  bool askYesNo(std::string_view key) override {
    const TSysSettingHooks& h = TFrmSysSetting::Hooks();
    return h.ask && h.ask(owner_, Text("Info_Title"), Text(key));
  }

 private:
  void Message(std::string_view key, bool isError) {
    // Only the folder write error has a built-in text to fall back on; another key without a text
    // gives an empty message.
    QString text = Text(key);
    if (text.isEmpty() && key == "INF_Folder_Write_Error")
      text = QStringLiteral("The folder can not write files ,choose another one");
    const TSysSettingHooks& h = TFrmSysSetting::Hooks();
    if (h.message) h.message(owner_, Text("Info_Title"), text, isError);
  }
  QWidget* owner_;
};

// The box carries no text of its own; LayOut puts a label beside it, and eventFilter passes the
// label's clicks on to the box.
QCheckBox* BoxOnly(QWidget* parent) {
  auto* b = new QCheckBox(parent);
  b->resize(b->sizeHint());
  return b;
}

QLabel* FitLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->adjustSize();
  return l;
}

}  // namespace

// ---- Spin edit

TStepSpinBox::TStepSpinBox(int typedMin, int typedMax, int stepMin, int stepMax, QWidget* parent)
    : QSpinBox(parent), stepMin_(stepMin), stepMax_(stepMax) {
  // Typing may reach the whole typed range, while the arrows keep to the separate step limits.
  setRange(typedMin, typedMax);
  resize(60, 22);
}

void TStepSpinBox::stepBy(int steps) {
  // The result is pulled into the step limits, not just stopped at them: with limits 1 and 10, a
  // typed 50 stepped down once becomes 49 and is clamped to 10. std::clamp needs stepMin_ to be no
  // greater than stepMax_.
  const long target = std::clamp<long>(static_cast<long>(value()) + steps, stepMin_, stepMax_);
  setValue(static_cast<int>(target));
  selectAll();
}

QAbstractSpinBox::StepEnabled TStepSpinBox::stepEnabled() const {
  StepEnabled e = StepNone;
  // Outside the limits only the arrow leading back stays enabled: at 50 with limits 1 and 10, down
  // works and up does not.
  if (value() < stepMax_) e |= StepUpEnabled;
  if (value() > stepMin_) e |= StepDownEnabled;
  return e;
}

// ---- Dialog

TSysSettingHooks& TFrmSysSetting::Hooks() {
  // One set for the whole program, built at the first call and handed out by reference. Callers
  // look it up at each use, so replacing a function also changes a dialog that is already open.
  static TSysSettingHooks hooks = [] {
    TSysSettingHooks h;
    h.message = [](QWidget* owner, const QString& title, const QString& text, bool error) {
      QMessageBox box(error ? QMessageBox::Critical : QMessageBox::Information, title, text, QMessageBox::Ok, owner);
      box.setTextFormat(Qt::PlainText);  // a folder's name as written
      WidenForTitle(box);
      box.exec();
    };
    h.ask = [](QWidget* owner, const QString& title, const QString& text) {
      QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, owner);
      box.setTextFormat(Qt::PlainText);
      WidenForTitle(box);
      return box.exec() == QMessageBox::Yes;
    };
    h.pickFolder = [](QWidget* owner, const QString& title, std::u16string& folder) {
      return BrowseForFolder(owner, title.toStdU16String(), u"", folder);
    };
    h.openFolder = [](QWidget* owner, const QString& folder) { OpenFolderOrSay(folder.toStdString(), owner); };
    return h;
  }();
  return hooks;
}

TFrmSysSetting::TFrmSysSetting(QWidget* parent) : TFramedDialog(439, 484, parent) {
  lblSetting_Caption = MakeTitle(new QLabel(Text("Common_SettingCaption"), this));

  SysSetPage = new QTabWidget(this);
  SysSetPage->setGeometry(10, 40, 419, 385);
  TabCommon = new QWidget;
  TabPrompt = new QWidget;
  SysSetPage->addTab(TabCommon, Text("Common_Page1"));
  SysSetPage->addTab(TabPrompt, Text("common_page3"));

  // General page.
  gpboxSetting = new QGroupBox(Text("Confirmation_pro"), TabCommon);
  gpboxSetting->setGeometry(8, 8, 397, 104);
  cbShowCnFrm = new QCheckBox(Text("Common_ShowConverter"), gpboxSetting);
  cbAskDelete = new QCheckBox(Text("Common_AskDelete"), gpboxSetting);
  ChkbshowAction = new QCheckBox(Text("Settting_showAction_frm"), gpboxSetting);
  Gpboxcomform = new QGroupBox(Text("Downloading_Setting"), TabCommon);
  cbSinffer = new QCheckBox(Text("Common_AutoSniffer"), Gpboxcomform);
  lblDownLoadCount = FitLabel(Text("Common_DowmloadCount"), Gpboxcomform);
  RzSpDownCount =
      new TStepSpinBox(kDownloadCountTypedMin, kDownloadCountTypedMax, 1, kDownloadCountStepMax, Gpboxcomform);
  DowmloadCountEX = FitLabel(Text("Common_DowmloadCountEX"), Gpboxcomform);
  lblDownLoadPath = FitLabel(Text("Lbl_DownLoad_Path"), TabCommon);
  beOutdir = new QLineEdit(TabCommon);
  beOutdirButton = new QToolButton(TabCommon);
  beOutdirButton->setText(QStringLiteral("..."));
  beOutdirButton->setToolTip(Text("INF_Select_Folder"));
  btnOpenLoadfolder = MakeButton(Text("btn_OpenLoad_folder"));
  // LayOut gives this button coordinates within the page, so the page must be its parent.
  btnOpenLoadfolder->setParent(TabCommon);

  // Prompt page.
  gboxprompt = new QGroupBox(Text("common_page3"), TabPrompt);
  cbPromptSinffer = BoxOnly(gboxprompt);
  lbl_PromptSinffer = FitLabel(Text("Common_promptSniffer"), gboxprompt);
  chkboxSound = BoxOnly(gboxprompt);
  lbl_Sound = FitLabel(Text("checkbox_AutoSound"), gboxprompt);
  GroupBoxPoP = new QGroupBox(Text("Settings_POP_Windins"), TabPrompt);
  rb_AutoName = new QRadioButton(Text("SetttingPOP_Auto"), GroupBoxPoP);
  rb_NoAuto = new QRadioButton(GroupBoxPoP);
  rb_NoAuto->resize(rb_NoAuto->sizeHint());
  lbl_NoAuto1 = FitLabel(Text("Settting_POP_no1"), GroupBoxPoP);
  lbl_NoAuto1_1 = FitLabel(Text("Settting_POP_no_add"), GroupBoxPoP);
  CbTime =
      new TStepSpinBox(kPromptTimeTypedMin, kPromptTimeTypedMax, kPromptTimeStepMin, kPromptTimeStepMax, GroupBoxPoP);
  lbl_NoAuto2 = FitLabel(Text("Settting_POP_no2"), GroupBoxPoP);
  for (QLabel* l : {lbl_PromptSinffer, lbl_Sound, lbl_NoAuto1, lbl_NoAuto2}) l->installEventFilter(this);
  beOutdir->installEventFilter(this);

  btnOk = MakeButton(Text("Common_ok"));
  btnCancel = MakeButton(Text("Common_Cancel"));
  btnApply = MakeButton(Text("Common_Apply"));
  SetDefaultButton(btnOk);

  LayOut();
  LoadValues();
  SysSetPage->setCurrentWidget(TabCommon);

  connect(btnOk, &QAbstractButton::clicked, this, &TFrmSysSetting::btnOkClick);
  connect(btnCancel, &QAbstractButton::clicked, this, &TFrmSysSetting::btnCancelClick);
  connect(btnApply, &QAbstractButton::clicked, this, [this] { btnApplyClick(); });
  connect(btnOpenLoadfolder, &QAbstractButton::clicked, this, &TFrmSysSetting::btnOpenLoadfolderClick);
  connect(beOutdirButton, &QAbstractButton::clicked, this, &TFrmSysSetting::beOutdirButtonClick);
  connect(beOutdir, &QLineEdit::editingFinished, this, &TFrmSysSetting::beOutdirExit);
}

void TFrmSysSetting::LayOut() {
  // General page: the groups and the folder row stacked, the count sentence
  // flowing after its label.
  const int groupWidth = gpboxSetting->width();
  int y = 22;
  for (QCheckBox* b : {cbShowCnFrm, cbAskDelete, ChkbshowAction}) {
    b->setGeometry(12, y, groupWidth - 20, b->sizeHint().height());
    y += 26;
  }
  // QRect's right() and bottom() give the last pixel inside, hence the + 1 before each gap in this
  // method. The first group covers 8 to 111, so this one starts at 111 + 1 + 5 = 117, and the
  // folder label at 202 + 1 + 5 = 208.
  Gpboxcomform->setGeometry(8, gpboxSetting->geometry().bottom() + 1 + 5, groupWidth, 86);
  cbSinffer->setGeometry(12, 22, groupWidth - 20, cbSinffer->sizeHint().height());
  lblDownLoadCount->move(12, 54);
  RzSpDownCount->move(lblDownLoadCount->geometry().right() + 1 + 2,
                      lblDownLoadCount->y() + (lblDownLoadCount->height() - RzSpDownCount->height()) / 2);
  DowmloadCountEX->move(RzSpDownCount->geometry().right() + 1 + 2, lblDownLoadCount->y());
  lblDownLoadPath->move(8, Gpboxcomform->geometry().bottom() + 1 + 5);
  const int editTop = lblDownLoadPath->geometry().bottom() + 1 + 10;
  // The row is built from the right: the open button ends at the groups' right edge, 397 + 8 =
  // 405, the browse button sits 6 px before it, and the edit takes what is left between 8 and the
  // browse button.
  btnOpenLoadfolder->move(groupWidth + 8 - btnOpenLoadfolder->width(), editTop - 2);
  beOutdirButton->setGeometry(btnOpenLoadfolder->x() - 6 - 24, editTop, 24, 22);
  beOutdir->setGeometry(8, editTop, beOutdirButton->x() - 8, 22);

  // Prompt page: boxes at one left offset, each label 2 px right of its box.
  gboxprompt->setGeometry(8, 8, groupWidth, 84);
  auto boxRow = [](QWidget* box, QLabel* label, int top) {
    box->move(kBoxLeft, top);
    label->move(box->geometry().right() + 1 + 2, top + (box->height() - label->height()) / 2);
  };
  boxRow(cbPromptSinffer, lbl_PromptSinffer, 24);
  boxRow(chkboxSound, lbl_Sound, 52);
  GroupBoxPoP->setGeometry(8, gboxprompt->geometry().bottom() + 1 + 8, groupWidth, 120);
  rb_AutoName->setGeometry(kBoxLeft, 24, groupWidth - 2 * kBoxLeft, rb_AutoName->sizeHint().height());
  boxRow(rb_NoAuto, lbl_NoAuto1, 54);

  // The seconds field follows the sentence, wrapping when it does not fit.
  const int inner = GroupBoxPoP->width() - kBoxLeft;
  const int lineGap = 6;
  const int left = lbl_NoAuto1->x();
  int nextTop = lbl_NoAuto1->geometry().bottom() + 1 + lineGap;
  // With an added text the field goes on the second line behind it. Without one it stays on the
  // first line if it ends within inner, which is 397 - 6 = 391: the 60 px field fits while after
  // is at most 331.
  if (!lbl_NoAuto1_1->text().isEmpty()) {
    lbl_NoAuto1_1->setVisible(true);
    lbl_NoAuto1_1->move(left, nextTop);
    CbTime->move(lbl_NoAuto1_1->geometry().right() + 1 + 2, nextTop - (CbTime->height() - lbl_NoAuto1_1->height()) / 2);
  } else {
    lbl_NoAuto1_1->setVisible(false);
    const int after = lbl_NoAuto1->geometry().right() + 1 + 2;
    if (after + CbTime->width() <= inner)
      CbTime->move(after, lbl_NoAuto1->y() - (CbTime->height() - lbl_NoAuto1->height()) / 2);
    else
      CbTime->move(left, nextTop);
  }
  const int afterTime = CbTime->geometry().right() + 1 + 2;
  // The last text follows the field if it fits, or else starts a new line below both the first
  // line and the field, whichever ends lower.
  if (afterTime + lbl_NoAuto2->width() <= inner)
    lbl_NoAuto2->move(afterTime, CbTime->y() + (CbTime->height() - lbl_NoAuto2->height()) / 2);
  else
    lbl_NoAuto2->move(left, std::max(nextTop, CbTime->geometry().bottom() + 1 + lineGap));

  // Buttons at the bottom right.
  int x = width() - 12;
  // Placed from right to left, so Apply is outermost and OK innermost. The first x is 439 - 12 =
  // 427; a button 75 px wide would land at 352 and the next one would end at 344.
  for (SkinButton* b : {btnApply, btnCancel, btnOk}) {
    x -= b->width();
    b->move(x, height() - 12 - b->height());
    x -= 8;
  }
}

// The spin boxes pull a number outside their typed range into it, so the next Apply stores the
// changed number even if the user touched nothing.
void TFrmSysSetting::LoadValues() {
  const SysSettingValues v = LoadSysSettings();
  cbSinffer->setChecked(v.autoSniffer);
  cbShowCnFrm->setChecked(v.showConverter);
  cbAskDelete->setChecked(v.askDelete);
  RzSpDownCount->setValue(v.downloadCount);
  beOutdir->setText(QString::fromStdU16String(v.downloadPath));
  cbPromptSinffer->setChecked(v.promptSniffer);
  CbTime->setValue(v.promptTime);
  (v.autoClosePrompt ? rb_AutoName : rb_NoAuto)->setChecked(true);
  chkboxSound->setChecked(v.autoSound);
  ChkbshowAction->setChecked(v.showCloseAction);
}

// The mirror of LoadValues. Apply hands the whole struct to StoreSysSettings, so a field missed
// here would go there with its initial value instead of the user's.
SysSettingValues TFrmSysSetting::Values() const {
  SysSettingValues v;
  v.autoSniffer = cbSinffer->isChecked();
  v.showConverter = cbShowCnFrm->isChecked();
  v.askDelete = cbAskDelete->isChecked();
  v.showCloseAction = ChkbshowAction->isChecked();
  v.downloadCount = RzSpDownCount->value();
  v.downloadPath = beOutdir->text().toStdU16String();
  v.promptSniffer = cbPromptSinffer->isChecked();
  v.autoSound = chkboxSound->isChecked();
  v.autoClosePrompt = rb_AutoName->isChecked();
  v.promptTime = CbTime->value();
  return v;
}

// Returns false when the folder was refused; StoreSysSettings has then not been called, and the
// page with the edit is brought up for correction.
bool TFrmSysSetting::btnApplyClick() {
  DialogUi ui(this);
  // Checked here too: a click on Apply may come before the edit's own check.
  // The question's box takes the focus from the edit; its own check must not
  // ask a second time meanwhile.
  const bool wasLeaving = std::exchange(leaving_, true);
  const std::optional<std::u16string> folder = CheckDownloadFolderForApply(ui, beOutdir->text().toStdU16String());
  // The earlier value is put back rather than false, so a call made during beOutdirExit leaves
  // that check's guard standing.
  leaving_ = wasLeaving;
  if (!folder) {
    SysSetPage->setCurrentWidget(TabCommon);
    beOutdir->setFocus(Qt::OtherFocusReason);
    beOutdir->selectAll();
    return false;
  }
  // The folder handed back by the check goes into the edit first, because Values() reads it from
  // there.
  beOutdir->setText(QString::fromStdU16String(*folder));
  StoreSysSettings(Values());
  changes_.downloadFolder = WideToUtf8(*folder);
  return true;
}

void TFrmSysSetting::btnOkClick() {
  if (btnApplyClick()) Done(mrOk);
}

void TFrmSysSetting::btnOpenLoadfolderClick() {
  // Works on the text as it stands in the edit, applied or not. Text that is not a whole path, or
  // a folder that EnsureFolder reports as failed, ends the click here.
  const std::u16string folder = NormaliseFolderText(beOutdir->text().toStdU16String());
  if (!IsWholeFolderPath(folder)) return;
  if (!EnsureFolder(WideToUtf8(folder))) return;
  if (Hooks().openFolder) Hooks().openFolder(this, QString::fromStdU16String(folder));
}

void TFrmSysSetting::beOutdirButtonClick() {
  // Read before setText below overwrites it, as the check is given the former text too.
  const std::u16string previous = beOutdir->text().toStdU16String();
  std::u16string chosen;
  if (!Hooks().pickFolder || !Hooks().pickFolder(this, Text("INF_Select_Folder"), chosen)) return;
  DialogUi ui(this);
  beOutdir->setText(QString::fromStdU16String(chosen));
  ShowFolderResult(CheckFolderOnBrowse(ui, chosen, previous));
}

void TFrmSysSetting::beOutdirExit() {
  // The edit also loses the focus when the dialog closes: Cancel checks nothing.
  if (leaving_ || ModalResult() != mrNone) return;
  leaving_ = true;
  DialogUi ui(this);
  // Unlike browsing, this check is given the folder from the settings, since the edit's earlier
  // text is gone by now.
  const std::u16string stored = ReadSettingStr(settings::DownloadPath, u"");
  ShowFolderResult(CheckFolderOnLeave(ui, beOutdir->text().toStdU16String(), stored));
  leaving_ = false;
}

void TFrmSysSetting::ShowFolderResult(const FolderEditResult& r) {
  const QString text = QString::fromStdU16String(r.text);
  // Setting the same text again would move the cursor for nothing.
  if (beOutdir->text() != text) beOutdir->setText(text);
  // QLineEdit's setText clears this flag by itself; this line covers the case where the text was
  // the same and was not set.
  beOutdir->setModified(false);
  if (r.refocus) {
    beOutdir->setFocus(Qt::OtherFocusReason);
    beOutdir->selectAll();
  }
}

bool TFrmSysSetting::eventFilter(QObject* watched, QEvent* e) {
  // Enter in the folder edit checks the folder; it does not press OK.
  if (watched == beOutdir && e->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(e)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      beOutdirExit();
      // The edit does not see the key either, so it sends no editingFinished of its own and the
      // folder is checked once.
      return true;
    }
  }
  if (e->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
    if (watched == lbl_PromptSinffer) cbPromptSinffer->toggle();
    if (watched == lbl_Sound) chkboxSound->toggle();
    // A click on either part of the sentence selects the radio button but, unlike the check boxes
    // above, never clears it.
    if ((watched == lbl_NoAuto1 || watched == lbl_NoAuto2) && !rb_NoAuto->isChecked()) rb_NoAuto->setChecked(true);
  }
  return TFramedDialog::eventFilter(watched, e);
}
