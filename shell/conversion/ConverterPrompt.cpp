/*
 * Builds a small box of three captioned values, the source name, the output name and the output
 * folder, with one button. The values are placed from the right edge of their captions, so longer
 * translations push them along. The button only ends the box with mrOk; acting on that result is
 * left to the caller.
 */
#include "shell/conversion/ConverterPrompt.h"

#include <QMouseEvent>
#include <QWindow>

#include "outside/language/PZLanguage.h"
#include "shell/widgets/LanguageText.h"
#include "shell/widgets/OutsideText.h"

namespace {

using shelltext::Text;

using shelltext::Label;

// Dragging the title moves the box.
class DragTitle : public QObject {
 public:
  using QObject::QObject;
  // A left press is consumed here, so the label never handles it; other events pass through. The
  // window handle is null until the native window exists, hence the check.
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
      if (QWindow* w = static_cast<QWidget*>(watched)->window()->windowHandle()) w->startSystemMove();
      return true;
    }
    return false;
  }
};

}  // namespace

// Breaks once only: 50 characters stay on one line, 120 become lines of 50 and 70.
QString TFrmConverterPrompt::SplitFolder(const QString& folder) {
  if (folder.size() <= 50) return folder;
  return folder.left(50) + '\n' + folder.mid(50);
}

int TFrmConverterPrompt::BrowseButtonWidth(int captionLength) {
  const int w = 5 * captionLength + 10;
  return w < 70 ? 80 : w;
}

TFrmConverterPrompt::TFrmConverterPrompt(const QString& outFolder, const QString& outName, const QString& srcName,
                                         QWidget* parent)
    : TFramedDialog(466, 222, parent) {
  lblTitle = MakeTitle(new QLabel(Text("lblConvPromp_caption"), this));
  lblTitle->installEventFilter(new DragTitle(this));
  lblOrgCaption = Label(this, Text("OrgFileName"), 24, 56);
  lblTargetCaption = Label(this, Text("TargerFileName"), 24, 86);
  lblPathCaption = Label(this, Text("TargerOutPath"), 24, 116);
  lblOrg = Label(this, srcName, lblOrgCaption->geometry().right() + 5, 56);
  lblTarget = Label(this, outName, lblTargetCaption->geometry().right() + 5, 86);
  lblPath = new QLabel(SplitFolder(outFolder), this);
  // QLabel guesses the format by default, so a name containing tags would be rendered as rich
  // text.
  for (QLabel* l : {lblOrg, lblTarget, lblPath}) l->setTextFormat(Qt::PlainText);  // names from outside
  lblPath->setGeometry(lblPathCaption->geometry().right() + 5, 116, 333, 30);
  lblPath->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The label has a fixed size and can cut a long folder off; the tooltip carries it without the
  // line break.
  lblPath->setToolTip(AsWritten(outFolder));
  const QString caption = Text("TopMuManager_Browse");
  btnBrowse = MakeButton(caption);
  btnBrowse->resize(BrowseButtonWidth(static_cast<int>(caption.size())), btnBrowse->height());
  btnBrowse->move(width() - btnBrowse->width() - 10, height() - btnBrowse->height() - 16);
  connect(btnBrowse, &QAbstractButton::clicked, this, [this] { Done(mrOk); });
  SetDefaultButton(btnBrowse);
}
