// Routines shared by the conversion dialogs, the settings dialog and the link
// actions: four-character codes, the product-link descrambler, the output
// folder check and language texts with a fallback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/EncoderFormat.h"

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

// Exactly 4 characters, lowest byte first; a zero byte stays inside.
std::string FourCCToString(FourCC code);
// The first four bytes, the first in the lowest byte; shorter texts are zero-padded.
FourCC StringToFourCC(std::string_view text);
// Index of the first format whose container code equals `code`, or -1.
int IndexOfFourCC(const EncoderFormatTable& table, FourCC code);
// `wanted` when it is not negative and among the first n codecs of `list`
// (n = the format's audio codec count), else the list's first codec; a null
// or empty list gives 0.
FourCC PickFourCC(const EncoderFormat* format, const std::vector<EncoderCodec>* list, FourCC wanted);

// What CheckOutputFolder needs from the dialog, so the rule runs without a display.
// Message texts are language keys; the title is always "Info_Title".
class OutputFolderUi {
 public:
  virtual ~OutputFolderUi() = default;
  virtual std::u16string editText() = 0;
  virtual void setEditText(std::u16string_view text) = 0;
  virtual void focusEditAtEnd() = 0;
  virtual void info(std::string_view key) = 0;
  virtual bool askYesNo(std::string_view key) = 0;  // true on Yes
  virtual void error(std::string_view key) = 0;
  virtual bool folderExists(std::u16string_view path) = 0;
  virtual bool createFolder(std::u16string_view path) = 0;  // one level
};

// Checks the output folder typed into the edit; `base` is the folder whose
// "Output/" is the fallback. A path that is not absolute is refused.
void CheckOutputFolder(OutputFolderUi& ui, std::u16string_view base);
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
