// Posting work to the user-interface thread, in order, in place of
// PostMessage to a hidden window.
#pragma once

#include <QObject>

#include <functional>

namespace platform {

// Runs `fn` later on the thread of `receiver` (queued, in posting order).
// Dropped when the receiver is destroyed first. Safe from any thread.
void PostToObject(QObject* receiver, std::function<void()> fn);

// An event that carries a message number, for the places that keep the
// window-message numbers (WM_DOWNLOAD_STATUS 1034 and so on).
class MessageEvent : public QEvent {
 public:
  static QEvent::Type eventType();
  explicit MessageEvent(int message, long long wParam = 0, long long lParam = 0)
      : QEvent(eventType()), message(message), wParam(wParam), lParam(lParam) {}
  int message;
  long long wParam;
  long long lParam;
};

// Posts a MessageEvent to `receiver` (QCoreApplication::postEvent).
void PostMessageTo(QObject* receiver, int message, long long wParam = 0, long long lParam = 0);

}  // namespace platform
