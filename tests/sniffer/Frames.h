// Hand-built Ethernet II frames for the decoding and replay tests.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace frames {

struct Spec {
  std::uint16_t etherType = 0x0800;
  std::uint8_t proto = 6;
  std::string src = "127.0.0.1";
  std::string dst = "127.0.0.2";
  std::uint16_t sport = 40000;
  std::uint16_t dport = 80;
  std::string payload;
  std::uint8_t tcpFlags = 0;  // 0x02 SYN, 0x10 ACK, 0x18 PSH and ACK
  int ipOptions = 0;          // bytes, multiple of 4
  int tcpOptions = 12;        // bytes, multiple of 4 (Linux puts time stamps in every segment)
  std::size_t padTo = 0;      // Ethernet padding up to this frame size
};

inline std::vector<std::uint8_t> Build(const Spec& s) {
  std::vector<std::uint8_t> f(14, 0);
  f[12] = static_cast<std::uint8_t>(s.etherType >> 8);
  f[13] = static_cast<std::uint8_t>(s.etherType);
  const int ihl = 20 + s.ipOptions;
  int l4 = 0;
  if (s.proto == 6)
    l4 = 20 + s.tcpOptions;
  else if (s.proto == 17 || s.proto == 1)
    l4 = 8;
  const int total = ihl + l4 + static_cast<int>(s.payload.size());
  std::vector<std::uint8_t> ip(ihl, 0);
  ip[0] = static_cast<std::uint8_t>(0x40 | (ihl / 4));
  ip[2] = static_cast<std::uint8_t>(total >> 8);
  ip[3] = static_cast<std::uint8_t>(total);
  ip[8] = 64;
  ip[9] = s.proto;
  inet_pton(AF_INET, s.src.c_str(), &ip[12]);
  inet_pton(AF_INET, s.dst.c_str(), &ip[16]);
  f.insert(f.end(), ip.begin(), ip.end());
  std::vector<std::uint8_t> h(l4, 0);
  if (s.proto == 6 || s.proto == 17) {
    h[0] = static_cast<std::uint8_t>(s.sport >> 8);
    h[1] = static_cast<std::uint8_t>(s.sport);
    h[2] = static_cast<std::uint8_t>(s.dport >> 8);
    h[3] = static_cast<std::uint8_t>(s.dport);
    if (s.proto == 6) {
      h[12] = static_cast<std::uint8_t>((l4 / 4) << 4);
      h[13] = s.tcpFlags;
      for (int i = 20; i < l4; ++i) h[i] = 0x01;  // option bytes (NOP)
    }
  } else if (s.proto == 1) {
    h[0] = static_cast<std::uint8_t>(s.sport);
    h[1] = static_cast<std::uint8_t>(s.dport);
  }
  f.insert(f.end(), h.begin(), h.end());
  f.insert(f.end(), s.payload.begin(), s.payload.end());
  if (f.size() < s.padTo) f.resize(s.padTo, 0);
  return f;
}

}  // namespace frames
