/*
 * Works out where the download, thumbnail and output folders are, creates them, and checks folder
 * texts typed by the user. The functions share the settings store, which holds UTF-16 text, while
 * file-system calls take UTF-8, so paths are converted on the way in and out. The download history
 * is one setting with a folder on each line. Reading it and adding to it go through the same
 * parser, so malformed and repeated entries vanish the next time the history is stored.
 */
#include "core/Folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>
#include <QUuid>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include "common/WideFileUtils.h"
#include "core/ProductData.h"
#include "core/SettingsKeys.h"
#include "outside/log/PZLog.h"
#include "platform/Paths.h"

namespace {

// Folder names of the defaults.
constexpr std::string_view kDownloadFolderName = "Downloaded Files/";
// The "/" belongs to the name because paths are made by plain joining: DefaultThumbnailFile puts
// the id and ".jpg" straight after it.
constexpr std::string_view kThumbnailFolderName = "Thumbnail/";
constexpr std::string_view kOutputFolderName = "Output/";

// The folder a setting names; when the key is missing, `fallback`, written to it.
std::u16string SettingFolderOr(std::string_view key, const std::string& fallback) {
  // Only a missing key brings in the fallback. A key stored with an empty text is returned empty.
  if (std::optional<std::u16string> stored = PZGetConfigStrPtr(key)) return *std::move(stored);
  std::u16string folder = Utf8ToWide(fallback);
  PZSetConfigStr(key, folder);
  return folder;
}

// The default folder exists on every start; the key is written only when missing.
void EnsureDefaultFolder(std::string_view key, const std::string& folder) {
  if (!EnsureFolder(folder)) PZLog("Cannot create folder " + folder);
  if (!PZGetConfigStrPtr(key)) PZSetConfigStr(key, Utf8ToWide(folder));
}

// A folder of the history: a whole path below "/" in its plain form, with
// its trailing "/". A "." or ".." step, or an empty one, is dropped rather
// than resolved: through a link it would name another folder than the text.
bool IsHistoryFolder(std::string_view folder) {
  // The shortest folder accepted is "/a/", three characters.
  if (folder.size() < 3 || folder.front() != '/' || folder.back() != '/') return false;
  // A newline would split the entry in two when the history is read back. The explicit length 2
  // keeps the NUL in the search set, where a plain literal would end before it.
  if (folder.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) return false;
  // Each step is the text between two slashes, and the final "/" checked above means find always
  // succeeds. For "/a//b/" the first step is "a"; the next starts and ends at index 3, is empty,
  // and the folder is rejected.
  for (std::size_t start = 1; start < folder.size();) {
    const std::size_t end = folder.find('/', start);
    const std::string_view step = folder.substr(start, end - start);
    if (step.empty() || step == "." || step == "..") return false;
    start = end + 1;
  }
  return true;
}

// System.DownloadPathHistory's folders, oldest first, each once (where it
// was last), without the entries that are not folders.
std::vector<std::string> StoredFolderHistory() {
  const std::string stored = WideToUtf8(PZGetConfigStrPtr(settings::DownloadPathHistory).value_or(u""));
  std::vector<std::string> folders;
  std::unordered_set<std::string> seen;
  // Walks the lines from last to first, so the first sighting of a folder is its newest and later
  // sightings are skipped. The lines /a/, /b/, /a/ are collected as /a/, /b/ and reversed to /b/,
  // /a/. The empty piece after the last newline fails IsHistoryFolder.
  for (std::size_t end = stored.size(); end > 0;) {
    const std::size_t start = stored.rfind('\n', end - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    std::string folder = stored.substr(from, end - from);
    if (!folder.empty() && folder.back() != '/') folder += '/';
    if (IsHistoryFolder(folder) && seen.insert(folder).second) folders.push_back(std::move(folder));
    end = start == std::string::npos ? 0 : start;
  }
  std::reverse(folders.begin(), folders.end());
  return folders;
}

void KeepNewest(std::vector<std::string>& folders) {
  // The oldest stand at the front, so the surplus is cut there: of 66 folders the first 2 go.
  if (folders.size() > kDownloadFolderHistoryMax)
    folders.erase(folders.begin(), folders.end() - static_cast<std::ptrdiff_t>(kDownloadFolderHistoryMax));
}

}  // namespace

std::string GetDocumentsFolder() {
  const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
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
  // The disk is asked again because create_directories returns false when it made nothing, as when
  // another process created the folder in between.
  return std::filesystem::is_directory(p, ec);
}

std::string ProductFolder() {
  std::string folder = GetDocumentsFolder() + ProductFullName();
  // With an empty product name the text already ends in "/", and the product folder is the
  // Documents folder itself.
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  return folder;
}

std::string DefaultDownloadPath() { return ProductFolder() + std::string(kDownloadFolderName); }
std::string DefaultThumbnailPath() { return platform::AppFolder() + std::string(kThumbnailFolderName); }
std::string DefaultOutputPath() { return ProductFolder() + std::string(kOutputFolderName); }

std::string DefaultThumbnailFile(std::string_view id) { return DefaultThumbnailPath() + std::string(id) + ".jpg"; }

std::u16string StoredDownloadFolder() { return SettingFolderOr(settings::DownloadPath, DefaultDownloadPath()); }

std::string EnsureDownloadFolder() {
  std::string folder = WideToUtf8(StoredDownloadFolder());
  EnsureFolder(folder);
  return folder;
}

std::vector<std::string> DownloadFolderHistory() {
  std::vector<std::string> folders = StoredFolderHistory();
  KeepNewest(folders);
  return folders;
}

void RememberDownloadFolder(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  std::vector<std::string> folders = StoredFolderHistory();
  // Chosen again, it is the newest.
  if (IsHistoryFolder(folder)) {
    // Removing the old entry before appending keeps the folder unique and moves it to the newest
    // place.
    std::erase(folders, folder);
    folders.push_back(std::move(folder));
  }
  KeepNewest(folders);
  std::u16string stored;
  for (const std::string& f : folders) stored += Utf8ToWide(f + '\n');
  // An unchanged history causes no write. A missing key compares unequal to any text, so it is
  // written even when the list is empty.
  if (PZGetConfigStrPtr(settings::DownloadPathHistory) != stored) PZSetConfigStr(settings::DownloadPathHistory, stored);
}

std::string OpenableDownloadFolder() {
  const std::u16string stored = PZGetConfigStrPtr(settings::DownloadPath).value_or(u"");
  if (stored.empty()) return {};
  std::string folder = WideToUtf8(stored);
  return EnsureFolder(folder) ? folder : std::string();
}

std::string EnsureThumbnailFolder() {
  std::string folder = WideToUtf8(SettingFolderOr(settings::Thumbnail, DefaultThumbnailPath()));
  EnsureFolder(folder);
  return folder;
}

std::string CurrentOutputFolder() {
  // Here an empty setting counts as unset, unlike in SettingFolderOr.
  if (std::optional<std::u16string> stored = PZGetConfigStrPtr(settings::OutputPath); stored && !stored->empty())
    return WideToUtf8(*stored);
  return DefaultOutputPath();
}

std::u16string EnsureOutputFolder() {
  std::u16string folder = PZGetConfigStrPtr(settings::OutputPath).value_or(u"");
  // A stored folder that does not exist at this moment, such as one on an unmounted drive, falls
  // through, and the setting is overwritten with the default.
  if (!folder.empty() && FolderExists(folder)) {
    PZOutput(u"IntiaLizeDirectory:System.OutputPath" + folder);
    return folder;
  }
  folder = Utf8ToWide(DefaultOutputPath());
  PZLog(u"System.OutputPath ON" + folder);
  EnsureFolder(WideToUtf8(folder));
  PZSetConfigStr(settings::OutputPath, folder);
  return folder;
}

void EnsureDefaultFolders() {
  EnsureDefaultFolder(settings::DownloadPath, DefaultDownloadPath());
  EnsureDefaultFolder(settings::Thumbnail, DefaultThumbnailPath());
  EnsureDefaultFolder(settings::OutputPath, DefaultOutputPath());
}

std::u16string NormaliseFolderText(std::u16string_view text) {
  const QString trimmed = QString::fromStdU16String(std::u16string(text)).trimmed();
  if (trimmed.isEmpty()) return {};
  // Resolves ".." by text alone, without looking at links: "/a/./b/../c" becomes "/a/c" and then
  // gains its "/". The root stays "/". A relative text stays relative, so IsWholeFolderPath is
  // still needed.
  QString clean = QDir::cleanPath(trimmed);
  if (!clean.endsWith(u'/')) clean += u'/';
  return clean.toStdU16String();
}

bool IsWholeFolderPath(std::u16string_view path) { return !path.empty() && path.front() == u'/'; }

bool FolderExists(std::u16string_view path) {
  std::error_code ec;
  // The error_code form returns false for a path that cannot be examined, instead of throwing.
  return std::filesystem::is_directory(std::filesystem::path(WideToUtf8(path)), ec);
}

bool FolderWritable(std::u16string_view folder) {
  // Creating a real file also catches what mode bits do not show, such as a read-only mount.
  // Without the trailing "/" on the folder, the file would be made beside it, in its parent.
  const std::string probe = WideToUtf8(folder) + QUuid::createUuid().toString().toStdString();
  // Exclusive, so a file of that name that somehow exists is never truncated.
  const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}
