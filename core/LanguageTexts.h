// Language texts with a fallback, and the colours the language file sets.
// Needs the language texts open (MLInit).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::int32_t kDefaultColorParam = 16119542;  // red 246, green 246, blue 245
// The decimal attribute `name` of the language group "Color_Param", in the
// stored blue-green-red order (red = v & 0xFF). Missing, empty or not a
// number gives kDefaultColorParam.
std::int32_t LanguageColorParam(std::string_view name);
// The language text of `key`; when empty, the fallback when given, else the key.
std::u16string LanguageTextOrDefault(std::string_view key, const std::u16string* fallback = nullptr);
