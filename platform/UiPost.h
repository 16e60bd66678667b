// Posting work to the user-interface thread, in order, in place of
// PostMessage to a hidden window. Header-only, so the platform library itself
// needs no Qt.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>

#include <functional>
#include <utility>

namespace platform {

// Runs `fn` later on the thread of `receiver` (queued, in posting order).
// Dropped when the receiver is destroyed first. Safe from any thread.
inline void PostToObject(QObject* receiver, std::function<void()> fn) {
  if (!receiver || !fn) return;
  QMetaObject::invokeMethod(receiver, std::move(fn), Qt::QueuedConnection);
}

// An event that carries a message number, for the places that keep the
// window-message numbers (WM_DOWNLOAD_STATUS 1034 and so on).
class MessageEvent : public QEvent {
 public:
  static QEvent::Type eventType() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }
  explicit MessageEvent(int message, long long wParam = 0, long long lParam = 0)
      : QEvent(eventType()), message(message), wParam(wParam), lParam(lParam) {}
  int message;
  long long wParam;
  long long lParam;
};

// Posts a MessageEvent to `receiver` (QCoreApplication::postEvent). Both
// kinds of post go through the same event queue, so they keep their order.
inline void PostMessageTo(QObject* receiver, int message, long long wParam = 0, long long lParam = 0) {
  if (!receiver) return;
  QCoreApplication::postEvent(receiver, new MessageEvent(message, wParam, lParam));
}

}  // namespace platform
