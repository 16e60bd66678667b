// The tray icon: takes the main window off the taskbar into the
// notification area and brings it back. Where the desktop has no tray, the
// window is minimised plainly instead, so it can never be lost.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QMenu;
class QWidget;

// What the component needs from the desktop; tests stand in for it.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual bool Available() const = 0;
  virtual void Add(const QIcon& icon, const QString& tip) = 0;
  virtual void Remove() = 0;
  virtual void SetMenu(QMenu* menu) = 0;
  // Wired by the component: the icon was activated.
  std::function<void(int reason)> onActivated;  // QSystemTrayIcon::ActivationReason
};

// QSystemTrayIcon.
std::unique_ptr<TrayBackend> MakeQtTrayBackend();

class TAppTray : public QObject {
  Q_OBJECT
 public:
  enum TRMode { LDbClick, RDbClick, LCLick, RClick };
  // Mouse messages of the icon's callback.
  enum {
    WM_MOUSEMOVE = 512,
    WM_LBUTTONDOWN,
    WM_LBUTTONUP,
    WM_LBUTTONDBLCLK,
    WM_RBUTTONDOWN,
    WM_RBUTTONUP,
    WM_RBUTTONDBLCLK
  };

  explicit TAppTray(QWidget* owner, std::unique_ptr<TrayBackend> backend = {});
  ~TAppTray() override;

  bool Active() const { return active_; }
  void SetActive(bool a) { active_ = a; }
  TRMode RMode() const { return rmode_; }
  void SetRMode(TRMode m) { rmode_ = m; }
  const QIcon& Icon() const { return icon_; }
  void SetIcon(const QIcon& icon);
  bool SetDfIconed() const { return useDefault_; }
  void SetSetDfIconed(bool v);
  const QString& Hint() const { return hint_; }
  void SetHint(const QString& hint);
  QMenu* PopupMenu() const { return menu_; }
  void SetPopupMenu(QMenu* menu);
  bool IconShown() const { return shown_; }

  // The close-to-tray command (the minimise with the marker): off the
  // taskbar into the tray when active and a tray exists, else a plain minimise.
  void MinimizeToTray();
  void Restore();
  // The icon's callback by mouse message; a right release after a press
  // shows the menu unless the desktop shows it itself.
  void HandleCallback(int mouseMessage, bool menuShownByDesktop = false);
  // The restore item of the tray menu: a double click, handled later.
  void PostRestore();

  // The tooltip as added: the first 63 characters of the hint.
  static QString TipOf(const QString& hint);

  std::function<void()> OnIconClick, OnIconDblClick;
  std::function<void(const QPoint&)> OnIconMouseMove;
  std::function<void(Qt::MouseButton, bool doubleClick, const QPoint&)> OnIconMouseDown;
  std::function<void(Qt::MouseButton, const QPoint&)> OnIconMouseUp;
  // Shows the menu at a point (tests replace it).
  std::function<void(QMenu*, const QPoint&)> showMenu;

 private:
  void AddIcon();
  void RemoveIcon();
  void OnActivated(int reason);

  QPointer<QWidget> owner_;
  std::unique_ptr<TrayBackend> backend_;
  QIcon icon_, defaultIcon_;
  bool useDefault_ = true;
  bool active_ = false;
  QString hint_;
  TRMode rmode_ = LDbClick;
  bool pending_ = false;
  bool shown_ = false;
  QPointer<QMenu> menu_;
};
