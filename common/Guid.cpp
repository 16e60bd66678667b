#include "common/Guid.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

#include "common/Records.h"

Guid NewGuid() {
  Guid g;
  std::size_t got = 0;
  while (got < g.bytes.size()) {
    const ssize_t n = getrandom(g.bytes.data() + got, g.bytes.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device rd;  // getrandom is always there on supported kernels
      for (auto& b : g.bytes) b = static_cast<std::uint8_t>(rd());
      break;
    }
  }
  // Version 4 lives in the high nibble of Data3, stored little-endian.
  g.bytes[7] = static_cast<std::uint8_t>((g.bytes[7] & 0x0F) | 0x40);
  g.bytes[8] = static_cast<std::uint8_t>((g.bytes[8] & 0x3F) | 0x80);
  return g;
}

namespace {
// Text position of each byte: Data1, Data2 and Data3 print their value, so the
// little-endian bytes appear reversed.
constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

std::string GuidToString(const Guid& g) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(38);
  s += '{';
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    const std::uint8_t b = g.bytes[static_cast<std::size_t>(kOrder[i])];
    s += kHex[b >> 4];
    s += kHex[b & 0x0F];
  }
  s += '}';
  return s;
}

std::optional<Guid> GuidFromString(std::string_view t) {
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return std::nullopt;
  Guid g;
  std::size_t pos = 1;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (t[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = HexValue(t[pos]);
    const int lo = HexValue(t[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    g.bytes[static_cast<std::size_t>(kOrder[i])] = static_cast<std::uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  return g;
}
