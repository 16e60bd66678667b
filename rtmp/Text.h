// Small text helpers shared by the AMF0 values and the sniffer.
#pragma once

#include <string>

namespace tidepull {

// printf-style formatting; the result holds at most 4094 characters.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tidepull
