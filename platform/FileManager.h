// The desktop's opener in place of the shell's "open" verb, and "show in the
// file manager": a web page, a document or a folder is handed to xdg-open,
// whose exit status is watched without blocking, so a desktop that has the
// opener but no program behind it ("no method available") is told apart from
// one that opened the page. A file is shown selected by the desktop's file
// manager over D-Bus; without one, its folder is opened instead.
// Header-only over Qt, like UiPost.h: a caller links Qt6::DBus and Qt6::Gui.
// User-interface thread.
#pragma once

#include <QCoreApplication>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Process.h"

namespace platform {

// Why an opening failed, for the log and the caller's message.
using OpenFailed = std::function<void(const std::string& why)>;

// Hands `url` to the desktop's opener. `failed` runs when nothing could be
// started (before this returns) or, later on this thread, when the opener
// ends with a failure; it is dropped when `context` is destroyed first (no
// context: the application). The opener is never waited for nor ended: it
// may keep running as long as the program it started.
inline void OpenWithDesktop(const QUrl& url, QObject* context, OpenFailed failed) {
  auto fail = [&failed](const std::string& why) {
    if (failed) failed(why);
  };
  const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (opener.isEmpty()) {
    // Qt's other ways in: a browser named by $BROWSER, a desktop's own opener.
    if (!QDesktopServices::openUrl(url)) fail("no program to open it (xdg-open is not installed)");
    return;
  }
  SpawnOptions o;
  o.program = opener.toStdString();
  o.args = {url.isLocalFile() ? url.toLocalFile().toStdString() : url.toString(QUrl::FullyEncoded).toStdString()};
  std::string error;
  std::optional<ChildProcess> started = Spawn(o, &error);
  if (!started) {
    fail(error);
    return;
  }
  auto child = std::make_shared<ChildProcess>(std::move(*started));
  if (child->pidfd() < 0) return;  // cannot be watched; reaped when it ends
  QObject* owner = context ? context : QCoreApplication::instance();
  auto* watch = new QSocketNotifier(child->pidfd(), QSocketNotifier::Read, owner);
  QObject::connect(watch, &QSocketNotifier::activated, watch, [watch, child, failed = std::move(failed)] {
    watch->setEnabled(false);
    child->waitFor(std::chrono::milliseconds(0));
    const int code = child->exitCode().value_or(-1);
    // The callback may show a message and run events: the watch goes first.
    watch->deleteLater();
    if (code != 0 && failed) failed("xdg-open ended with exit code " + std::to_string(code));
  });
}

// Shows `file` selected in the file manager, else opens its folder; `failed`
// as for OpenWithDesktop.
inline void ShowInFileManager(const std::string& file, QObject* context = nullptr, OpenFailed failed = {}) {
  const QString path = QString::fromStdString(file);
  const QString uri = QUrl::fromLocalFile(path).toString();
  QDBusInterface fm(QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                    QStringLiteral("org.freedesktop.FileManager1"));
  if (fm.isValid()) {
    fm.setTimeout(2000);
    const QDBusMessage reply = fm.call(QStringLiteral("ShowItems"), QStringList{uri}, QString());
    if (reply.type() == QDBusMessage::ReplyMessage) return;
  }
  OpenWithDesktop(QUrl::fromLocalFile(QFileInfo(path).path()), context, std::move(failed));
}

}  // namespace platform
