/*
 * Feeds DecodePacket with Ethernet frames built in memory and checks whether each is decoded and
 * which ports and payload come out. The table varies protocol, header options, padding and the
 * captured length; the second test varies source and destination addresses. The last one fills
 * OwnAddresses from the machine's devices instead of a fixed list. A DecodeContext holds only a
 * pointer to the OwnAddresses, so the list must outlive the calls made with it.
 */
#include "sniffer/Decode.h"
#include "tests/sniffer/Frames.h"

#include <gtest/gtest.h>

using namespace ravelock;

namespace {

// The result is in network byte order, as inet_pton writes it; networks and masks are made the
// same way. The text must be a valid dotted quad, since the variable is written only on success.
std::uint32_t Addr(const char* dotted) {
  std::uint32_t a;
  inet_pton(AF_INET, dotted, &a);
  return a;
}

struct Case {
  const char* name;
  frames::Spec spec;
  std::size_t cutTo;  // 0: whole frame
  // When false, the ports and the payload of the row are not compared.
  bool decoded;
  std::uint16_t sport, dport;
  std::string payload;
};

}  // namespace

TEST(DecodePacket, Table) {
  // The default of 12 option bytes makes a 32-byte TCP header, so the payload starts at 14 + 20 +
  // 32 = 66.
  auto tcp = [](std::string payload, int tcpOpt = 12) {
    frames::Spec s;
    s.payload = std::move(payload);
    s.tcpOptions = tcpOpt;
    return s;
  };
  // 14 + 20 + 1 = 35 bytes: one byte follows the IP header. Cut to 34, the same frame has nothing
  // left behind that header.
  frames::Spec other;
  other.proto = 99;
  other.payload = "Z";
  frames::Spec udp;
  udp.proto = 17;
  udp.sport = 5000;
  udp.dport = 1935;
  udp.payload = "rtmp-ish";
  frames::Spec icmp;
  icmp.proto = 1;
  icmp.sport = 8;
  icmp.dport = 0;
  icmp.payload = std::string(32, 'p');
  frames::Spec ipopt = tcp("GET /");
  // The IP header grows to 24 bytes, so the ports lie at 14 + 24 = 38; a fixed 20-byte header
  // would read them out of the options.
  ipopt.ipOptions = 4;
  frames::Spec padded = tcp("", 0);
  // The headers take 54 bytes and the other 6 are padding, so the payload length cannot be taken
  // from the frame's size.
  padded.padTo = 60;
  frames::Spec arp = tcp("GET /x");
  // Only the EtherType differs from a good TCP frame, so that field alone must cause the refusal.
  arp.etherType = 0x0806;
  frames::Spec v6 = tcp("GET /x");
  v6.etherType = 0x86DD;
  frames::Spec bareTcp = tcp("", 0);

  // The last two rows cut inside the frame: 44 bytes leave 10 of the TCP header, while 71 bytes
  // leave 5 of the payload, which gives "GET /" out of "GET /abcdef".
  const Case cases[] = {
      {"other protocol, 35 bytes: 1 byte at 34, ports 0/0", other, 0, true, 0, 0, "Z"},
      {"34-byte frame is not decoded", other, 34, false, 0, 0, ""},
      {"TCP of 54 bytes: empty payload", bareTcp, 0, true, 40000, 80, ""},
      {"TCP with 12 option bytes: payload starts at GET", tcp("GET /a HTTP/1.1\r\n"), 0, true, 40000, 80,
       "GET /a HTTP/1.1\r\n"},
      {"60-byte padded ACK: no payload (padding is not data)", padded, 0, true, 40000, 80, ""},
      {"IP header with options: ports after 24 bytes", ipopt, 0, true, 40000, 80, "GET /"},
      {"UDP to 1935", udp, 0, true, 5000, 1935, "rtmp-ish"},
      {"ICMP echo: type and code as ports", icmp, 0, true, 8, 0, std::string(32, 'p')},
      {"ARP frame is not decoded", arp, 0, false, 0, 0, ""},
      {"IPv6 frame is not decoded", v6, 0, false, 0, 0, ""},
      {"TCP header cut short by the capture", tcp("GET /x"), 14 + 20 + 10, false, 0, 0, ""},
      {"payload bounded by the captured length", tcp("GET /abcdef"), 14 + 20 + 32 + 5, true, 40000, 80, "GET /"},
  };
  OwnAddresses own;
  own.SetForTesting({{Addr("127.0.0.0"), Addr("255.0.0.0")}});
  DecodeContext ctx;
  ctx.own = &own;
  for (const auto& c : cases) {
    std::vector<std::uint8_t> f = frames::Build(c.spec);
    const std::size_t n = c.cutTo ? c.cutTo : f.size();
    // Exactly n bytes exist: a read past them is caught by the sanitizers.
    std::vector<std::uint8_t> exact(f.begin(), f.begin() + std::min(n, f.size()));
    DecodedPacket d;
    const bool ok = DecodePacket(exact.data(), static_cast<std::uint32_t>(exact.size()), ctx, d);
    EXPECT_EQ(ok, c.decoded) << c.name;
    if (!ok || !c.decoded) continue;
    EXPECT_EQ(d.sport, c.sport) << c.name;
    EXPECT_EQ(d.dport, c.dport) << c.name;
    // The payload is a pointer with a length, without a promised NUL, so the string is built from
    // both.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.payload), d.length), c.payload) << c.name;
  }
}

TEST(DecodePacket, LocalDestinationAndForeignSourceAreSkipped) {
  OwnAddresses own;
  own.SetForTesting({{Addr("127.0.0.0"), Addr("255.0.0.0")}, {Addr("192.168.1.20"), 0xFFFFFFFFu}});
  DecodeContext ctx;
  ctx.own = &own;
  ctx.localAddr = Addr("127.0.0.1");
  // Captures ctx by reference, so the change of localAddr further down applies to the later call.
  auto decodes = [&](const char* src, const char* dst) {
    frames::Spec s;
    s.src = src;
    s.dst = dst;
    s.payload = "GET /v.flv HTTP/1.1\r\n";
    const auto f = frames::Build(s);
    DecodedPacket d;
    return DecodePacket(f.data(), static_cast<std::uint32_t>(f.size()), ctx, d);
  };
  // The source is in the own network here, so only the destination can cause the refusal. The next
  // line shows that the destination is matched exactly, not by network.
  EXPECT_FALSE(decodes("127.0.0.2", "127.0.0.1")) << "to the local address";
  EXPECT_TRUE(decodes("127.0.0.1", "127.0.0.2")) << "to a second address of the machine";
  EXPECT_TRUE(decodes("192.168.1.20", "93.184.216.34")) << "sent by this machine";
  EXPECT_FALSE(decodes("192.168.1.21", "93.184.216.34")) << "a neighbour on the same network";
  EXPECT_FALSE(decodes("10.1.2.3", "192.168.1.20")) << "a remote host";
  ctx.localAddr = 0;  // the host name did not resolve: nothing skipped by destination
  EXPECT_TRUE(decodes("127.0.0.2", "127.0.0.1"));
}

TEST(DecodePacket, OwnAddressesFromTheDevices) {
  OwnAddresses own;
  own.RefreshIfStale();
  EXPECT_TRUE(own.IsOwn(Addr("127.0.0.1")));
  EXPECT_TRUE(own.IsOwn(Addr("127.0.0.3"))) << "the loopback network answers locally";
  // An address from a range reserved for documentation, which no device should carry.
  EXPECT_FALSE(own.IsOwn(Addr("203.0.113.9")));
}
