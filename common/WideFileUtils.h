// File, path, bounded-copy and command-line routines on UTF-16 text.
// Shared by Quarrow and Tessaly; plain C++ so that both link it cheaply.
// Paths use "/" as the only delimiter; positions are 1-based, 0 meaning none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// ---- Text conversion (file names are UTF-8 on disk)

// Invalid input becomes U+FFFD; such names cannot round-trip.
std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);
// One code point (at most U+10FFFF, not a surrogate) appended as UTF-8.
inline void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  char u[4];
  std::size_t n = 0;
  if (cp < 0x800) {
    u[n++] = static_cast<char>(0xC0 | (cp >> 6));
  } else if (cp < 0x10000) {
    u[n++] = static_cast<char>(0xE0 | (cp >> 12));
    u[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  } else {
    u[n++] = static_cast<char>(0xF0 | (cp >> 18));
    u[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    u[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  u[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  out.append(u, n);
}

// ---- File system

inline constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr std::uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// One level, mode 0777 less the umask. `securityAttributes` is ignored.
bool WideCreateDirectory(const char16_t* path, const void* securityAttributes = nullptr);
bool WideCreateDir(std::u16string_view path);

// open(2) with O_CLOEXEC added; gives a descriptor or -1.
int WideCreateFile(const char16_t* name, int openFlags, unsigned mode = 0666);
// Creates or truncates for reading and writing.
int WideFileCreate(std::u16string_view name);

// The attribute bits callers test: DIRECTORY, READONLY (not writable by us),
// HIDDEN (name starts with "."), NORMAL when none of those;
// INVALID_FILE_ATTRIBUTES when the name does not exist.
std::uint32_t WideGetFileAttributes(const char16_t* name);
std::uint32_t WideFileGetAttr(std::u16string_view name);
// Exists and is not a folder.
bool WideFileExists(std::u16string_view name);

// ---- Pure text routines

// First occurrence of `c`; the terminating NUL takes part. Null when absent.
const char16_t* WideStrScan(const char16_t* text, char16_t c);
// Position of the last character of `text` that is in `delimiters`; a NUL in
// the text never matches.
std::size_t WideLastDelimiter(std::u16string_view delimiters, std::u16string_view text);
// True when `index` lies within the text and holds "/".
bool WideIsPathDelimiter(std::u16string_view text, std::size_t index);
std::u16string WideIncludeTrailingBackslash(std::u16string_view path);
// The extension is the text from the last "." after the last "/".
std::u16string WideChangeFileExt(std::u16string_view name, std::u16string_view ext);
std::u16string WideExtractFilePath(std::u16string_view name);  // up to and including the last "/"
std::u16string WideExtractFileName(std::u16string_view name);  // after the last "/"
std::u16string WideExtractFileExt(std::u16string_view name);   // with its dot, or empty

// ---- Bounded copies: at most `maxLen` characters, then always a NUL.
// The destination must hold maxLen + 1 characters.
char16_t* WideStrLCopy(char16_t* dest, const char16_t* source, std::size_t maxLen);
void WideStrPLCopy(char16_t* dest, std::u16string_view source, std::size_t maxLen);
// Copy bounded by the destination itself: at most its size - 1 characters.
void WideStrPCopy(std::span<char16_t> dest, std::u16string_view source);
template <std::size_t N>
inline void WideStrPCopy(char16_t (&dest)[N], std::u16string_view source) {
  static_assert(N > 0);
  WideStrPCopy(std::span<char16_t>(dest, N), source);
}

// ---- Command line

inline constexpr std::size_t kMaxParamLength = 4096;

// Reads one argument from the NUL-terminated command line at `p`: skips
// characters 1..32 and adjacent pairs of double quotes, then collects while
// the character is above 32; a double quote opens a quoted part whose blanks
// are kept. Past 4096 characters the rest of the argument is dropped.
// Gives the position where reading stopped.
const char16_t* WideGetParamStr(const char16_t* p, std::u16string& param);

// Argument `n` of this process (from /proc/self/cmdline); 0 is the program
// file. Empty arguments are skipped, as a pair of double quotes is on a
// command line; past the last argument the text is empty.
std::u16string WideParamStr(int n);

// The running program file; empty on failure.
std::string AnsiGetModuleFileName();
std::u16string WideGetModuleFileName();

// Program folder with a trailing "/", followed by `name`.
std::string AppFilePath(std::string_view name);
// {program folder + folder, that + "/" + name}
std::pair<std::string, std::string> AppSubFilePath(std::string_view folder, std::string_view name);
