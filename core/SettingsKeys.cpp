#include "core/SettingsKeys.h"

#include "common/WideFileUtils.h"
#include "core/Folders.h"
#include "core/ProductData.h"
#include "core/Scrambler.h"
#include "outside/log/PZLog.h"
#include "platform/Paths.h"

std::string ProductFolder() {
  std::string folder = GetDocumentsFolder() + ProductFullName();
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  return folder;
}

std::string DefaultDownloadPath() { return ProductFolder() + std::string(settings::kDownloadFolderName); }
std::string DefaultThumbnailPath() { return platform::AppFolder() + std::string(settings::kThumbnailFolderName); }
std::string DefaultOutputPath() { return ProductFolder() + std::string(settings::kOutputFolderName); }

std::string CurrentOutputFolder() {
  if (std::optional<std::u16string> stored = PZGetConfigStrPtr(settings::OutputPath); stored && !stored->empty())
    return WideToUtf8(*stored);
  return DefaultOutputPath();
}

int ReadSettingInt(std::string_view key, int fallback) {
  int value = fallback;
  PZGetConfigInt(key, &value);
  return value;
}

std::u16string ReadSettingStr(std::string_view key, std::u16string_view fallback) {
  std::optional<std::u16string> value = PZGetConfigStrPtr(key);
  return value ? *std::move(value) : std::u16string(fallback);
}

std::string EnsureDownloadFolder() {
  std::string folder;
  if (std::optional<std::u16string> stored = PZGetConfigStrPtr(settings::DownloadPath)) {
    folder = WideToUtf8(*stored);
  } else {
    folder = DefaultDownloadPath();
    PZSetConfigStr(settings::DownloadPath, Utf8ToWide(folder));
  }
  EnsureFolder(folder);
  return folder;
}

namespace {

// The default folder exists on every start; the key is written only when missing.
void EnsureDefaultFolder(std::string_view key, const std::string& folder) {
  if (!EnsureFolder(folder)) PZLog("Cannot create folder " + folder);
  if (!PZGetConfigStrPtr(key)) PZSetConfigStr(key, Utf8ToWide(folder));
}

}  // namespace

void InitDefaultSettings() {
  for (const settings::IntDefault& d : settings::kIntDefaults) {
    int value = 0;
    if (!PZGetConfigInt(d.key, &value)) PZSetConfigInt(d.key, d.value);
  }
  EnsureDefaultFolder(settings::DownloadPath, DefaultDownloadPath());
  EnsureDefaultFolder(settings::Thumbnail, DefaultThumbnailPath());
  EnsureDefaultFolder(settings::OutputPath, DefaultOutputPath());
}

std::string ReadProductLink(std::string_view key, std::string_view builtin) {
  // The readers' bounded read: 510 bytes, so at most 254 characters and a NUL.
  constexpr int kBytes = 510;
  char16_t buffer[257] = {};
  ConfigFileHandle h = ConfigFileInit(platform::AppFolder() + std::string(settings::kProductDataFile));
  ConfigGetStrEx(h, key, buffer, kBytes);
  ConfigFileDestroy(h);
  buffer[256] = 0;
  const std::string hex = WideToUtf8(buffer);
  std::string text = hex.empty() ? std::string() : DescrambleString(hex, CodeKey2());
  return text.empty() ? std::string(builtin) : text;
}
