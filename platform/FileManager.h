// "Show in the file manager": the desktop's file manager is asked over D-Bus
// to show the file selected; without one, its folder is opened instead.
// Header-only over Qt, like UiPost.h: a caller links Qt6::DBus and Qt6::Gui.
// User-interface thread.
#pragma once

#include <QDBusInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <string>

namespace platform {

inline void ShowInFileManager(const std::string& file) {
  const QString path = QString::fromStdString(file);
  const QString uri = QUrl::fromLocalFile(path).toString();
  QDBusInterface fm(QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                    QStringLiteral("org.freedesktop.FileManager1"));
  if (fm.isValid()) {
    fm.setTimeout(2000);
    const QDBusMessage reply = fm.call(QStringLiteral("ShowItems"), QStringList{uri}, QString());
    if (reply.type() == QDBusMessage::ReplyMessage) return;
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).path()));
}

}  // namespace platform
