// Reads the TCP segments of a classic pcap file (Ethernet, IPv4).
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace pcap {

struct Segment {
  std::uint16_t sport = 0, dport = 0;
  bool fin = false;
  std::vector<std::uint8_t> payload;
};

// Returns segments in capture order without reassembly, so retransmissions and empty segments show
// up as they were seen. A file that cannot be read or is not of this format gives an empty list.
inline std::vector<Segment> ReadTcp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(in)), {});
  std::vector<Segment> out;
  if (d.size() < 24) return out;
  std::uint32_t magic;
  std::memcpy(&magic, d.data(), 4);
  // A file written in the other byte order shows its magic reversed; both the microsecond and
  // nanosecond forms are accepted.
  const bool swapped = magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1;
  if (!swapped && magic != 0xa1b2c3d4 && magic != 0xa1b23c4d) return out;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, d.data() + at, 4);
    return swapped ? __builtin_bswap32(v) : v;
  };
  if (u32(20) != 1) return out;  // Ethernet only
  std::size_t pos = 24;
  while (pos + 16 <= d.size()) {
    const std::size_t len = u32(pos + 8);
    pos += 16;
    if (pos + len > d.size()) break;
    const std::uint8_t* f = d.data() + pos;
    pos += len;
    if (len < 14 + 20 || f[12] != 0x08 || f[13] != 0x00) continue;
    const std::uint8_t* ip = f + 14;
    // The header length counts 4-byte words: 0x45 gives 5 * 4 = 20.
    const std::size_t ihl = (ip[0] & 0x0F) * 4u;
    const std::size_t total = (std::size_t{ip[2]} << 8) | ip[3];
    // Packets cut short by the capture are skipped. The IP length, not the frame length, bounds
    // the payload: a 60-byte frame with a 40-byte packet ends in 6 bytes of padding.
    if (ip[9] != 6 || total > len - 14 || total < ihl + 20) continue;
    const std::uint8_t* tcp = ip + ihl;
    const std::size_t thl = (tcp[12] >> 4) * 4u;
    if (total < ihl + thl) continue;
    Segment s;
    s.sport = static_cast<std::uint16_t>((tcp[0] << 8) | tcp[1]);
    s.dport = static_cast<std::uint16_t>((tcp[2] << 8) | tcp[3]);
    s.fin = (tcp[13] & 0x01) != 0;
    s.payload.assign(tcp + thl, ip + total);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace pcap
