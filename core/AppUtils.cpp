/*
 * Helpers shared by the program: product texts, folders, the version string, skin pictures,
 * opening web links and handing files to the player. Most are independent of each other; the
 * product texts and the list of started players are shared state, each behind its own mutex. The
 * player path first tries a running player over its socket and starts the program only when nobody
 * listens there. Failures come back as return values, with a log line in the picture, link and
 * player code.
 */
#include "core/AppUtils.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QUrl>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/WideFileUtils.h"
#include "core/SettingsKeys.h"
#include "outside/log/PZLog.h"
#include "platform/Fd.h"
#include "platform/Paths.h"
#include "platform/Rendezvous.h"
#include "platform/Process.h"

namespace {

std::mutex g_textMutex;
std::string g_fullName;
std::string g_codeKey2;

}  // namespace

void SetProductFullName(std::string_view name) {
  std::lock_guard lock(g_textMutex);
  g_fullName = name;
}

std::string ProductFullName() {
  // Returns a copy made under the lock, so a later set or clear cannot change the text in the
  // caller's hands.
  std::lock_guard lock(g_textMutex);
  return g_fullName;
}

void SetCodeKey2(std::string_view key) {
  std::lock_guard lock(g_textMutex);
  g_codeKey2 = key;
}

std::string CodeKey2() {
  std::lock_guard lock(g_textMutex);
  return g_codeKey2;
}

void ClearProductTexts() {
  std::lock_guard lock(g_textMutex);
  g_fullName.clear();
  g_codeKey2.clear();
}

// ---- Folders

std::string GetDocumentsFolder() {
  const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  // Falls back to the home folder when the documents folder is unknown or does not exist; the
  // result ends in a slash either way.
  QString folder = (!docs.isEmpty() && QFileInfo(docs).isDir()) ? docs : QDir::homePath();
  if (!folder.endsWith(u'/')) folder += u'/';
  return folder.toStdString();
}

bool EnsureFolder(std::string_view folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  const std::filesystem::path p(folder);
  if (std::filesystem::is_directory(p, ec)) return true;
  std::filesystem::create_directories(p, ec);
  // Asks the disk again instead of using create_directories' result, which is false when nothing
  // new was made, for instance because another process was quicker.
  return std::filesystem::is_directory(p, ec);
}

std::string EnsureDownloadFolder() {
  std::string folder;
  if (std::optional<std::u16string> stored = PZGetConfigStrPtr(settings::DownloadPath)) {
    folder = WideToUtf8(*stored);
  } else {
    // The default is stored on first use, so later calls keep to the same folder. The path is
    // returned even if the folder could not be created.
    folder = DefaultDownloadPath();
    PZSetConfigStr(settings::DownloadPath, Utf8ToWide(folder));
  }
  EnsureFolder(folder);
  return folder;
}

// ---- Version

std::string GetProgramVersion() { return QW_PROGRAM_VERSION; }

std::string GetFileVersionString(std::string_view file) {
  std::error_code ec;
  const std::string self = AnsiGetModuleFileName();
  // Only the running program's own file has a version here, compared as a file and not as text. A
  // file that does not exist gives an empty string, since the error goes to `ec`.
  if (!self.empty() && std::filesystem::equivalent(std::filesystem::path(file), self, ec)) return GetProgramVersion();
  return {};
}

// ---- Pictures

QString FindFileNoCase(const QString& path) {
  const QFileInfo exact(path);
  // An exact match wins before the folder is searched. If nothing matches, the path comes back
  // unchanged, so the caller's load fails and logs the name it asked for.
  if (exact.exists()) return path;
  const QDir dir = exact.dir();
  if (!dir.exists()) return path;
  const QString wanted = exact.fileName();
  // Sorted, so the same file wins on every run when several differ only in case.
  const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
  for (const QString& name : names) {
    if (name.compare(wanted, Qt::CaseInsensitive) == 0) return dir.filePath(name);
  }
  return path;
}

namespace {

QString SkinFolder() { return QString::fromStdString(platform::AppFolder()) + QStringLiteral("Skin/"); }

bool LoadPixmap(QPixmap& target, const QString& requested) {
  const QString path = FindFileNoCase(requested);
  // Loading into a local first keeps the target's old picture when the load fails.
  QPixmap pm;
  if (!pm.load(path)) {
    PZLog("Cannot load picture " + path.toStdString());
    return false;
  }
  target = pm;
  return true;
}

}  // namespace

bool LoadButtonSkin(ButtonSkin& skin, const QString& normal, const QString& hot, const QString& down,
                    const QString& disabled) {
  const QString folder = SkinFolder() + QStringLiteral("Buttons/");
  bool ok = LoadPixmap(skin.normal, folder + normal);
  // The load stands before `&& ok` so that it runs even after an earlier failure: every missing
  // picture is logged and the others are still set.
  ok = LoadPixmap(skin.hot, folder + hot) && ok;
  ok = LoadPixmap(skin.down, folder + down) && ok;
  if (!disabled.isEmpty()) ok = LoadPixmap(skin.disabled, folder + disabled) && ok;
  return ok;
}

bool LoadSkinJpeg(QImage& target, const QString& name) {
  QImage image;
  if (!image.load(FindFileNoCase(SkinFolder() + name))) {
    PZLog("Cannot load picture " + (SkinFolder() + name).toStdString());
    return false;
  }
  target = image;
  return true;
}

void FitGraphic(const QImage& source, QImage& target, int boxWidth, int boxHeight) {
  const int w = source.width();
  const int h = source.height();
  // Pictures are never enlarged. A null source leaves here too, which keeps zero sizes away from
  // the divisions below.
  if (source.isNull() || (boxWidth >= w && boxHeight >= h)) {
    target = source;
    return;
  }
  int tw = 0;
  int th = 0;
  // The longer side takes the box size and the other follows in proportion: 800 x 400 in a 200 x
  // 200 box gives 200 x 100, and 400 x 800 gives 100 x 200. A square goes by the height.
  if (w > h) {
    tw = boxWidth;
    th = static_cast<int>(std::lround(static_cast<double>(boxWidth) * h / w));
  } else {
    th = boxHeight;
    tw = static_cast<int>(std::lround(static_cast<double>(boxHeight) * w / h));
  }
  // A very thin picture can round to 0: 1000 x 1 at width 100 gives a height of 0.1, which is
  // raised to 1 so that the result is not empty.
  target = source.scaled(std::max(tw, 1), std::max(th, 1), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// ---- Links

bool OpenUrlInBrowser(std::string_view address) {
  if (address.empty()) return false;
  // The length is passed along because a string_view need not end in a NUL.
  const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())), QUrl::TolerantMode);
  const QString scheme = url.scheme().toLower();
  // Only http and https addresses with a host go to the desktop; a file: address, for example,
  // would open a local file or program, so it is refused and logged.
  if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty()) {
    PZLog("Refused to open " + std::string(address));
    return false;
  }
  // The wait cursor comes back on every path out.
  struct WaitCursor {
    bool set = false;
    WaitCursor() {
      // An override cursor needs a GUI application; `set` remembers whether one was pushed, so
      // that exactly that one is popped.
      if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
        set = true;
      }
    }
    ~WaitCursor() {
      if (set) QGuiApplication::restoreOverrideCursor();
    }
  } cursor;
  return QDesktopServices::openUrl(url);
}

// ---- Player hand-over

std::string PlayerRendezvousPath() {
  const std::string folder = platform::RuntimeFolder();
  // No runtime folder gives an empty path, not a bare name that would be looked up in the current
  // directory.
  return folder.empty() ? std::string() : folder + std::string(kPlayerRendezvousName);
}

PlayerTarget DefaultPlayerTarget() {
  return {PlayerRendezvousPath(), platform::ProgramFolder() + std::string(kPlayerProgram)};
}

namespace {

constexpr int kAckTimeoutMs = 5000;

// NoPlayer is kept apart from Failed because it alone lets the caller start a new player.
enum class HandOver { NoPlayer, Sent, Failed };

HandOver SendToRunningPlayer(std::string_view list, const std::string& rendezvous, std::string* error) {
  auto fail = [error](const std::string& why) {
    PZLog(why);
    if (error) *error = why;
    return HandOver::Failed;
  };
  std::string message(list);
  message.push_back('\0');  // the terminating NUL travels too
  const platform::RendezvousResult r =
      platform::RendezvousSend(rendezvous, message.data(), message.size(), std::chrono::milliseconds(kAckTimeoutMs));
  switch (r.kind) {
    // Nobody listening is an ordinary case, so it is neither logged nor written to `error`.
    case platform::RendezvousResult::kNoListener: return HandOver::NoPlayer;
    case platform::RendezvousResult::kSent: return HandOver::Sent;
    case platform::RendezvousResult::kOtherUser: return fail("The player socket belongs to another user");
    case platform::RendezvousResult::kSendFailed:
      return fail("Could not hand the files to the running player: " + std::string(std::strerror(r.error)));
    case platform::RendezvousResult::kNoAck: break;
  }
  // Without a confirmation the list may still have arrived, so this counts as a failure; starting
  // a second player could play the files twice.
  return fail("The running player did not confirm the hand-over");
}

// Started players are reaped once they end; none is ever killed.
std::mutex g_playersMutex;
std::vector<platform::ChildProcess> g_players;

}  // namespace

bool SendPathToPlayer(std::string_view list, const std::string& rendezvous) {
  if (list.empty()) return false;
  // False covers both no player and a failed hand-over; this function does not start one.
  return SendToRunningPlayer(list, rendezvous, nullptr) == HandOver::Sent;
}

bool PlayInExternalPlayer(std::string_view list, std::string* error, const PlayerTarget& target) {
  if (list.empty()) return false;
  switch (SendToRunningPlayer(list, target.rendezvous, error)) {
    case HandOver::Sent: return true;
    case HandOver::Failed: return false;
    case HandOver::NoPlayer: break;
  }
  // Checked before the spawn so that a missing player gets its own message instead of a general
  // start error.
  if (::access(target.program.c_str(), X_OK) != 0) {
    const std::string why = "No player is installed: " + target.program + " is missing";
    PZLog(why);
    if (error) *error = why;
    return false;
  }
  platform::SpawnOptions options;
  options.program = target.program;
  const std::u16string wide = Utf8ToWide(list);
  std::u16string arg;
  // Splits the list into one argument per entry. Each call returns where the next one reads on,
  // inside `wide`, which therefore has to outlive the loop; the first empty entry ends it.
  for (const char16_t* p = WideGetParamStr(wide.c_str(), arg); !arg.empty(); p = WideGetParamStr(p, arg)) {
    options.args.push_back(WideToUtf8(arg));
  }
  std::string why;
  std::optional<platform::ChildProcess> child = platform::Spawn(options, &why);
  if (!child) {
    why = "Could not start the player " + target.program + ": " + why;
    PZLog(why);
    if (error) *error = why;
    return false;
  }
  std::lock_guard lock(g_playersMutex);
  // Players that have ended are removed whenever another is started, so the list does not grow
  // with every file played.
  std::erase_if(g_players, [](platform::ChildProcess& c) { return !c.running(); });
  g_players.push_back(std::move(*child));
  return true;
}
