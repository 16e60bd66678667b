/*
 * Offers file, path and command-line routines on UTF-16 text over POSIX calls that take UTF-8.
 * Names pass through WideToUtf8 on their way to the system, and text from the system comes back
 * through Utf8ToWide. The view overloads copy their text to get a terminator and then call the
 * pointer versions. Positions in the path routines are 1-based with 0 for "none", so a position is
 * also the length of the prefix that ends there.
 */
#include "common/WideFileUtils.h"

#include "platform/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

// ---- Text conversion

std::u16string Utf8ToWide(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The default for a bad sequence: one U+FFFD, then decoding resumes at the very next byte.
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      std::size_t need = 0;
      char32_t v = 0;
      char32_t min = 0;
      if ((c & 0xE0) == 0xC0) {
        need = 1;
        v = c & 0x1F;
        // The smallest value this length may encode. C0 80 decodes to 0, below 0x80, so it is
        // refused and gives two U+FFFD.
        min = 0x80;
      } else if ((c & 0xF0) == 0xE0) {
        need = 2;
        v = c & 0x0F;
        min = 0x800;
      } else if ((c & 0xF8) == 0xF0) {
        need = 3;
        v = c & 0x07;
        min = 0x10000;
      }
      // The index of the last continuation byte must lie inside the text; a sequence cut off at
      // the end is refused.
      bool ok = need > 0 && i + need < s.size();
      for (std::size_t k = 1; ok && k <= need; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80)
          ok = false;
        else
          v = (v << 6) | (cc & 0x3F);
      }
      if (ok && v >= min && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        cp = v;
        len = need + 1;
      }
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper ten bits give 0xD83D, the lower ten 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string WideToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // The reverse sum: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // lone surrogate
    }
    AppendUtf8(out, cp);
  }
  return out;
}

namespace {

std::u16string_view NulTerminated(const char16_t* p) {
  // Null becomes an empty view, which the callers then refuse as an empty path.
  if (!p) return {};
  return std::u16string_view(p);
}

}  // namespace

// ---- File system

bool WideCreateDirectory(const char16_t* path, const void*) {
  const std::string p = WideToUtf8(NulTerminated(path));
  // Creates one level only, and a folder that exists already counts as failure.
  return !p.empty() && ::mkdir(p.c_str(), 0777) == 0;
}

bool WideCreateDir(std::u16string_view path) {
  const std::u16string p(path);
  return WideCreateDirectory(p.c_str());
}

int WideCreateFile(const char16_t* name, int openFlags, unsigned mode) {
  const std::string p = WideToUtf8(NulTerminated(name));
  if (p.empty()) return -1;
  // O_CLOEXEC keeps the descriptor out of programs started later; the caller must close it.
  return ::open(p.c_str(), openFlags | O_CLOEXEC, static_cast<mode_t>(mode));
}

int WideFileCreate(std::u16string_view name) {
  const std::u16string p(name);
  return WideCreateFile(p.c_str(), O_RDWR | O_CREAT | O_TRUNC);
}

std::uint32_t WideGetFileAttributes(const char16_t* name) {
  const std::string p = WideToUtf8(NulTerminated(name));
  struct stat st {};
  // stat follows symbolic links, so a link whose target is gone reports as missing.
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return INVALID_FILE_ATTRIBUTES;
  std::uint32_t attr = 0;
  if (S_ISDIR(st.st_mode)) attr |= FILE_ATTRIBUTE_DIRECTORY;
  if (::access(p.c_str(), W_OK) != 0) attr |= FILE_ATTRIBUTE_READONLY;
  // Trailing slashes go first, so that "/a/.b/" is judged by ".b" and counts as hidden.
  std::string_view base(p);
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  const std::size_t slash = base.rfind('/');
  if (slash != std::string_view::npos) base.remove_prefix(slash + 1);
  if (!base.empty() && base.front() == '.' && base != "." && base != "..") attr |= FILE_ATTRIBUTE_HIDDEN;
  // FILE_ATTRIBUTE_NORMAL is reported only when no other attribute applies.
  return attr ? attr : FILE_ATTRIBUTE_NORMAL;
}

std::uint32_t WideFileGetAttr(std::u16string_view name) {
  const std::u16string p(name);
  return WideGetFileAttributes(p.c_str());
}

bool WideFileExists(std::u16string_view name) {
  const std::uint32_t attr = WideFileGetAttr(name);
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// ---- Pure text routines

const char16_t* WideStrScan(const char16_t* text, char16_t c) {
  if (!text) return nullptr;
  for (;; ++text) {
    // Compared before the end test, so a search for 0 returns the terminator's address.
    if (*text == c) return text;
    if (*text == 0) return nullptr;
  }
}

std::size_t WideLastDelimiter(std::u16string_view delimiters, std::u16string_view text) {
  for (std::size_t i = text.size(); i > 0; --i) {
    const char16_t c = text[i - 1];
    // A NUL inside the text never counts as a delimiter, even if the set holds one.
    if (c != 0 && delimiters.find(c) != std::u16string_view::npos) return i;
  }
  return 0;
}

bool WideIsPathDelimiter(std::u16string_view text, std::size_t index) {
  return index >= 1 && index <= text.size() && text[index - 1] == u'/';
}

std::u16string WideIncludeTrailingBackslash(std::u16string_view path) {
  std::u16string out(path);
  if (out.empty() || out.back() != u'/') out.push_back(u'/');
  return out;
}

namespace {

// 1-based position of the extension's dot, or 0.
std::size_t ExtensionDot(std::u16string_view name) {
  // The slash is in the set so that a dot in a folder name is not taken: in "/a.b/c" the last
  // delimiter is the slash at 5, so the result is 0.
  const std::size_t i = WideLastDelimiter(u"./", name);
  return (i > 0 && name[i - 1] == u'.') ? i : 0;
}

}  // namespace

std::u16string WideChangeFileExt(std::u16string_view name, std::u16string_view ext) {
  const std::size_t dot = ExtensionDot(name);
  // The old dot is cut as well, so `ext` brings its own: "a.avi" with ".mp4" gives "a.mp4".
  std::u16string out(dot ? name.substr(0, dot - 1) : name);
  out.append(ext);
  return out;
}

std::u16string WideExtractFilePath(std::u16string_view name) {
  // For "/a/b.c" the last slash is at 3, so this gives "/a/" and WideExtractFileName gives "b.c".
  return std::u16string(name.substr(0, WideLastDelimiter(u"/", name)));
}

std::u16string WideExtractFileName(std::u16string_view name) {
  return std::u16string(name.substr(WideLastDelimiter(u"/", name)));
}

std::u16string WideExtractFileExt(std::u16string_view name) {
  const std::size_t dot = ExtensionDot(name);
  return dot ? std::u16string(name.substr(dot - 1)) : std::u16string();
}

// ---- Bounded copies

char16_t* WideStrLCopy(char16_t* dest, const char16_t* source, std::size_t maxLen) {
  if (!dest) return dest;
  std::size_t i = 0;
  if (source) {
    for (; i < maxLen && source[i] != 0; ++i) dest[i] = source[i];
  }
  // `dest` needs room for maxLen + 1 characters; a null source leaves an empty text.
  dest[i] = 0;
  return dest;
}

void WideStrPLCopy(char16_t* dest, std::u16string_view source, std::size_t maxLen) {
  if (!dest) return;
  const std::size_t n = std::min(maxLen, source.size());
  // Copies by length, so unlike WideStrLCopy it does not stop at a NUL in the source.
  std::copy_n(source.data(), n, dest);
  dest[n] = 0;
}

void WideStrPCopy(std::span<char16_t> dest, std::u16string_view source) {
  // Without this, size() - 1 would wrap round to a huge limit.
  if (dest.empty()) return;
  WideStrPLCopy(dest.data(), source, dest.size() - 1);
}

// ---- Command line

const char16_t* WideGetParamStr(const char16_t* p, std::u16string& param) {
  param.clear();
  if (!p) return p;
  for (;;) {
    while (*p != 0 && *p <= 32) ++p;
    // Empty quoted pairs are skipped, not returned as arguments. p[1] is read only once p[0] is
    // known to be a quote, so never past the terminator.
    if (p[0] == u'"' && p[1] == u'"') {
      p += 2;
      continue;
    }
    break;
  }
  // Past the cap the argument is still read to its end, so that later
  // arguments keep their places; only collecting stops.
  auto collect = [&param](char16_t c) {
    if (param.size() < kMaxParamLength) param.push_back(c);
  };
  // Quotes may open in mid-argument and are dropped, while blanks between them stay: a"b c"d gives
  // ab cd.
  while (*p > 32) {
    if (*p == u'"') {
      ++p;
      while (*p != 0 && *p != u'"') collect(*p++);
      // A missing closing quote lets the argument run to the end of the text; the terminator is
      // not stepped over.
      if (*p != 0) ++p;
    } else {
      collect(*p++);
    }
  }
  return p;
}

namespace {

std::vector<std::string> ReadCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    // Each argument normally ends in a NUL; a last piece without one is still taken.
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace

std::u16string WideParamStr(int n) {
  if (n < 0) return {};
  if (n == 0) return WideGetModuleFileName();
  // Read on the first call that gets here and kept for the life of the process.
  static const std::vector<std::string> args = ReadCmdline();
  int seen = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Empty arguments are not counted, as in WideGetParamStr: after the program name, "" and "x"
    // make "x" number 1.
    if (args[i].empty()) continue;
    if (++seen == n) return Utf8ToWide(args[i]);
  }
  return {};
}

std::string AnsiGetModuleFileName() { return platform::ProgramPath(); }

std::u16string WideGetModuleFileName() { return Utf8ToWide(AnsiGetModuleFileName()); }

std::string AppFilePath(std::string_view name) {
  const std::string exe = AnsiGetModuleFileName();
  // With no slash in the path, npos + 1 wraps to 0 and the result is just `name`.
  std::string out = exe.substr(0, exe.rfind('/') + 1);
  out.append(name);
  return out;
}

std::pair<std::string, std::string> AppSubFilePath(std::string_view folder, std::string_view name) {
  std::string first = AppFilePath(folder);
  std::string second = first;
  // Only the second path gets the slash: for a program in /opt/q, "lang" and "en.txt" give
  // "/opt/q/lang" and "/opt/q/lang/en.txt".
  if (second.empty() || second.back() != '/') second.push_back('/');
  second.append(name);
  return {first, second};
}
