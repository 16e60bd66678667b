// Decoding a captured Ethernet II frame into addresses, ports and payload.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ravelock {

// IPv4 addresses in network byte order.
struct Ipv4Net {
  std::uint32_t addr = 0;
  std::uint32_t mask = 0xFFFFFFFFu;
};

// The machine's own addresses: only packets sent from one of them count as
// this machine's requests. A loopback device's whole network counts (Linux
// answers every 127.x.y.z address locally).
class OwnAddresses {
 public:
  OwnAddresses();
  bool IsOwn(std::uint32_t addr);
  // Reads the devices again when the last read is older than 10 s.
  void RefreshIfStale();
  // Replaces the device list (tests); no refresh happens afterwards.
  void SetForTesting(std::vector<Ipv4Net> nets);
  static std::vector<Ipv4Net> ReadDevices();

 private:
  std::mutex mu_;
  std::vector<Ipv4Net> nets_;
  std::chrono::steady_clock::time_point readAt_;
  bool fixed_ = false;
};

// The dotted address of the last IPv4 address the host name resolves to
// (network order in `addr`); false when the lookup fails.
bool LookupLocalAddress(std::uint32_t& addr, std::string& text);

struct DecodedPacket {
  std::uint32_t src = 0, dst = 0;  // network order
  std::uint16_t sport = 0, dport = 0;
  std::uint8_t protocol = 0;
  std::uint8_t tcpFlags = 0;       // TCP only
  std::uint32_t seq = 0, ack = 0;  // TCP only, host order
  const std::uint8_t* payload = nullptr;
  std::int32_t length = 0;
};

struct DecodeContext {
  std::uint32_t localAddr = 0;  // 0: none known, nothing skipped by destination
  OwnAddresses* own = nullptr;  // null: every source accepted
};

// False for frames that are not IPv4, are cut short, are sent to the local
// address or do not come from this machine.
bool DecodePacket(const std::uint8_t* frame, std::uint32_t n, const DecodeContext& ctx, DecodedPacket& out);

std::string DottedText(std::uint32_t addrNetworkOrder);

}  // namespace ravelock
