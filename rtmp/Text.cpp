#include "rtmp/Text.h"

#include <cstdarg>
#include <cstdio>

namespace tidepull {

std::string FormatText(const char* format, ...) {
  char work[4096];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(work, sizeof work - 1, format, args);
  va_end(args);
  if (n < 0) return {};
  const std::size_t len = static_cast<std::size_t>(n) < sizeof work - 2 ? static_cast<std::size_t>(n) : sizeof work - 2;
  return std::string(work, len);
}

std::size_t Utf8FitLength(const std::string& text, std::size_t room) {
  if (text.size() <= room) return text.size();
  // Back off the continuation bytes of the character the cut falls in: at
  // most three, after its lead byte. Stray continuation bytes belong to no
  // character, so a cut among them splits none.
  std::size_t n = room;
  while (n > 0 && room - n < 3 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return (static_cast<unsigned char>(text[n]) & 0xC0) == 0xC0 ? n : room;
}

}  // namespace tidepull
