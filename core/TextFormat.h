// Text formatting for the lists and dialogs. Qt-free, and never dependent on
// the C locale: a decimal separator is always ".".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Removes every \ / : * ? " < > |
std::string SanitizeFileName(std::string_view text);
// A page title made into a file-name stem: no "&quot" or "YouTube -", no
// forbidden characters, at most 255 bytes (cut on a UTF-8 boundary), "Error"
// made empty, blanks and control characters trimmed at both ends.
std::string CleanVideoTitle(std::string_view title);

// "0", "1023Byte", "1.5KB", "1MB", "1.5GB": one decimal, trailing zeros cut.
std::string FormatSize(std::int64_t bytes);
// Drops zeros and blanks after the "." from the end, then a bare ".".
std::string TrimTrailingZeros(std::string_view text);
// The integer digits, "." and at most two following characters of the
// 15-digit general form, cut not rounded ("23.97"); negative gives "".
std::string FormatFloat2(double x);
// "mm:ss" with total minutes (3725 s gives "62:05").
std::string FormatMinSec(std::uint32_t seconds);
// Fewer than 36 characters unchanged; else the first 20, "...", the last 10.
// Counted in code points. The result is UTF-8.
std::string ShortenForDisplay(std::u16string_view text);
// The frame rate at the start of a text such as "29.97 fps". Rates close to
// an NTSC rate become n*1000/1001; at most 30; unreadable gives 0.
double ParseFrameRate(std::string_view text);
