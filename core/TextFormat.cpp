#include "core/TextFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <QChar>

#include "common/Records.h"
#include "common/WideFileUtils.h"

namespace {

std::string RemoveAll(std::string_view text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string Fixed1(double x) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 1);
  return TrimTrailingZeros(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the hidden character (a blank, a control or a format
// character) at `begin`; 0 when the character there shows.
std::size_t HiddenAt(std::string_view s, std::size_t begin) {
  if (static_cast<unsigned char>(s[begin]) <= 0x20) return 1;
  char32_t cp = 0;
  const std::size_t n = Utf8CharAt(s, begin, cp);
  return n > 0 && IsControlOrFormat(cp) ? n : 0;
}

// The same for the character that ends at `end`.
std::size_t HiddenBefore(std::string_view s, std::size_t end) {
  if (static_cast<unsigned char>(s[end - 1]) <= 0x20) return 1;
  // The start of the last character: at most three continuation bytes back.
  std::size_t begin = end - 1;
  while (begin > 0 && end - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
  const std::size_t n = HiddenAt(s, begin);
  return begin + n == end ? n : 0;
}

// Blanks, control and format characters trimmed at both ends.
std::string_view TrimHidden(std::string_view s) {
  std::size_t b = 0, e = s.size();
  for (std::size_t n; b < e && (n = HiddenAt(s.substr(0, e), b)) > 0;) b += n;
  for (std::size_t n; e > b && (n = HiddenBefore(s.substr(b), e - b)) > 0;) e -= n;
  return s.substr(b, e - b);
}

// The percent escape at `s[i]` as the byte it stands for; -1 when none.
int EscapeAt(std::string_view s, std::size_t i) {
  if (i + 3 > s.size() || s[i] != '%') return -1;
  const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// One piece of a name that a cut keeps or leaves out whole, at `s[i]`: the
// escapes of one UTF-8 character, a lone escape, a UTF-8 character or a
// byte that is no part of one. Gives its length in bytes; `cp` is the
// character when it stands as itself, else 0, and `escaped` says whether
// it is escapes (each byte of which shows as itself).
std::size_t NameUnitAt(std::string_view s, std::size_t i, char32_t& cp, bool& escaped) {
  cp = 0;
  escaped = false;
  if (const int first = EscapeAt(s, i); first >= 0) {
    escaped = true;
    std::string bytes(1, char(first));
    for (std::size_t k = i + 3; bytes.size() < 4; k += 3) {
      const int b = EscapeAt(s, k);
      if (b < 0) break;
      bytes += char(b);
    }
    char32_t decoded = 0;
    return 3 * std::max<std::size_t>(Utf8CharAt(bytes, 0, decoded), 1);
  }
  const std::size_t n = Utf8CharAt(s, i, cp);
  if (n == 0) cp = 0;
  return std::max<std::size_t>(n, 1);
}

bool IsJoiner(char32_t c) { return c == 0x200C || c == 0x200D; }

}  // namespace

bool IsControlOrFormat(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // The joiners only join or part the letters beside them; Persian words
  // and emoji sequences cannot be written without them.
  if (c == 0x200C || c == 0x200D) return false;
  return c <= 0x10FFFF && QChar::category(c) == QChar::Other_Format;
}

std::size_t Utf8CharAt(std::string_view s, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = 0;
  char32_t v = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (byte(i + k) & 0x3F);
  }
  if ((n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return n;
}

std::string ShowableName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    std::size_t n = Utf8CharAt(name, i, cp);
    const bool shows = n > 0 && !IsControlOrFormat(cp);
    n = std::max<std::size_t>(n, 1);  // a byte that is no part of UTF-8 stands alone
    if (shows) {
      out.append(name.substr(i, n));
    } else {
      for (std::size_t k = i; k < i + n; ++k) {
        const auto b = static_cast<unsigned char>(name[k]);
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
    }
    i += n;
  }
  return out;
}

std::string CutName(std::string_view name, std::size_t bytes) {
  if (name.size() <= bytes) return std::string(name);
  std::size_t end = 0;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    bool escaped = false;
    const std::size_t n = NameUnitAt(name, i, cp, escaped);
    if (n > bytes - i) break;
    i += n;
    if (!IsJoiner(cp)) end = i;
  }
  return std::string(name.substr(0, end));
}

std::string CutNameKeepingExtension(std::string_view name, std::size_t bytes) {
  if (name.size() <= bytes) return std::string(name);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot >= bytes) return CutName(name, bytes);
  return CutName(name.substr(0, dot), bytes - (name.size() - dot)) + std::string(name.substr(dot));
}

std::string SanitizeFileName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (std::string_view("\\/:*?\"<>|").find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

std::string CleanVideoTitle(std::string_view title) {
  if (title.empty()) return {};
  std::string s = RemoveAll(RemoveAll(title, "&quot"), "YouTube -");
  s = SanitizeFileName(s);
  if (s.size() >= 256) s = CutNameKeepingExtension(s, 255);
  if (s == "Error") s.clear();
  // What is left inside is written out, which can make the name longer
  // again; the cut may then leave a blank at the end.
  s = CutNameKeepingExtension(ShowableName(TrimHidden(s)), 255);
  return std::string(TrimHidden(s));
}

std::string FormatSize(std::int64_t bytes) {
  constexpr std::int64_t kKB = 1024;
  constexpr std::int64_t kMB = kKB * 1024;
  constexpr std::int64_t kGB = kMB * 1024;
  const double b = static_cast<double>(bytes);
  if (bytes == 0) return "0";
  if (bytes >= kGB) return Fixed1(b / 1024 / 1024 / 1024) + "GB";
  if (bytes >= kMB) return Fixed1(b / 1024 / 1024) + "MB";
  if (bytes < kKB) return std::to_string(bytes) + "Byte";
  return Fixed1(b / 1024) + "KB";
}

std::string TrimTrailingZeros(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::string(text);
  std::size_t end = text.size();
  while (end > dot + 1 && (text[end - 1] == '0' || text[end - 1] == ' ')) --end;
  if (end == dot + 1) end = dot;
  return std::string(text.substr(0, end));
}

std::string FormatFloat2(double x) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 15);
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t digits = 0;
  while (digits < s.size() && IsDigit(s[digits])) ++digits;
  if (digits == 0) return {};
  std::string out(s.substr(0, digits));
  if (digits < s.size()) {
    out.push_back('.');
    out.append(s.substr(digits + 1, 2));
  }
  return out;
}

std::string FormatMinSec(std::uint32_t seconds) {
  std::string mm = std::to_string(seconds / 60);
  std::string ss = std::to_string(seconds % 60);
  if (mm.size() < 2) mm.insert(0, 1, '0');
  if (ss.size() < 2) ss.insert(0, 1, '0');
  return mm + ":" + ss;
}

std::string ShortenForDisplay(std::u16string_view text) {
  const std::string s = WideToUtf8(text);
  struct Unit {
    std::size_t begin, end, shown;
    bool joiner;
  };
  std::vector<Unit> units;
  std::size_t shown = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    bool escaped = false;
    const std::size_t n = NameUnitAt(s, i, cp, escaped);
    units.push_back({i, i + n, escaped ? n : 1, IsJoiner(cp)});
    shown += units.back().shown;
    i += n;
  }
  if (shown < 36) return s;
  // Whole pieces up to 20 characters at the start and 10 at the end; at
  // least one piece each, so a long escape at either end is never lost.
  std::size_t head = 0, headShown = 0;
  while (head < units.size() && (head == 0 || headShown + units[head].shown <= 20)) headShown += units[head++].shown;
  std::size_t tail = units.size(), tailShown = 0;
  while (tail > head && (tail == units.size() || tailShown + units[tail - 1].shown <= 10))
    tailShown += units[--tail].shown;
  while (head > 0 && units[head - 1].joiner) --head;
  while (tail < units.size() && units[tail].joiner) ++tail;
  const std::size_t headEnd = head > 0 ? units[head - 1].end : 0;
  const std::size_t tailBegin = tail < units.size() ? units[tail].begin : s.size();
  return s.substr(0, headEnd) + "..." + s.substr(tailBegin);
}

double ParseFrameRate(std::string_view text) {
  std::size_t len = 0;
  while (len < text.size() && (IsDigit(text[len]) || text[len] == '.')) ++len;
  std::string prefix(text.substr(0, len));
  const auto dots = std::count(prefix.begin(), prefix.end(), '.');
  if (dots >= 2) return 0;
  if (!prefix.empty() && prefix.back() == '.') prefix.pop_back();
  if (prefix.empty()) return 0;

  constexpr double kCap = 30;
  const std::string number = "0" + prefix;  // ".5" reads as 0.5
  double x = 0;
  const auto r = std::from_chars(number.data(), number.data() + number.size(), x, std::chars_format::fixed);
  if (r.ec == std::errc::result_out_of_range) {
    // Too many digits for a double: huge saturates at the cap, tiny is 0.
    const std::string_view whole = std::string_view(number).substr(0, number.find('.'));
    return whole.find_first_not_of('0') == std::string_view::npos ? 0 : kCap;
  }
  if (r.ec != std::errc()) return 0;
  const double whole = std::floor(x + 0.5);
  if (prefix.find('.') != std::string::npos && x != whole) {
    // A fractional rate next to an NTSC rate (29.97, 23.976) is that rate;
    // any other rate, and a whole one such as "5.0", stays as written.
    const double ntsc = whole * 1000.0 / 1001.0;
    if (std::fabs(ntsc - x) <= 0.01) x = ntsc;
  }
  return std::min(x, kCap);
}
