// The live capture layer over libpcap.
#include "capture/CaptureBackend.h"
#include "capture/TraceLine.h"
#include "outside/log/PZLog.h"

#include <pcap/pcap.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace netscoop {
namespace {

class PcapHandle : public CaptureHandle {
 public:
  explicit PcapHandle(pcap_t* p) : p_(p) {}
  ~PcapHandle() override { pcap_close(p_); }

  int datalink() override { return pcap_datalink(p_); }

  LoopResult loop(PacketSink sink, void* context) override {
    sink_ = sink;
    context_ = context;
    // Immediate mode wakes us for every packet; under traffic that costs a
    // wake-up and a system call per packet. After a batch, let frames gather
    // for a while chosen so that about kGather of them arrive at the last
    // batch's rate: the ring (few frames on a 64 KiB loopback device) stays
    // far from full. A break is still seen right after the pause.
    auto pause = kMaxPause;
    for (;;) {
      const int n = pcap_dispatch(p_, -1, &PcapHandle::Handler, reinterpret_cast<u_char*>(this));
      if (n == PCAP_ERROR_BREAK) return LoopResult::Broken;
      if (n < 0) return LoopResult::Error;
      if (n == 0) {  // the read time-out passed without a packet
        pause = kMaxPause;
        continue;
      }
      pause = std::clamp(pause * kGather / n, kMinPause, kMaxPause);
      std::this_thread::sleep_for(pause);
    }
  }

  void breakloop() override { pcap_breakloop(p_); }
  std::string error() override { return pcap_geterr(p_); }

 private:
  static void Handler(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
    auto* self = reinterpret_cast<PcapHandle*>(user);
    CapturePacketHeader header;
    header.ts_sec = static_cast<std::uint32_t>(h->ts.tv_sec);
    header.ts_usec = static_cast<std::uint32_t>(h->ts.tv_usec);
    header.caplen = h->caplen;
    header.len = h->len;
    self->sink_(self->context_, header, bytes);
  }

  static constexpr int kGather = 96;
  static constexpr std::chrono::microseconds kMinPause{100}, kMaxPause{1000};
  pcap_t* p_;
  PacketSink sink_ = nullptr;
  void* context_ = nullptr;
};

class PcapBackend : public CaptureBackend {
 public:
  bool listDevices(std::vector<CaptureDevice>& devices, std::string& error) override {
    char errbuf[PCAP_ERRBUF_SIZE] = {0};
    pcap_if_t* all = nullptr;
    if (pcap_findalldevs(&all, errbuf) != 0) {
      error = errbuf;
      return false;
    }
    for (pcap_if_t* d = all; d; d = d->next) {
      CaptureDevice dev;
      dev.name = d->name ? d->name : "";
      dev.description = d->description ? d->description : "";
      dev.flags = d->flags;
      // Pseudo-devices ("any", netlink, D-Bus, USB, Bluetooth monitors) are not
      // network devices of this namespace.
      dev.netDevice = !dev.name.empty() && if_nametoindex(dev.name.c_str()) != 0;
      devices.push_back(std::move(dev));
    }
    pcap_freealldevs(all);
    return true;
  }

  std::unique_ptr<CaptureHandle> open(const std::string& device, std::string& error,
                                      std::string& warning) override {
    char errbuf[PCAP_ERRBUF_SIZE] = {0};
    pcap_t* p = pcap_create(device.c_str(), errbuf);
    if (!p) {
      error = errbuf;
      return nullptr;
    }
    pcap_set_snaplen(p, 65536);
    pcap_set_promisc(p, 0);
    pcap_set_timeout(p, 1000);
    // Without immediate mode packets arrive in blocks up to the time-out late.
    pcap_set_immediate_mode(p, 1);
    pcap_set_buffer_size(p, 16 << 20);  // room for bursts while the thread is busy
    const int rc = pcap_activate(p);
    if (rc < 0) {
      error = pcap_geterr(p);
      if (rc == PCAP_ERROR_PERM_DENIED)
        error += " (the program lacks the capture capability: as root, scripts/install-sniffer.sh installs a "
                 "root-owned copy with cap_net_raw=ep)";
      pcap_close(p);
      return nullptr;
    }
    if (rc > 0) warning = pcap_geterr(p);
    return std::make_unique<PcapHandle>(p);
  }
};

}  // namespace

std::unique_ptr<CaptureBackend> MakePcapBackend() {
  return std::make_unique<PcapBackend>();
}

CaptureOutput DefaultCaptureOutput() {
  CaptureOutput out;
  out.trace = [](const std::string& line) { TraceText(line); };
  out.logStart = [](const std::string& name) { PZLogInit(name, 1, 0, 0); };
  out.logLine = [](const std::string& line) { PZLog(std::string_view(line)); };
  out.logEnd = [] { PZLogUninit(); };
  return out;
}

}  // namespace netscoop
