/*
 * Builds a borderless skinned dialog and runs it modally on a nested event loop. The constructor
 * sets up the close button and the frame pictures, and the helpers make titles and buttons for a
 * derived dialog. ShowModal clears the result and waits in its loop, while Done and closeEvent
 * record a result and quit that loop through loop_. The close button and Escape both end in Done
 * with mrCancel.
 */
#include "shell/widgets/FramedDialog.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

#include "platform/Paths.h"

TFramedDialog::TFramedDialog(int width, int height, QWidget* parent)
    : TFrmDib(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  // Qt holds back the resize event of a widget not yet shown, so resizeEvent does not run here
  // while closeButton_ is still unset.
  resize(width, height);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0xee, 0xf1, 0xf5));
  setPalette(pal);
  closeButton_ = new SkinButton(this);
  closeButton_->LoadSkin("common_close_nor.bmp", "common_close_on.BMP", "common_close_down.BMP",
                         "common_close_unable.BMP");
  closeButton_->resize(closeButton_->sizeHint());
  PlaceCloseButton();
  connect(closeButton_, &QAbstractButton::clicked, this, [this] { Done(mrCancel); });
  LoadFrameImages(DialogFrameImages(platform::AppFolder()));
}

void TFramedDialog::PlaceCloseButton() { closeButton_->move(width() - closeButton_->width() - 8, 6); }

void TFramedDialog::resizeEvent(QResizeEvent* e) {
  TFrmDib::resizeEvent(e);
  // A dialog that narrows for one of its modes keeps its close button.
  PlaceCloseButton();
}

QLabel* TFramedDialog::MakeTitle(QLabel* label) {
  QFont f = label->font();
  f.setBold(true);
  f.setPixelSize(12);
  label->setFont(f);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, Qt::white);
  label->setPalette(pal);
  label->setGeometry(12, 5, width() - 60, 20);
  // Presses on the title reach the form, which moves the window.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

SkinButton* TFramedDialog::MakeButton(const QString& caption) {
  auto* b = new SkinButton(this, SkinButton::CaptionPlace::Over);
  b->LoadSkin("common_nor.bmp", "common_on.bmp", "common_down.bmp", "common_unable.bmp");
  b->setText(caption);
  b->SetCaptionColor(Qt::white);
  QSize size = b->Skin().normal.isNull() ? QSize(72, 25) : b->Skin().normal.size();
  // The picture's width is a minimum: with a 72-pixel picture, a caption 60 pixels wide gives a
  // button of 80, and one of 40 keeps 72.
  size.setWidth(std::max(size.width(), b->fontMetrics().horizontalAdvance(caption) + 20));
  b->resize(size);
  return b;
}

void TFramedDialog::SetDefaultButton(SkinButton* b) {
  if (default_) default_->SetDefault(false);
  default_ = b;
  if (default_) {
    default_->SetDefault(true);
    default_->setFocus(Qt::OtherFocusReason);
  }
}

int TFramedDialog::ShowModal(QWidget* over) {
  setWindowModality(Qt::ApplicationModal);
  if (default_) default_->setFocus(Qt::OtherFocusReason);
  QRect area;
  if (over)
    area = over->frameGeometry();
  else if (QScreen* s = QGuiApplication::primaryScreen())
    area = s->availableGeometry();
  if (!area.isEmpty()) move(area.center() - QPoint(width() / 2, height() / 2));
  // Cleared before each run, so the result of an earlier one is not taken for this one's.
  result_ = mrNone;
  show();
  raise();
  activateWindow();
  QEventLoop loop;
  loop_ = &loop;
  loop.exec();
  loop_ = nullptr;
  hide();
  return result_ == mrNone ? mrCancel : result_;
}

void TFramedDialog::Done(int result) {
  result_ = result;
  if (loop_)
    loop_->quit();
  else
    hide();
}

void TFramedDialog::closeEvent(QCloseEvent* e) {
  // A result already set by Done is kept; closing without one counts as a cancel.
  if (result_ == mrNone) result_ = mrCancel;
  if (loop_) loop_->quit();
  e->accept();
}

// Keys the focused control leaves unused arrive here (a focused button takes
// Return itself).
void TFramedDialog::keyPressEvent(QKeyEvent* e) {
  // Keypad Enter carries the keypad modifier, so it is masked out; with Ctrl, Shift or Alt held
  // the key goes to the base class.
  const bool plain = (e->modifiers() & ~Qt::KeypadModifier) == 0;
  if (e->key() == Qt::Key_Escape && plain) {
    Done(mrCancel);
  } else if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && plain) {
    if (default_ && default_->isEnabled()) default_->click();
  } else {
    TFrmDib::keyPressEvent(e);
  }
}
