/*
 * Checks web addresses, hands them and folders to the desktop's opener, and turns a failure into a
 * log line and a notice. The OrSay functions build one failure callback from LogAndSayNotOpened, a
 * text function and NoticeOver. That callback owns copies of its strings, so it can run after the
 * function that made it has returned.
 */
#include "shell/widgets/OpenInBrowser.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QUrl>

#include <string>

#include "outside/log/PZLog.h"
#include "shell/widgets/LanguageText.h"
#include "shell/widgets/MessageBox.h"

bool OpenUrlInBrowser(std::string_view address, QObject* context, platform::OpenFailed failed) {
  if (address.empty()) return false;
  const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())), QUrl::TolerantMode);
  const QString scheme = url.scheme().toLower();
  // A link with another scheme, such as file:, or without a host is logged and refused before the
  // desktop sees it.
  if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty()) {
    PZLog("Refused to open " + std::string(address));
    return false;
  }
  // The wait cursor comes back on every path out.
  struct WaitCursor {
    // Override cursors stack in Qt, so the destructor pops one only if the constructor pushed one;
    // without a GUI application neither happens.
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

platform::OpenFailed LogAndSayNotOpened(std::string what, std::function<QString()> message,
                                        std::function<void(const QString& text)> say) {
  return [what = std::move(what), message = std::move(message), say = std::move(say)](const std::string& why) {
    PZLog("No program could open " + what + " (" + why + ")");
    // The text is built only now, at the failure; an empty say leaves just the log line.
    if (say) say(message());
  };
}

QString FolderNotOpenedText(const std::string& folder) {
  return QCoreApplication::translate("Opener", "No program could open the folder\n%1")
      .arg(QString::fromStdString(folder));
}

QString PageNotOpenedText(const std::string& url) {
  return QCoreApplication::translate("Opener", "No program could open the page\n%1").arg(QString::fromStdString(url));
}

namespace {

// The notice over the dialog while it is open; the failure may come after it
// has closed.
std::function<void(const QString&)> NoticeOver(QWidget* over) {
  // QPointer turns null when the widget is destroyed, and the notice then goes over the active
  // window.
  return [over = QPointer<QWidget>(over)](const QString& text) {
    ShowNotice(over ? over.data() : QApplication::activeWindow(), shelltext::Text("Info_Title"), text);
  };
}

}  // namespace

void OpenFolderOrSay(const std::string& folder, QWidget* over) {
  platform::OpenWithDesktop(
      QUrl::fromLocalFile(QString::fromStdString(folder)), nullptr,
      LogAndSayNotOpened(
          "the folder " + folder, [folder] { return FolderNotOpenedText(folder); }, NoticeOver(over)));
}

void OpenPageOrSay(const std::string& url, QWidget* over) {
  auto failed = LogAndSayNotOpened(
      url, [url] { return PageNotOpenedText(url); }, NoticeOver(over));
  // OpenUrlInBrowser gets a copy of failed, so it can still be called here when the address is
  // refused.
  if (!OpenUrlInBrowser(url, nullptr, failed)) failed("not a web address");
}
