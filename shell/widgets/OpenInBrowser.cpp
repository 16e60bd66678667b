#include "shell/widgets/OpenInBrowser.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QUrl>

#include <string>

#include "outside/log/PZLog.h"

bool OpenUrlInBrowser(std::string_view address, QObject* context, platform::OpenFailed failed) {
  if (address.empty()) return false;
  const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())), QUrl::TolerantMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty()) {
    PZLog("Refused to open " + std::string(address));
    return false;
  }
  // The wait cursor comes back on every path out.
  struct WaitCursor {
    bool set = false;
    WaitCursor() {
      if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
        set = true;
      }
    }
    ~WaitCursor() {
      if (set) QGuiApplication::restoreOverrideCursor();
    }
  } cursor;
  platform::OpenWithDesktop(url, context, std::move(failed));
  return true;
}
