/*
 * Converts between text and a hex form masked with a key. The bytes are the text, optional padding
 * and a last byte m, which is both part of the mask and the carrier of the text's length.
 * Scrambling masks first and then reverses runs; descrambling undoes the runs before it reads m
 * and unmasks.
 */
#include "core/Scrambler.h"

#include <algorithm>
#include <vector>

#include "common/Records.h"

void ReverseBytes(std::uint8_t* bytes, std::size_t count) {
  if (!bytes || count < 2) return;
  std::reverse(bytes, bytes + count);
}

namespace {

// The run reversal over B[0..n-2] driven by the key's digits (mod 10). It is
// its own inverse. False when the key runs out before the runs cover n-1 bytes.
bool ReverseRuns(std::vector<std::uint8_t>& b, std::string_view key) {
  const std::size_t last = b.size() - 1;  // b is never empty here
  std::size_t p = 0;
  std::size_t j = 0;
  while (p < last) {
    if (j >= key.size()) return false;
    // The character code counts, not the digit: '3' is 51 and gives a run of 1, while '2' is 50
    // and uses up a key character without moving p.
    std::size_t r = static_cast<unsigned char>(key[j]) % 10;
    // Cutting the final run short keeps the last byte in its place, where DescrambleString finds
    // m.
    r = std::min(r, last - p);
    ReverseBytes(b.data() + p, r);
    p += r;
    ++j;
  }
  return true;
}

std::uint8_t KeyXor(std::string_view key) {
  std::uint8_t x = 0;
  for (char c : key) x ^= static_cast<std::uint8_t>(c);
  return x;
}

}  // namespace

std::string DescrambleString(std::string_view hex, std::string_view key) {
  const std::size_t n = hex.size() / 2;  // an odd trailing digit is ignored
  if (n == 0 || key.empty()) return {};
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return {};
    b[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (!ReverseRuns(b, key)) return {};
  const std::uint8_t m = b[n - 1];
  const auto s = static_cast<std::int8_t>(m ^ KeyXor(key));
  // The cap at n - 1 keeps m out of the text and the reads inside b when the input is shorter than
  // its stored length.
  const long long len = std::min<long long>(static_cast<long long>(key.size()) + s, static_cast<long long>(n - 1));
  if (len <= 0) return {};
  std::string out(static_cast<std::size_t>(len), '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(static_cast<std::uint8_t>(key[i % key.size()]) ^ b[i] ^ m);
  }
  return out;
}

std::string ScrambleString(std::string_view text, std::string_view key, std::size_t padding) {
  if (key.empty()) return {};
  const long long diff = static_cast<long long>(text.size()) - static_cast<long long>(key.size());
  // The length travels as a signed byte relative to the key's, so the text may be at most 128
  // bytes shorter or 127 longer.
  if (diff < -128 || diff > 127) return {};
  const std::size_t n = text.size() + padding + 1;
  // For "abcd" with key "35" the difference is 2 and KeyXor is 6, so m is 4. The masked bytes 56
  // 53 54 55 04 go through runs of 1 and 3 and give "5655545304".
  const auto m = static_cast<std::uint8_t>(static_cast<std::uint8_t>(static_cast<std::int8_t>(diff)) ^ KeyXor(key));
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const std::uint8_t k = static_cast<std::uint8_t>(key[i % key.size()]);
    const std::uint8_t c =
        i < text.size() ? static_cast<std::uint8_t>(text[i]) : static_cast<std::uint8_t>(i * 37 + 11);
    b[i] = c ^ k ^ m;
  }
  b[n - 1] = m;
  if (!ReverseRuns(b, key)) return {};
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(2 * n);
  for (std::uint8_t v : b) {
    hex.push_back(kDigits[v >> 4]);
    hex.push_back(kDigits[v & 15]);
  }
  return hex;
}
