/*
 * Looks up texts and colours in the language file and puts a default in place of an empty answer.
 */
#include "core/LanguageTexts.h"

#include <charconv>

#include "common/WideFileUtils.h"
#include "outside/language/PZLanguage.h"
#include "outside/log/PZLog.h"

std::int32_t LanguageColorParam(std::string_view name) {
  const std::string text = WideToUtf8(MLGetAttribute("Color_Param", name));
  if (text.empty()) return kDefaultColorParam;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end check turns away "12px", and
  // the error check a number too large for 32 bits.
  if (ec != std::errc() || end != text.data() + text.size()) {
    PZLog("Color_Param " + std::string(name) + " is not a number: " + text);
    return kDefaultColorParam;
  }
  return value;
}

std::u16string LanguageTextOrDefault(std::string_view key, const std::u16string* fallback) {
  std::u16string text = MLGetText(key);
  if (!text.empty()) return text;
  if (fallback) return *fallback;
  return Utf8ToWide(key);
}
