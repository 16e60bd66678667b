// Routines shared by the conversion dialogs, the settings dialog and the link
// actions: the product-link descrambler, the folder dialogs and language texts
// with a fallback. The four-character codes and the output folder rule are in common/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/FourCC.h"
#include "common/OutputFolder.h"

class QLineEdit;
class QWidget;

// Reverses the first `count` bytes in place; fewer than 2 does nothing.
void ReverseBytes(std::uint8_t* bytes, std::size_t count);

// Turns a scrambled product-data value (hex digits) back into text with the
// key CodeKey2. Every fault (empty or non-hex input, empty key, a key too
// short for the text) gives the empty text. An odd trailing digit is ignored.
std::string DescrambleString(std::string_view hex, std::string_view key);
// The inverse, for authoring Sys.dat: `padding` extra bytes follow the text.
// Gives "" when the text cannot be scrambled with this key (empty key, the
// key's runs too short for the text, or a length the scheme cannot carry).
std::string ScrambleString(std::string_view text, std::string_view key, std::size_t padding = 0);

void CheckOutputFolder(QWidget* owner, QLineEdit* edit, std::u16string_view base);

// Modal folder dialog. True and `path` (with a trailing "/") when a folder
// was chosen; false and an empty path on cancel.
bool BrowseForFolder(QWidget* owner, std::u16string_view title, std::u16string_view root, std::u16string& path);
// On a choice the edit takes the folder; otherwise it is left alone.
bool BrowseFolderIntoEdit(QWidget* owner, QLineEdit* edit, std::u16string_view title);

inline constexpr std::int32_t kDefaultColorParam = 16119542;  // red 246, green 246, blue 245
// The decimal attribute `name` of the language group "Color_Param", in the
// stored blue-green-red order (red = v & 0xFF). Missing, empty or not a
// number gives kDefaultColorParam.
std::int32_t LanguageColorParam(std::string_view name);
// The language text of `key`; when empty, the fallback when given, else the key.
std::u16string LanguageTextOrDefault(std::string_view key, const std::u16string* fallback = nullptr);
