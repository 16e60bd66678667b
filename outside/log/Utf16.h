// UTF-8 <-> UTF-16 conversion for the log, settings and language texts.
// Broken sequences become U+FFFD, so a bad byte never loses the rest of a text.
#pragma once

#include <string>
#include <string_view>

namespace pztext {

// Converts text between UTF-8 and UTF-16 one code point at a time, keeping no state between calls.
// ToUtf8 goes through the string overload of AppendUtf8, which joins surrogate pairs and hands
// each code point to this overload to become one to four bytes; FromUtf8 decodes in a loop of its
// own. This overload checks nothing, so its caller must already have replaced lone surrogates.
inline void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

inline void AppendUtf8(std::string& out, std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
}

inline std::string ToUtf8(std::u16string_view s) {
  std::string out;
  // Only a starting size: one UTF-16 unit can need three bytes.
  out.reserve(s.size());
  AppendUtf8(out, s);
  return out;
}

inline std::u16string FromUtf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t c;
    size_t len;
    // Smallest value that needs this length; C0 80 decodes to 0, below 0x80, so the overlong form
    // is refused.
    char32_t min;
    if (b < 0x80) { c = b; len = 1; min = 0; }
    else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; len = 2; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; len = 3; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { c = b & 0x07; len = 4; min = 0x10000; }
    else { out += u'\uFFFD'; ++i; continue; }
    size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) break;
      c = (c << 6) | (t & 0x3F);
    }
    // k is at least 1, so the loop always advances: in E2 41 only E2 is replaced, and 41 is then
    // read as its own character.
    if (k < len || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += u'\uFFFD';
      i += k;  // resynchronise at the first byte that did not fit
      continue;
    }
    i += len;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace pztext
