/*
 * Asks for one web address in a small skinned window and offers it through Address() once the
 * result is mrOk. ShowModal runs a local event loop, and OK and Cancel both end in Done, which
 * stores the result and quits that loop. The edit holds either the untouched placeholder state
 * (tag_ is 1), the red error text (errorShown_) or the user's own text; edtUrlEnter leaves the
 * first two by emptying it. On OK the text is accepted, kept with a note for HTTPS, or replaced by
 * the error text.
 */
#include "shell/detection/AddUrlDialog.h"

#include <QEventLoop>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>

#include "outside/language/PZLanguage.h"
#include "platform/Paths.h"
#include "shell/widgets/LanguageText.h"
#include "shell/widgets/Skin.h"
#include "shell/widgets/SkinButton.h"

namespace {

using shelltext::Text;

void SetEditColor(QLineEdit* edit, const QColor& color) {
  QPalette pal = edit->palette();
  pal.setColor(QPalette::Text, color);
  edit->setPalette(pal);
}

SkinButton* SkinnedButton(QWidget* parent, const char* nor, const char* on, const char* down, const char* unable) {
  auto* b = new SkinButton(parent, SkinButton::CaptionPlace::Fill);
  ButtonSkin skin;
  LoadButtonSkin(skin, nor, on, down, unable);
  b->SetSkin(skin);
  return b;
}

// A key that changes the text of the edit it goes to.
bool EditsText(const QKeyEvent* k) {
  // Paste and Cut are usually Ctrl combinations, so they must be recognised before the modifier
  // test below turns such keys away.
  if (k->matches(QKeySequence::Paste) || k->matches(QKeySequence::Cut)) return true;
  if (k->key() == Qt::Key_Backspace || k->key() == Qt::Key_Delete) return true;
  // Shortcuts such as Ctrl+C leave the text as it is, so they must not wipe the error text.
  if (k->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  const QString t = k->text();
  // Arrow keys carry no text and Tab carries a control character, so neither counts as an edit.
  return !t.isEmpty() && t.at(0).isPrint();
}

}  // namespace

// The result is a reference because the window's handlers write it while the loop runs; the return
// reads the value they left.
int RunModal(QWidget* window, QEventLoop& loop, const int& result) {
  if (QWidget* owner = window->parentWidget() ? window->parentWidget()->window() : nullptr) {
    // With the owner's centre at (500, 400), a 348 by 178 window has its own centre at (173, 88)
    // and is moved to (327, 312).
    window->move(owner->geometry().center() - window->rect().center());
  } else if (QScreen* s = window->screen()) {
    window->move(s->availableGeometry().center() - window->rect().center());
  }
  window->setWindowModality(Qt::ApplicationModal);
  window->show();
  // If showing the window already set a result, the loop is skipped: a quit that came before exec
  // has no effect, and the loop would go on waiting.
  if (result == 0) loop.exec();
  window->hide();
  return result;
}

TFmAddUrl::TFmAddUrl(QWidget* parent) : TFrmDib(parent, Qt::Dialog) {
  resize(348, 178);
  // Not yet entered: placeholder colour until the user goes into the edit.
  edtUrl_ = new QLineEdit(this);
  edtUrl_->setGeometry(20, 66, 308, 22);
  SetEditColor(edtUrl_, palette().color(QPalette::PlaceholderText));
  tag_ = 1;
  // The filter sees the edit's events before the edit does, so old text can be cleared before a
  // key acts on it.
  edtUrl_->installEventFilter(this);
  // textEdited comes from the user's changes only, not from setText, so ShowError can write its
  // text without setting this off.
  connect(edtUrl_, &QLineEdit::textEdited, this, [this] {
    errorShown_ = false;
    ShowHttpsNote(false);
  });
  LoadFrameImages(DialogFrameImages(platform::AppFolder()));
  address_.clear();

  lblAddDown_ = new QLabel(Text("lbl_AddDownload"), this);
  QFont bold = lblAddDown_->font();
  bold.setBold(true);
  lblAddDown_->setFont(bold);
  // The title sits on the dark header band, as every dialog's title does.
  QPalette light = lblAddDown_->palette();
  light.setColor(QPalette::WindowText, Qt::white);
  lblAddDown_->setPalette(light);
  lblAddDown_->setGeometry(12, 6, 250, 18);
  lblInPut_ = new QLabel(Text("Input_Caption"), this);
  lblInPut_->setGeometry(20, 44, 308, 18);
  lblAddURLTip_ = new QLabel(Text("lbl_AddURLTip"), this);
  lblAddURLTip_->setWordWrap(true);
  lblAddURLTip_->setGeometry(20, 92, 308, 44);  // room for the HTTPS note's three lines

  btnOK_ = SkinnedButton(this, "common_nor.bmp", "common_on.bmp", "common_down.bmp", "common_unable.bmp");
  btnOK_->setText(Text("BtnOk_Caption"));
  btnOK_->setGeometry(168, 138, 75, 25);
  btnCancel_ = SkinnedButton(this, "common_nor.bmp", "common_on.bmp", "common_down.bmp", "common_unable.bmp");
  btnCancel_->setText(Text("BtnCancel_Caption"));
  btnCancel_->setGeometry(253, 138, 75, 25);
  btnClose_ = SkinnedButton(this, "common_close_nor.bmp", "common_close_on.BMP", "common_close_down.BMP",
                            "common_close_unable.BMP");
  btnClose_->setGeometry(width() - 33 - 8, 6, 33, 17);
  // The member is typed as QAbstractButton, which has no SetDefault, hence the cast.
  static_cast<SkinButton*>(btnOK_)->SetDefault(true);
  setTabOrder(edtUrl_, btnOK_);
  setTabOrder(btnOK_, btnCancel_);
  setTabOrder(btnCancel_, btnClose_);
  connect(btnOK_, &QAbstractButton::clicked, this, &TFmAddUrl::btnOKClick);
  connect(btnCancel_, &QAbstractButton::clicked, this, &TFmAddUrl::btnCancelClick);
  connect(btnClose_, &QAbstractButton::clicked, this, &TFmAddUrl::btnCancelClick);
}

bool TFmAddUrl::AcceptableAddress(const QString& text, QString* trimmed) {
  const QString t = text.trimmed();
  if (trimmed) *trimmed = t;
  return t.size() > 7 && t.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive);
}

bool TFmAddUrl::HttpsAddress(const QString& text) {
  return text.trimmed().startsWith(QStringLiteral("https://"), Qt::CaseInsensitive);
}

int TFmAddUrl::ShowModal() {
  QEventLoop loop;
  loop_ = &loop;
  // Reset so that the dialog can be shown again; RunModal would skip its loop on a result left
  // from the last time.
  result_ = mrNone;
  const int r = RunModal(this, loop, result_);
  // The loop is a local, so Done must not find a pointer to it later.
  loop_ = nullptr;
  return r;
}

// Typing starts at once: the dialog opens in the edit, entered.
void TFmAddUrl::showEvent(QShowEvent* event) {
  TFrmDib::showEvent(event);
  edtUrl_->setFocus(Qt::OtherFocusReason);
  // Called directly because eventFilter ignores the focus reason used above. On a later showing a
  // typed address stays, as edtUrlEnter then has nothing to clear.
  edtUrlEnter();
}

void TFmAddUrl::keyPressEvent(QKeyEvent* event) {
  // Enter on the number pad carries KeypadModifier, which is masked out so that it works like
  // Return. With Ctrl, Shift or Alt held, the key goes to the base class.
  const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == 0;
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && plain)
    btnOKClick();
  else if (event->key() == Qt::Key_Escape && plain)
    btnCancelClick();
  else
    TFrmDib::keyPressEvent(event);
}

bool TFmAddUrl::eventFilter(QObject* watched, QEvent* event) {
  // Any edit of the error text starts from an empty edit, never appends to it.
  if (watched == edtUrl_ && errorShown_) {
    const QEvent::Type t = event->type();
    const bool middlePaste =
        t == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton;
    const bool edits = (t == QEvent::KeyPress && EditsText(static_cast<QKeyEvent*>(event))) || middlePaste ||
                       t == QEvent::InputMethod || t == QEvent::Drop;
    if (edits) {
      // The edit is emptied first and the event then passes on, so a typed character becomes the
      // first one of the new text.
      edtUrlEnter();
      // Deleting the error text leaves nothing more to delete.
      if (t == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Backspace || key == Qt::Key_Delete) return true;
      }
    }
  }
  if (watched == edtUrl_ && event->type() == QEvent::FocusIn) {
    // Only the user moving into the edit counts; coming back to the window
    // or from a menu must not wipe what was typed.
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason && reason != Qt::OtherFocusReason)
      edtUrlEnter();
  }
  return TFrmDib::eventFilter(watched, event);
}

void TFmAddUrl::edtUrlEnter() {
  // A typed address is kept; only the placeholder or the error text goes.
  if (tag_ != 1 && !errorShown_) return;
  edtUrl_->clear();
  SetEditColor(edtUrl_, Qt::black);
  tag_ = 0;
  errorShown_ = false;
}

void TFmAddUrl::ShowError() {
  // Puts the normal tip back, so the error and the HTTPS note are not shown together.
  ShowHttpsNote(false);
  edtUrl_->setText(Text("INF_Url_Error"));
  edtUrl_->selectAll();
  SetEditColor(edtUrl_, Qt::red);
  tag_ = 0;
  errorShown_ = true;
}

void TFmAddUrl::ShowHttpsNote(bool shown) {
  if (shown == httpsNoteShown_) return;
  httpsNoteShown_ = shown;
  lblAddURLTip_->setText(Text(shown ? "INF_Url_Https" : "lbl_AddURLTip"));
  QPalette pal = lblAddURLTip_->palette();
  // The normal colour is taken from the dialog's palette, since the label's own may still hold the
  // red of the note.
  pal.setColor(QPalette::WindowText, shown ? QColor(Qt::red) : palette().color(QPalette::WindowText));
  lblAddURLTip_->setPalette(pal);
}

void TFmAddUrl::btnOKClick() {
  // An edit never entered counts as no address, so it gets the error without its text being
  // judged.
  if (tag_ == 1) {
    edtUrl_->setFocus(Qt::OtherFocusReason);
    edtUrlEnter();
    ShowError();
    return;
  }
  QString address;
  if (AcceptableAddress(edtUrl_->text(), &address)) {
    address_ = address;
    Done(mrOk);
    return;
  }
  // An address accepted on an earlier showing must not remain after a refusal.
  address_.clear();
  if (HttpsAddress(edtUrl_->text())) {
    ShowHttpsNote(true);
    return;
  }
  ShowError();
}

void TFmAddUrl::btnCancelClick() { Done(mrCancel); }

void TFmAddUrl::Done(int result) {
  // Set before the loop is told to quit, since RunModal returns this value once exec ends. loop_
  // is null when the window was shown without ShowModal.
  result_ = result;
  if (loop_) loop_->quit();
  hide();
}
