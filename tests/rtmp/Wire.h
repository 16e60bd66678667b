// Test-side builders of wire bytes, written independently of the library's
// encoder so that one mistake cannot hide on both sides.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wire {

using Bytes = std::vector<std::uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes Hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes Raw(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes Be(std::uint64_t v, int n) {
  Bytes out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

inline Bytes Key(std::string_view k) { return Be(k.size(), 2) + Raw(k); }
inline Bytes Str(std::string_view s) { return Bytes{0x02} + Key(s); }
inline Bytes Num(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return Bytes{0x00} + Be(bits, 8);
}
inline Bytes Bool(bool b) { return Bytes{0x01, static_cast<std::uint8_t>(b ? 1 : 0)}; }
inline Bytes Null() { return Bytes{0x05}; }
inline Bytes Obj(std::initializer_list<std::pair<std::string_view, Bytes>> members) {
  Bytes out{0x03};
  for (const auto& [k, v] : members) out = out + Key(k) + v;
  return out + Bytes{0, 0, 9};
}
inline Bytes Ecma(std::initializer_list<std::pair<std::string_view, Bytes>> members) {
  Bytes out = Bytes{0x08} + Be(members.size(), 4);
  for (const auto& [k, v] : members) out = out + Key(k) + v;
  return out + Bytes{0, 0, 9};
}

// One message as server chunks: a format-0 header, then format-3 headers
// before every further piece (with the extended timestamp repeated, as nginx does).
inline Bytes Chunks(std::uint32_t csid, std::uint8_t type, std::uint32_t msid, std::uint32_t ts, const Bytes& body,
                    std::size_t chunkSize = 128) {
  const bool ext = ts >= 0xFFFFFF;
  Bytes out{static_cast<std::uint8_t>(csid)};
  out = out + Be(ext ? 0xFFFFFF : ts, 3) + Be(body.size(), 3) + Bytes{type} +
        Bytes{static_cast<std::uint8_t>(msid), static_cast<std::uint8_t>(msid >> 8),
              static_cast<std::uint8_t>(msid >> 16), static_cast<std::uint8_t>(msid >> 24)};
  if (ext) out = out + Be(ts, 4);
  std::size_t done = 0;
  for (;;) {
    const std::size_t piece = std::min(chunkSize, body.size() - done);
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(done),
               body.begin() + static_cast<std::ptrdiff_t>(done + piece));
    done += piece;
    if (done >= body.size()) break;
    out.push_back(static_cast<std::uint8_t>(0xC0 | csid));
    if (ext) out = out + Be(ts, 4);
  }
  return out;
}

inline Bytes Status(std::string_view name, std::string_view code) {
  return Str(name) + Num(0) + Null() + Obj({{"level", Str("status")}, {"code", Str(code)}});
}

// The connect command our client sends: its object's keys in byte order.
inline Bytes Connect(const std::string& app, const std::string& flashVer, const std::string& swf, const std::string& tc,
                     const std::string& page, const Bytes& extra, const char* marker) {
  return Str("connect") + Num(1) +
         Obj({{"__useragent", Str(marker)},
              {"app", Str(app)},
              {"audioCodecs", Num(4095)},
              {"flashVer", Str(flashVer)},
              {"fpad", Bool(false)},
              {"objectEncoding", Num(0)},
              {"pageUrl", Str(page)},
              {"swfUrl", Str(swf)},
              {"tcUrl", Str(tc)},
              {"videoCodecs", Num(255)},
              {"videoFunction", Num(1)}}) +
         extra;
}

}  // namespace wire
