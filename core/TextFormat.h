// Text formatting for the lists and dialogs, and the one rule for names from
// outside that are shown or become file names. Never dependent on the C
// locale: a decimal separator is always ".".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A control character (C0, DEL, C1) or a format character (general category
// Cf: bidirectional marks, embeddings, overrides and isolates, U+061C, the
// zero-width space, the byte order mark). Neither shows itself, but either
// can change how the text around it shows: "\u202Evlf.exe" reads as
// "exe.flv". The zero-width non-joiner and joiner (U+200C, U+200D) are not
// counted: they neither reorder nor hide text, and Persian words and emoji
// sequences are written with them.
bool IsControlOrFormat(char32_t c);
// The length of the valid UTF-8 character at `s[i]` (shortest form, no
// surrogate, at most U+10FFFF) with its code point in `cp`; 0 when none.
std::size_t Utf8CharAt(std::string_view s, std::size_t i, char32_t& cp);
// A name from outside (an address, a stream name, a cache or server file
// name) as it is shown and as files are named after it: every control or
// format character, and every byte that is no part of valid UTF-8, is
// written as its percent escapes ("%E2%80%AE"); the rest stays as it is.
std::string ShowableName(std::string_view name);

// The one rule for every place that shortens a name: at most `bytes` bytes
// of `name`, cut between whole characters, where the percent escapes of one
// character ("%E2%80%AE", as ShowableName writes them and as addresses carry
// them) count as one character and a byte that is no part of UTF-8 as one;
// a joiner (U+200C, U+200D) is never left at the end of the cut.
std::string CutName(std::string_view name, std::size_t bytes);
// CutName, but the name's extension (from its last ".") is kept whole and
// only the part before it is cut, when the extension leaves room for it.
std::string CutNameKeepingExtension(std::string_view name, std::size_t bytes);

// Removes every \ / : * ? " < > |
std::string SanitizeFileName(std::string_view text);
// A page title made into a file-name stem: no "&quot" or "YouTube -", no
// forbidden characters, "Error" made empty, blanks, control and format
// characters trimmed at both ends and those left inside written as
// ShowableName writes them; cut to at most 255 bytes by
// CutNameKeepingExtension, before and after writing out.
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
// Counted in code points, and cut as CutName cuts: a character's escapes are
// kept or left out whole (so either side may be shorter), and neither side
// is left with a joiner at the cut. The result is UTF-8.
std::string ShortenForDisplay(std::u16string_view text);
// The frame rate at the start of a text such as "29.97 fps". Rates close to
// an NTSC rate become n*1000/1001; at most 30; unreadable gives 0.
double ParseFrameRate(std::string_view text);
