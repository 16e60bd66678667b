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

}  // namespace tidepull
