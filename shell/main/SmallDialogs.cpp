/*
 * Builds three framed dialogs: the delete question, the close question and the properties of one
 * download. Controls are placed by pixel in the constructors, with positions worked out from
 * neighbouring controls or from translated captions where their size matters. The two questions
 * pass their answers on through the settings store: the OK handler writes them first and then
 * calls Done, so a caller that sees mrOk can read them. The delete question also starts from its
 * stored choice, while the close question starts from fixed ones. The properties dialog only
 * displays its row and writes nothing.
 */
#include "shell/main/SmallDialogs.h"

#include <QFontMetrics>
#include <QMouseEvent>

#include "common/WideFileUtils.h"
#include "core/SettingsKeys.h"
#include "core/TextFormat.h"
#include "outside/language/PZLanguage.h"
#include "outside/log/PZLog.h"
#include "shell/widgets/LanguageText.h"
#include "shell/widgets/OutsideText.h"

namespace {

using shelltext::Text;

// The parent owns the label. The height is fixed at 18 pixels, which the vertical offsets in the
// constructors below count on.
QLabel* Label(QWidget* parent, const QString& text, int x, int y, int w = 280) {
  auto* l = new QLabel(text, parent);
  l->setGeometry(x, y, w, 18);
  return l;
}

// A path cut in the middle to fit `width`: the start of the folder, "…" and
// the whole file name; only a name too long by itself is cut too.
QString ElidePath(const QFontMetrics& fm, const QString& path, int width) {
  if (fm.horizontalAdvance(path) <= width) return path;
  // The slash stays with the name. For "/data/films/a.flv" it is at 11, giving "/a.flv" and the
  // folder "/data/films". If 100 pixels are available and the name takes 40, the folder is cut to
  // 60, giving something like "/da…/a.flv". A path without a slash (-1) or directly under the root
  // (0) has no folder to shorten.
  const qsizetype slash = path.lastIndexOf(u'/');
  if (slash > 0) {
    const QString name = path.mid(slash);
    const int room = width - fm.horizontalAdvance(name);
    // Below this width nothing useful of the folder would remain, so the whole path is cut in the
    // middle instead.
    if (room > fm.horizontalAdvance(QStringLiteral("/…")))
      return fm.elidedText(path.left(slash), Qt::ElideRight, room) + name;
  }
  return fm.elidedText(path, Qt::ElideMiddle, width);
}

}  // namespace

// ---- Delete confirmation

TfrmDeleteConfirm::TfrmDeleteConfirm(QWidget* parent) : TFramedDialog(355, 230, parent) {
  lblConfirmDel = MakeTitle(new QLabel(Text("lbl_ConfirmDel"), this));
  // The radio buttons carry no text. Their captions are separate labels, which is why eventFilter
  // has to turn a press on a label into a choice. Sharing this dialog as parent makes the two
  // buttons exclude each other.
  rbDeleteonly = new QRadioButton(this);
  rbDeleteonly->setGeometry(24, 56, 18, 18);
  lblDelOnlyList = Label(this, Text("lbl_AffirmDelonlyList"), 46, 56, 290);
  lblDelOnlyList2 = Label(this, Text("lbl_AffirmDelonlyList2"), 46, 74, 290);
  rbDeleteAllFile = new QRadioButton(this);
  rbDeleteAllFile->setGeometry(24, 94, 18, 18);
  lblInfo = Label(this, Text("lbl_AffirmDel"), 46, 94, 290);
  chbComfirm = new QCheckBox(Text("Cb_PromptAsk") + Text("Cb_PromptAskex"), this);
  chbComfirm->setGeometry(24, 136, 300, 20);
  // Some languages need a second line for the first choice. Each position then follows from the
  // one before, so the order of the moves matters: the button goes from 56 to 51, its label to 52,
  // the second line to 70, the other button to 92, its label to 93 and the check box to 115.
  // QRect::bottom() is top + height - 1, so a label at 52 ends at 69.
  if (!lblDelOnlyList2->text().isEmpty()) {
    rbDeleteonly->move(rbDeleteonly->x(), rbDeleteonly->y() - 5);
    lblDelOnlyList->move(lblDelOnlyList->x(), rbDeleteonly->y() + 1);
    lblDelOnlyList2->move(lblDelOnlyList->x(), lblDelOnlyList->geometry().bottom() + 1);
    rbDeleteAllFile->move(rbDeleteAllFile->x(), lblDelOnlyList2->geometry().bottom() + 5);
    lblInfo->move(lblInfo->x(), rbDeleteAllFile->y() + 1);
    chbComfirm->move(chbComfirm->x(), lblInfo->geometry().bottom() + 5);
  } else {
    lblDelOnlyList2->hide();
  }
  for (QLabel* l : {lblDelOnlyList, lblDelOnlyList2, lblInfo}) l->installEventFilter(this);
  btnOk = MakeButton(Text("BtnOk_Caption"));
  btnCancel = MakeButton(Text("BtnCancel_Caption"));
  // Cancel is placed first, from the lower right corner, because OK takes its position from it.
  btnCancel->move(width() - btnCancel->width() - 18, height() - btnCancel->height() - 16);
  btnOk->move(btnCancel->x() - btnOk->width() - 10, btnCancel->y());
  connect(btnOk, &QAbstractButton::clicked, this, &TfrmDeleteConfirm::btnOkClick);
  connect(btnCancel, &QAbstractButton::clicked, this, &TfrmDeleteConfirm::btnCancelClick);
  SetDefaultButton(btnOk);
  // The last confirmed choice is offered again; with nothing stored, 0 selects removal from the
  // list only.
  const int withFiles = ReadSettingInt(settings::DoDeleFiles, 0);
  (withFiles != 0 ? rbDeleteAllFile : rbDeleteonly)->setChecked(true);
  chbComfirm->setChecked(false);
}

// A press with any mouse button on lblInfo selects deleting the files; a press on either line of
// the other caption selects the list only. Returning true ends the handling of that press, and
// other events go on to the base class.
bool TfrmDeleteConfirm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress) {
    if (watched == lblInfo)
      rbDeleteAllFile->setChecked(true);
    else
      rbDeleteonly->setChecked(true);
    return true;
  }
  return TFramedDialog::eventFilter(watched, event);
}

void TfrmDeleteConfirm::btnOkClick() {
  // The sense is inverted: a ticked box stores 0, so AskDelete is 1 while the question is still
  // wanted.
  PZSetConfigInt(settings::AskDelete, chbComfirm->isChecked() ? 0 : 1);
  // Must match the constructor, where any nonzero value selects rbDeleteAllFile.
  PZSetConfigInt(settings::DoDeleFiles, rbDeleteonly->isChecked() ? 0 : 1);
  PZConfigFlush();
  Done(mrOk);
}

// ---- Close action

TFrmCloseAction::TFrmCloseAction(QWidget* parent) : TFramedDialog(410, 208, parent) {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  lblTitle_Caption = MakeTitle(new QLabel(Text("Setting_Prompt"), this));
  GpBoxAct = new QGroupBox(Text("CloseActionTitile_Caption"), this);
  GpBoxAct->setGeometry(18, 40, width() - 36, 76);
  // Parented to the group box, so coordinates count from its corner and the two exclude each other
  // within it. The box is 410 - 36 = 374 wide; a button at 14 with width 340 ends inside it.
  rdiobtnMin = new QRadioButton(Text("Action_Application_min"), GpBoxAct);
  rdiobtnMin->setGeometry(14, 22, width() - 70, 20);
  rdiobtnExit = new QRadioButton(Text("Action_Application_exit"), GpBoxAct);
  rdiobtnExit->setGeometry(14, 46, width() - 70, 20);
  chkboxAction = new QCheckBox(Text("FrmAutoSense_NotAsk"), this);
  chkboxAction->setGeometry(20, 124, width() - 40, 20);
  lbl_Hint2 = Label(this, Text("FrmAutoSense_NotAsk2"), 39, 144, width() - 60);
  lbl_Hint2->setStyleSheet(QStringLiteral("color: #6b7682"));
  btnOK = MakeButton(Text("BtnOk_Caption"));
  btnCancel = MakeButton(Text("BtnCancel_Caption"));
  btnCancel->move(width() - btnCancel->width() - 18, height() - btnCancel->height() - 14);
  btnOK->move(btnCancel->x() - btnOK->width() - 10, btnCancel->y());
  connect(btnOK, &QAbstractButton::clicked, this, &TFrmCloseAction::btnOKClick);
  // Closes without touching the settings, unlike btnOKClick.
  connect(btnCancel, &QAbstractButton::clicked, this, [this] { Done(mrCancel); });
  SetDefaultButton(btnOK);
  // Whatever was stored, the question starts with "minimise" and "ask again".
  rdiobtnMin->setChecked(true);
  chkboxAction->setChecked(false);
}

void TFrmCloseAction::btnOKClick() {
  // 1 stands for minimising, 0 for exiting.
  PZSetConfigInt(settings::CloseAction, rdiobtnMin->isChecked() ? 1 : 0);
  PZSetConfigInt(settings::ShowCloseAction, chkboxAction->isChecked() ? 1 : 0);
  Done(mrOk);
}

// ---- Download properties

QString TFrmDownloadProperty::StateTextOf(int state) {
  // Several states share one text: both waiting states read the same, as do started and
  // downloading. A state not listed gives an empty string, which leaves the state line blank.
  switch (state) {
    case dscWaiting:
    case dscPropWaiting:
      return Text("VDT1_Info_Wait");
    case dscStarted:
    case dscDownloading:
      return Text("VDT1_Info_Progress");
    case dscFailed:
      return Text("VDT1_Info_Error");
    case dscFinished:
      return Text("DowmLoadComplete");
    case dscPaused:
      return Text("VDT1_Info_Pause");
    default:
      return {};
  }
}

TFrmDownloadProperty::TFrmDownloadProperty(const TDownloadNodeData& row, QWidget* parent)
    : TFramedDialog(410, 235, parent), data_(row) {
  lblDownLoadProperty = MakeTitle(new QLabel(Text("lbl_DownLoadProperty"), this));
  lblCaptionName = Label(this, Text("lbl_SaveAsname"), 24, 52, 90);
  lblCaptionSize = Label(this, Text("lbl_Sizeof"), 24, 80, 90);
  lblCaptionState = Label(this, Text("Lbl_StateDl"), 24, 108, 90);
  lblCanptionUrl = Label(this, Text("lbl_UrlName"), 24, 136, 90);
  // Shrinks or widens each caption from the preset 90 pixels to its translated text, so the loop
  // below measures real widths.
  for (QLabel* l : {lblCaptionName, lblCaptionSize, lblCaptionState, lblCanptionUrl}) l->adjustSize();
  // The values share one left edge, 6 pixels past the right edge of the widest caption. If that
  // caption is 60 wide, its right edge is 24 + 60 - 1 = 83, the values start at 89 and are 410 -
  // 89 - 24 = 297 wide.
  int valueX = 0;
  for (QLabel* l : {lblCaptionName, lblCaptionSize, lblCaptionState, lblCanptionUrl})
    valueX = std::max(valueX, l->geometry().right() + 6);
  const std::string path = taskrec::FileNameOf(data_.Task);
  // Cut in the middle to the width there is, so the file name at the end stays in sight.
  const QString fullPath = QString::fromStdString(path);
  // Created empty because ElidePath needs the label's own font and final width. The plain format
  // is set before the text, so a path with markup characters is not rendered as rich text.
  lblName = Label(this, {}, valueX, 52, width() - valueX - 24);
  lblName->setTextFormat(Qt::PlainText);
  lblName->setText(ElidePath(lblName->fontMetrics(), fullPath, lblName->width()));
  lblName->setToolTip(AsWritten(fullPath));
  lblSize = Label(this, QString::fromStdString(FormatSize(data_.Task.TotalSize)), valueX, 80, width() - valueX - 24);
  lblState = Label(this, StateTextOf(data_.State), valueX, 108, width() - valueX - 24);
  const TSnifferReport& rep = data_.Task.report;
  lblUrl = new QLineEdit(QString::fromStdString(ShowableName(taskrec::ReportAddress(rep))), this);
  lblUrl->setGeometry(valueX, 133, width() - valueX - 24, 24);
  lblUrl->setReadOnly(true);  // selectable and copyable, never edited
  // Setting the text leaves the cursor at its end, which would scroll a long address to its tail;
  // this shows the beginning.
  lblUrl->setCursorPosition(0);
  btn_ok = MakeButton(Text("Btn_Close"));
  btn_ok->move(width() - btn_ok->width() - 18, height() - btn_ok->height() - 16);
  connect(btn_ok, &QAbstractButton::clicked, this, [this] { Done(mrOk); });
  SetDefaultButton(btn_ok);
}
