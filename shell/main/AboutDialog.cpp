/*
 * Shows a frameless about box with a picture, the version and two links, and runs it modally.
 * ShowModal lends its local event loop to loop_, and Done sets the result, quits that loop and
 * hides the window. Mouse events of the picture and the links pass through eventFilter: a press on
 * the picture closes the box, a left release on a link opens the address held in its tooltip.
 */
#include "shell/main/AboutDialog.h"

#include <QEventLoop>
#include <QLabel>
#include <QMouseEvent>

#include "core/ProductData.h"
#include "core/SettingsKeys.h"
#include "outside/language/PZLanguage.h"
#include "shell/detection/AddUrlDialog.h"
#include "shell/widgets/LanguageText.h"
#include "shell/widgets/OpenInBrowser.h"
#include "shell/widgets/Skin.h"

namespace {

// One opener serves all instances of the form; while it is empty, the click handlers use
// OpenPageOrSay.
TfrmAbout::UrlOpener& OpenerRef() {
  static TfrmAbout::UrlOpener opener;
  return opener;
}

using shelltext::Text;

QLabel* WhiteLabel(QWidget* parent, const QString& text, bool link) {
  auto* l = new QLabel(text, parent);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, Qt::white);
  l->setPalette(pal);
  if (link) {
    QFont f = l->font();
    f.setUnderline(true);
    l->setFont(f);
    l->setCursor(Qt::PointingHandCursor);
  }
  // Sizing comes last so that it measures the final, possibly underlined font; no layout would
  // correct it later.
  l->adjustSize();
  return l;
}

}  // namespace

void TfrmAbout::SetUrlOpener(UrlOpener opener) { OpenerRef() = std::move(opener); }

TfrmAbout::TfrmAbout(QWidget* parent) : QWidget(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  setFixedSize(450, 270);
  setFocusPolicy(Qt::StrongFocus);
  // Created first, so the labels made after it are stacked above the picture.
  imgbase_ = new QLabel(this);
  imgbase_->setGeometry(rect());
  imgbase_->setScaledContents(true);
  QImage picture;
  // Without the picture the label stays blank but still fills the form, and a press on it still
  // closes the box.
  if (LoadSkinJpeg(picture, QStringLiteral("about.jpg"))) imgbase_->setPixmap(QPixmap::fromImage(picture));
  imgbase_->installEventFilter(this);

  lblVer_ = new QLabel(Text("LBL_Version_Caption") + QString::fromStdString(GetProgramVersion()), this);
  QPalette red = lblVer_->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  lblVer_->setPalette(red);
  QFont bold = lblVer_->font();
  bold.setBold(true);
  lblVer_->setFont(bold);
  lblVer_->adjustSize();
  lblVer_->move(24, 170);

  lblHp_ = WhiteLabel(this, Text("LBL_Homepage_Caption"), false);
  lblHp_->move(24, 200);
  lblsup_ = WhiteLabel(this, Text("LBL_Support_Caption"), false);
  lblsup_->move(24, 224);

  // The product data keeps the links scrambled; an empty one falls back to ours.
  lblHPurl_ =
      WhiteLabel(this, QString::fromStdString(ReadProductLink(settings::HomePage, settings::kBuiltinHomePage)), true);
  // The tooltip is also the click's data: lblHPurlClick opens exactly this text, so changing it
  // changes the target.
  lblHPurl_->setToolTip(QString::fromStdString(ReadProductLink(settings::HomePageURL, settings::kBuiltinHomePageURL)));
  lblHPurl_->move(130, 200);
  lblSupurl_ = WhiteLabel(
      this, QString::fromStdString(ReadProductLink(settings::SupportPage, settings::kBuiltinSupportPage)), true);
  lblSupurl_->setToolTip(
      QString::fromStdString(ReadProductLink(settings::SupportPageURL, settings::kBuiltinSupportPageURL)));
  lblSupurl_->move(130, 224);
  lblHPurl_->installEventFilter(this);
  lblSupurl_->installEventFilter(this);
}

int TfrmAbout::ShowModal() {
  QEventLoop loop;
  loop_ = &loop;
  result_ = 0;
  RunModal(this, loop, result_);
  // The loop dies with this call, so the pointer is cleared; a later Done then only sets the
  // result and hides the window.
  loop_ = nullptr;
  return result_;
}

void TfrmAbout::lblHPurlClick() {
  if (OpenerRef())
    OpenerRef()(lblHPurl_->toolTip());
  else
    OpenPageOrSay(lblHPurl_->toolTip().toStdString(), this);
}

void TfrmAbout::lblSupurlClick() {
  if (OpenerRef())
    OpenerRef()(lblSupurl_->toolTip());
  else
    OpenPageOrSay(lblSupurl_->toolTip().toStdString(), this);
}

bool TfrmAbout::eventFilter(QObject* watched, QEvent* event) {
  if (watched == imgbase_ && event->type() == QEvent::MouseButtonPress) {
    Done();
    // The press is used up here, because the box is already closing.
    return true;
  }
  if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    if (watched == lblHPurl_)
      lblHPurlClick();
    else if (watched == lblSupurl_)
      lblSupurlClick();
  }
  return QWidget::eventFilter(watched, event);
}

void TfrmAbout::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The form itself needs the focus for Return, Enter and Escape to reach keyPressEvent.
  setFocus(Qt::OtherFocusReason);
}

void TfrmAbout::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
      Done();
      break;
    default:
      QWidget::keyPressEvent(event);
  }
}

void TfrmAbout::Done() {
  result_ = 2;  // closed
  if (loop_) loop_->quit();
  hide();
}
