/*
 * Reads settings with a fallback, stores defaults that are absent, and fetches links from the
 * product data file. SetCodeKey2 has to come before ReadProductLink: with an empty key nothing can
 * be descrambled and the built-in link is returned.
 */
#include "core/SettingsKeys.h"

#include "common/WideFileUtils.h"
#include "core/Folders.h"
#include "core/ProductData.h"
#include "core/Scrambler.h"
#include "outside/log/PZLog.h"
#include "platform/Paths.h"

int ReadSettingInt(std::string_view key, int fallback) {
  int value = fallback;
  PZGetConfigInt(key, &value);
  return value;
}

std::u16string ReadSettingStr(std::string_view key, std::u16string_view fallback) {
  std::optional<std::u16string> value = PZGetConfigStrPtr(key);
  return value ? *std::move(value) : std::u16string(fallback);
}

void InitDefaultSettings() {
  for (const settings::IntDefault& d : settings::kIntDefaults) {
    int value = 0;
    // Only the answer whether the key exists matters here, so a stored 0 is kept.
    if (!PZGetConfigInt(d.key, &value)) PZSetConfigInt(d.key, d.value);
  }
  EnsureDefaultFolders();
}

std::string ReadProductLink(std::string_view key, std::string_view builtin) {
  // The readers' bounded read: 510 bytes, so at most 254 characters and a NUL.
  constexpr int kBytes = 510;
  // Zeroed first, so a read that writes nothing leaves an empty text and leads to the built-in
  // link.
  char16_t buffer[257] = {};
  ConfigFileHandle h = ConfigFileInit(platform::AppFolder() + std::string(settings::kProductDataFile));
  ConfigGetStrEx(h, key, buffer, kBytes);
  ConfigFileDestroy(h);
  buffer[256] = 0;
  const std::string hex = WideToUtf8(buffer);
  std::string text = hex.empty() ? std::string() : DescrambleString(hex, CodeKey2());
  return text.empty() ? std::string(builtin) : text;
}
