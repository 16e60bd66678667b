// Packet capture library: one capture thread per Ethernet device that is up,
// every packet handed to one callback of the caller.
#pragma once

#include <cstdint>

// The 16-byte packet header handed to the callback (not the platform's
// struct pcap_pkthdr, which is 24 bytes on 64-bit Linux).
struct CapturePacketHeader {
  std::uint32_t ts_sec;
  std::uint32_t ts_usec;
  std::uint32_t caplen;  // bytes handed over
  std::uint32_t len;     // length on the wire
};
static_assert(sizeof(CapturePacketHeader) == 16);

// Runs on a capture thread; header and bytes are valid only during the call.
// `user` is always null.
using CapturePacketCallback = void (*)(void* user, const CapturePacketHeader* header, const std::uint8_t* bytes);

inline constexpr std::uint32_t kCaptureAlreadyInit = 0x8000FFFFu;  // also "not initialised"
inline constexpr std::uint32_t kCaptureNoDeviceList = 0x80004005u;

extern "C" {
// 0; kCaptureAlreadyInit when initialised already; kCaptureNoDeviceList when
// the device list cannot be read (the library then stays uninitialised).
std::uint32_t CapturePackageInit(int startNow, CapturePacketCallback callback);
// 0; kCaptureAlreadyInit when not initialised.
std::uint32_t CapturePackageUnInit();
std::uint32_t StartCapturePackage();
std::uint32_t StopCapturePackage();
// Waits up to `waitMs` until every capture device was opened or given up.
// The number of devices being captured then (0: nothing can be captured), or
// -1 when not initialised. Frames sent after a positive answer are seen.
std::int32_t CapturePackageReady(std::uint32_t waitMs);
}
