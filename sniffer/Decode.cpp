/*
 * Turns a raw Ethernet frame into addresses, ports and a payload, and keeps the address list that
 * tells this machine's packets from others. DecodePacket checks each length before it reads the
 * fields that depend on it. IsOwn only consults the stored list, so RefreshIfStale or
 * SetForTesting must have filled it before a source can match. The payload is a pointer into the
 * caller's frame and is valid only as long as that frame.
 */
#include "sniffer/Decode.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

namespace ravelock {
namespace {

inline std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t Be32(const std::uint8_t* p) { return std::uint32_t(Be16(p)) << 16 | Be16(p + 2); }

// Keeps the bytes in network order, as s_addr holds them, so addresses compare without swapping.
// memcpy because the field may be unaligned.
inline std::uint32_t Raw32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

OwnAddresses::OwnAddresses() = default;

std::vector<Ipv4Net> OwnAddresses::ReadDevices() {
  std::vector<Ipv4Net> nets;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return nets;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    Ipv4Net net;
    net.addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if ((i->ifa_flags & IFF_LOOPBACK) && i->ifa_netmask)
      net.mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
    nets.push_back(net);
  }
  freeifaddrs(list);
  return nets;
}

void OwnAddresses::RefreshIfStale() {
  std::lock_guard lock(mu_);
  if (fixed_) return;
  const auto now = std::chrono::steady_clock::now();
  // A zero readAt_ means never read; without that test, a clock still below 10 s would block the
  // first read.
  if (readAt_.time_since_epoch().count() != 0 && now - readAt_ < std::chrono::seconds(10)) return;
  nets_ = ReadDevices();
  readAt_ = now;
}

void OwnAddresses::SetForTesting(std::vector<Ipv4Net> nets) {
  std::lock_guard lock(mu_);
  nets_ = std::move(nets);
  fixed_ = true;
}

bool OwnAddresses::IsOwn(std::uint32_t addr) {
  std::lock_guard lock(mu_);
  for (const auto& n : nets_)
    if ((addr & n.mask) == (n.addr & n.mask)) return true;
  return false;
}

bool LookupLocalAddress(std::uint32_t& addr, std::string& text) {
  char host[65] = {0};
  // One byte less than the buffer, so the name stays terminated even when it is cut.
  if (gethostname(host, 64) != 0) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
  const addrinfo* last = res;
  while (last->ai_next) last = last->ai_next;
  addr = reinterpret_cast<const sockaddr_in*>(last->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  text = DottedText(addr);
  return true;
}

std::string DottedText(std::uint32_t a) {
  char buf[INET_ADDRSTRLEN] = {0};
  in_addr in;
  in.s_addr = a;
  inet_ntop(AF_INET, &in, buf, sizeof buf);
  return buf;
}

bool DecodePacket(const std::uint8_t* f, std::uint32_t n, const DecodeContext& ctx, DecodedPacket& out) {
  // 14 bytes of Ethernet header and 20 of the shortest IPv4 header must be there, with at least
  // one byte after them.
  if (n <= 34 || n >= 65535) return false;
  if (Be16(f + 12) != 0x0800) return false;  // IPv4 only
  const std::uint8_t* ip = f + 14;
  if ((ip[0] >> 4) != 4) return false;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const std::uint32_t ihl = (ip[0] & 0x0F) * 4u;
  const std::uint32_t avail = n - 14;
  if (ihl < 20 || ihl > avail) return false;
  // The datagram ends at its total length, or earlier when the capture cut it;
  // Ethernet padding after it is not payload.
  std::uint32_t total = Be16(ip + 2);
  if (total < ihl) return false;
  // A 60 byte frame has 46 bytes after the Ethernet header; with a total length of 40, the last 6
  // are padding and are left out.
  if (total > avail) total = avail;
  // From here on `out` is being filled, so after a false result it may hold part of a packet.
  out.src = Raw32(ip + 12);
  out.dst = Raw32(ip + 16);
  if (ctx.localAddr != 0 && out.dst == ctx.localAddr) return false;
  if (ctx.own && !ctx.own->IsOwn(out.src)) return false;

  out.protocol = ip[9];
  const std::uint8_t* l4 = ip + ihl;
  const std::uint32_t l4len = total - ihl;
  std::uint32_t hdr;
  switch (ip[9]) {
    case 6:  // TCP
      if (l4len < 20) return false;
      hdr = (l4[12] >> 4) * 4u;
      // Rejects a header whose options would run past the datagram, which also keeps the payload
      // length from going below zero.
      if (hdr < 20 || hdr > l4len) return false;
      out.sport = Be16(l4);
      out.dport = Be16(l4 + 2);
      out.tcpFlags = l4[13];
      out.seq = Be32(l4 + 4);
      out.ack = Be32(l4 + 8);
      break;
    case 17:  // UDP
      if (l4len < 8) return false;
      hdr = 8;
      out.sport = Be16(l4);
      out.dport = Be16(l4 + 2);
      break;
    case 1:  // ICMP: type and code stand in for the ports
      if (l4len < 8) return false;
      hdr = 8;
      out.sport = l4[0];
      out.dport = l4[1];
      break;
    default:
      // Other protocols are accepted too, with everything after the IP header as payload.
      hdr = 0;
      out.sport = 0;
      out.dport = 0;
      break;
  }
  out.payload = l4 + hdr;
  out.length = static_cast<std::int32_t>(l4len - hdr);
  return true;
}

}  // namespace ravelock
