// The scrambling of the product links stored in "Sys.dat". Plain C++ with no
// other dependency, so the tool that writes "Sys.dat" builds it on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Reverses the first `count` bytes in place; fewer than 2 does nothing.
void ReverseBytes(std::uint8_t* bytes, std::size_t count);

// Turns a scrambled product-data value (hex digits) back into text with the
// key CodeKey2. Every fault (empty or non-hex input, empty key, a key too
// short for the text) gives the empty text. An odd trailing digit is ignored.
std::string DescrambleString(std::string_view hex, std::string_view key);
// The inverse, for authoring Sys.dat: `padding` extra bytes follow the text.
// Gives "" when the text cannot be scrambled with this key (empty key, the
// key's runs too short for the text, or a length the scheme cannot carry).
std::string ScrambleString(std::string_view text, std::string_view key, std::size_t padding = 0);
