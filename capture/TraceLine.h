// Trace lines to the optional trace module (libMoquin.so beside the program).
// A missing module or entry drops the line.
#pragma once

#include <string_view>

namespace netscoop {

// The line is cut to 511 bytes before it is handed on.
void TraceText(std::string_view line);
// printf-style; the format is always ours, never outside text.
void TraceLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace netscoop
