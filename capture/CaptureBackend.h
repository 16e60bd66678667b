// What the capture manager needs from the packet capture layer: the device
// list and one open capture per device. The live form is libpcap; tests put a
// scripted one in its place.
#pragma once

#include "capture/Netscoop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace netscoop {

struct CaptureDevice {
  std::string name;
  std::string description;
  std::uint32_t flags = 0;  // PCAP_IF_* bits
  bool netDevice = false;   // a kernel network device (not a pseudo-device such as "any")
  bool loopback = false;    // carries only this machine's own traffic
};

// Results of CaptureHandle::loop.
enum class LoopResult { Broken, Error, Ended };

using PacketSink = void (*)(void* context, const CapturePacketHeader& header, const std::uint8_t* bytes);

class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;
  virtual int datalink() = 0;
  // Hands every packet to the sink until broken or failed.
  virtual LoopResult loop(PacketSink sink, void* context) = 0;
  // Any thread; a break that comes before loop() still ends the next loop().
  virtual void breakloop() = 0;
  virtual std::string error() = 0;
  // Frames the kernel dropped for want of room in the ring so far.
  virtual std::uint64_t kernelDrops() { return 0; }
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual bool listDevices(std::vector<CaptureDevice>& devices, std::string& error) = 0;
  // Null on failure with `error` set; `warning` is set when it opened with one.
  // Only frames this machine sent are captured: every frame of a loopback
  // device, the outgoing ones of any other (a frame another host sends can
  // carry any source address it likes).
  virtual std::unique_ptr<CaptureHandle> open(const CaptureDevice& device, std::string& error,
                                              std::string& warning) = 0;
};

std::unique_ptr<CaptureBackend> MakePcapBackend();

// Where the manager writes: trace lines (optional trace module) and log lines.
struct CaptureOutput {
  std::function<void(const std::string&)> trace;
  std::function<void(const std::string&)> logStart;  // argument: the log file name
  std::function<void(const std::string&)> logLine;
  std::function<void()> logEnd;
};

CaptureOutput DefaultCaptureOutput();

// Which devices get a capture thread. `overrideList` (comma-separated names,
// may be null or empty) names the devices exactly, in its order.
std::vector<const CaptureDevice*> SelectDevices(const std::vector<CaptureDevice>& devices, const char* overrideList);

}  // namespace netscoop
