// Small text helpers shared by the AMF0 values, the sniffer and the entry
// points.
#pragma once

#include <cstddef>
#include <string>

namespace tidepull {

// printf-style formatting; the result holds at most 4094 characters.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How many bytes of the UTF-8 `text` fit in `room` bytes without cutting a
// character in two: all of it when it fits. Bytes that are no UTF-8 are cut
// where they stand.
std::size_t Utf8FitLength(const std::string& text, std::size_t room);

}  // namespace tidepull
