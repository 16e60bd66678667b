// Task IDs: a GUID as 16 bytes in the Windows layout (Data1, Data2, Data3
// little-endian, then Data4) and as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct Guid {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Guid&, const Guid&) = default;
};

// A new random (version 4) GUID.
Guid NewGuid();
// 38 characters, braces, upper-case hex.
std::string GuidToString(const Guid& g);
// Accepts exactly the brace form (hex digits in either case); nothing else.
std::optional<Guid> GuidFromString(std::string_view text);
