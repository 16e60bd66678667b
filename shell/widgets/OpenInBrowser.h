// Opens a web link of the windows (the header links, the about box) in the
// user's default browser, with the wait cursor meanwhile; and says, in the
// log and to the user, what no program could open and where it is.
// User-interface thread.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <string_view>

#include "platform/FileManager.h"

// Hands an http or https address to the desktop's opener; other schemes and
// the empty text give false and open nothing. `failed` (with `context` as for
// platform::OpenWithDesktop) says when no program could open the page.
bool OpenUrlInBrowser(std::string_view address, QObject* context = nullptr, platform::OpenFailed failed = {});

// What an opening that failed does: a log line naming `what` and the reason,
// then `say` with `message()`.
platform::OpenFailed LogAndSayNotOpened(std::string what, std::function<QString()> message,
                                        std::function<void(const QString& text)> say);

// The user's words for a folder or a page no program could open.
QString FolderNotOpenedText(const std::string& folder);
QString PageNotOpenedText(const std::string& url);

// Opens a folder or a web page from a dialog; when no program could, the
// notice goes over `over` while it is open, else over the window in front.
void OpenFolderOrSay(const std::string& folder, QWidget* over);
void OpenPageOrSay(const std::string& url, QWidget* over);
