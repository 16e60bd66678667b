#include "core/TextFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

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

}  // namespace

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
  if (s.size() >= 256) s.resize(Utf8BoundedLength(s, 255));
  if (s == "Error") s.clear();
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  const auto first = std::find_if_not(s.begin(), s.end(), blank);
  const auto last = std::find_if_not(s.rbegin(), s.rend(), blank).base();
  return first < last ? std::string(first, last) : std::string();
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
  // Offsets where each code point starts, so no surrogate pair is split.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool trail =
        text[i] >= 0xDC00 && text[i] <= 0xDFFF && i > 0 && text[i - 1] >= 0xD800 && text[i - 1] <= 0xDBFF;
    if (!trail) starts.push_back(i);
  }
  if (starts.size() < 36) return WideToUtf8(text);
  const std::u16string_view head = text.substr(0, starts[20]);
  const std::u16string_view tail = text.substr(starts[starts.size() - 10]);
  return WideToUtf8(head) + "..." + WideToUtf8(tail);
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
