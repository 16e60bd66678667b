/*
 * Hides the owner window behind a tray icon and brings it back on the mouse action chosen by
 * rmode_. Activations reported by Qt are turned into mouse messages in OnActivated, and
 * HandleCallback turns those into events, the popup menu and Restore. The desktop side sits behind
 * TrayBackend, so the component itself only tracks whether the icon is shown and whether a press
 * is waiting for its release. Messages are ignored until SetActive(true).
 */
#include "shell/main/TrayIcon.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

namespace {

class QtTrayBackend : public TrayBackend {
 public:
  // The icon belongs to the backend alone: no Qt parent may delete it.
  QtTrayBackend() {
    QObject::connect(&icon_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason r) {
      if (onActivated) onActivated(static_cast<int>(r));
    });
  }
  // Asked at every use: a tray host may come and go.
  bool Available() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }
  void Add(const QIcon& icon, const QString& tip) override {
    icon_.setIcon(icon);
    icon_.setToolTip(tip);
    icon_.show();
  }
  void Remove() override { icon_.hide(); }
  void SetMenu(QMenu* menu) override { icon_.setContextMenu(menu); }

 private:
  QSystemTrayIcon icon_;
};

}  // namespace

std::unique_ptr<TrayBackend> MakeQtTrayBackend() { return std::make_unique<QtTrayBackend>(); }

TAppTray::TAppTray(QWidget* owner, std::unique_ptr<TrayBackend> backend)
    : QObject(owner), owner_(owner), backend_(backend ? std::move(backend) : MakeQtTrayBackend()) {
  // Taken once here; AddIcon asks the application again if this was still null.
  defaultIcon_ = QApplication::windowIcon();
  backend_->onActivated = [this](int reason) { OnActivated(reason); };
  showMenu = [](QMenu* menu, const QPoint& at) { menu->popup(at); };
}

TAppTray::~TAppTray() { RemoveIcon(); }

void TAppTray::SetIcon(const QIcon& icon) {
  icon_ = icon;
  // A null icon switches back to the default one. The choice is read by the next AddIcon.
  useDefault_ = icon_.isNull();
}

void TAppTray::SetSetDfIconed(bool v) {
  if (!v && icon_.isNull()) return;  // nothing else to show
  useDefault_ = v;
}

void TAppTray::SetHint(const QString& hint) {
  if (hint != hint_) hint_ = hint;
}

void TAppTray::SetPopupMenu(QMenu* menu) {
  menu_ = menu;
  backend_->SetMenu(menu);
}

// Counts characters, not QChars: 70 emoji outside the basic plane are cut to 63, which is 126
// QChars.
QString TAppTray::TipOf(const QString& hint) {
  QString tip;
  int count = 0;
  for (auto it = hint.cbegin(); it != hint.cend() && count < 63; ++count) {
    // A surrogate pair is one character and is never cut.
    if (it->isHighSurrogate() && it + 1 != hint.cend() && (it + 1)->isLowSurrogate()) {
      tip += *it++;
    }
    tip += *it++;
  }
  return tip;
}

void TAppTray::AddIcon() {
  QIcon icon = useDefault_ ? defaultIcon_ : icon_;
  if (icon.isNull()) icon = QApplication::windowIcon();
  backend_->Add(icon, TipOf(hint_));
  shown_ = true;
}

void TAppTray::RemoveIcon() {
  // The flag makes repeated calls harmless, as when Restore has run before the destructor.
  if (!shown_) return;
  backend_->Remove();
  shown_ = false;
}

void TAppTray::MinimizeToTray() {
  if (!owner_) return;
  // The window is hidden only if an icon can stand in for it; otherwise the user would have no way
  // to get it back.
  if (!active_ || !backend_->Available()) {
    owner_->showMinimized();
    return;
  }
  owner_->hide();  // leaves the taskbar
  AddIcon();
}

void TAppTray::Restore() {
  if (owner_) {
    owner_->show();
    // Clears only the minimised bit, so a maximised window comes back maximised.
    owner_->setWindowState((owner_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    owner_->raise();
    owner_->activateWindow();
  }
  RemoveIcon();
}

void TAppTray::PostRestore() {
  // Queued so that the caller, such as a menu action, returns first. With this as context, the
  // call is dropped if the tray is destroyed before it runs. It follows the double click rules: it
  // needs active_, and restores only in LDbClick mode.
  QMetaObject::invokeMethod(
      this, [this] { HandleCallback(WM_LBUTTONDBLCLK); }, Qt::QueuedConnection);
}

void TAppTray::HandleCallback(int msg, bool menuShownByDesktop) {
  if (!active_) return;
  const QPoint at = QCursor::pos();
  switch (msg) {
    case WM_MOUSEMOVE:
      if (OnIconMouseMove) OnIconMouseMove(at);
      break;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
      // A release counts as a click only after a press; a stray release just fires OnIconMouseUp.
      pending_ = true;
      if (OnIconMouseDown) OnIconMouseDown(msg == WM_LBUTTONDOWN ? Qt::LeftButton : Qt::RightButton, false, at);
      break;
    case WM_LBUTTONUP:
      if (pending_) {
        pending_ = false;
        if (OnIconClick) OnIconClick();
        if (rmode_ == LCLick) Restore();
      }
      if (OnIconMouseUp) OnIconMouseUp(Qt::LeftButton, at);
      break;
    case WM_RBUTTONUP:
      if (pending_) {
        pending_ = false;
        if (OnIconClick) OnIconClick();
        if (owner_) owner_->raise();
        if (menu_ && !menuShownByDesktop && showMenu) showMenu(menu_, at);
        if (rmode_ == RClick) Restore();
      }
      if (OnIconMouseUp) OnIconMouseUp(Qt::RightButton, at);
      break;
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDBLCLK: {
      const bool left = msg == WM_LBUTTONDBLCLK;
      if (OnIconDblClick) OnIconDblClick();
      if (OnIconMouseDown) OnIconMouseDown(left ? Qt::LeftButton : Qt::RightButton, true, at);
      if ((left && rmode_ == LDbClick) || (!left && rmode_ == RDbClick)) Restore();
      break;
    }
    default:
      break;
  }
}

void TAppTray::OnActivated(int reason) {
  switch (static_cast<QSystemTrayIcon::ActivationReason>(reason)) {
    case QSystemTrayIcon::Trigger:
      // One activation stands for a whole click, so both halves are sent: the press sets pending_,
      // which the release needs.
      HandleCallback(WM_LBUTTONDOWN);
      HandleCallback(WM_LBUTTONUP);
      break;
    case QSystemTrayIcon::DoubleClick:
      HandleCallback(WM_LBUTTONDBLCLK);
      break;
    case QSystemTrayIcon::Context:
      HandleCallback(WM_RBUTTONDOWN);
      HandleCallback(WM_RBUTTONUP, true);  // the desktop shows the context menu itself
      break;
    default:
      break;
  }
}
