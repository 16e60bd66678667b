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

#include "common/WideFileUtils.h"
#include "core/ProductData.h"
#include "core/SettingsKeys.h"
#include "outside/log/PZLog.h"
#include "platform/Paths.h"

namespace {

// Folder names of the defaults.
constexpr std::string_view kDownloadFolderName = "Downloaded Files/";
constexpr std::string_view kThumbnailFolderName = "Thumbnail/";
constexpr std::string_view kOutputFolderName = "Output/";

// The folder a setting names; when the key is missing, `fallback`, written to it.
std::u16string SettingFolderOr(std::string_view key, const std::string& fallback) {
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
  return std::filesystem::is_directory(p, ec);
}

std::string ProductFolder() {
  std::string folder = GetDocumentsFolder() + ProductFullName();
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
  std::vector<std::string> folders;
  const std::string stored = WideToUtf8(PZGetConfigStrPtr(settings::DownloadPathHistory).value_or(u""));
  std::size_t start = 0;
  while (start < stored.size()) {
    std::size_t end = stored.find('\n', start);
    if (end == std::string::npos) end = stored.size();
    std::string folder = stored.substr(start, end - start);
    if (!folder.empty() && folder.front() == '/') {
      if (folder.back() != '/') folder += '/';
      folders.push_back(std::move(folder));
    }
    start = end + 1;
  }
  return folders;
}

void RememberDownloadFolder(std::string folder) {
  if (folder.empty() || folder.front() != '/' || folder.find('\n') != std::string::npos) return;
  if (folder.back() != '/') folder += '/';
  std::vector<std::string> folders = DownloadFolderHistory();
  if (std::find(folders.begin(), folders.end(), folder) != folders.end()) return;
  folders.push_back(std::move(folder));
  if (folders.size() > kDownloadFolderHistoryMax)
    folders.erase(folders.begin(), folders.end() - static_cast<std::ptrdiff_t>(kDownloadFolderHistoryMax));
  std::string stored;
  for (const std::string& f : folders) stored += f + '\n';
  PZSetConfigStr(settings::DownloadPathHistory, Utf8ToWide(stored));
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
  if (std::optional<std::u16string> stored = PZGetConfigStrPtr(settings::OutputPath); stored && !stored->empty())
    return WideToUtf8(*stored);
  return DefaultOutputPath();
}

std::u16string EnsureOutputFolder() {
  std::u16string folder = PZGetConfigStrPtr(settings::OutputPath).value_or(u"");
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
  QString clean = QDir::cleanPath(trimmed);
  if (!clean.endsWith(u'/')) clean += u'/';
  return clean.toStdU16String();
}

bool IsWholeFolderPath(std::u16string_view path) { return !path.empty() && path.front() == u'/'; }

bool FolderExists(std::u16string_view path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(WideToUtf8(path)), ec);
}

bool FolderWritable(std::u16string_view folder) {
  const std::string probe = WideToUtf8(folder) + QUuid::createUuid().toString().toStdString();
  // Exclusive, so a file of that name that somehow exists is never truncated.
  const int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}
