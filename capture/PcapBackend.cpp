// The live capture layer over libpcap.
#include "capture/CaptureBackend.h"
#include "capture/TraceLine.h"
#include "outside/log/PZLog.h"

#include <net/if.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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
    for (;;) {
      const int n = pcap_dispatch(p_, -1, &PcapHandle::Handler, reinterpret_cast<u_char*>(this));
      if (n == PCAP_ERROR_BREAK) return LoopResult::Broken;
      if (n < 0) return LoopResult::Error;
    }
  }

  void breakloop() override { pcap_breakloop(p_); }
  std::string error() override { return pcap_geterr(p_); }
  std::uint64_t kernelDrops() override {
    pcap_stat st{};
    return pcap_stats(p_, &st) == 0 ? st.ps_drop : 0;
  }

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
      dev.loopback = (d->flags & PCAP_IF_LOOPBACK) != 0;
      devices.push_back(std::move(dev));
    }
    pcap_freealldevs(all);
    return true;
  }

  std::unique_ptr<CaptureHandle> open(const CaptureDevice& device, std::string& error, std::string& warning) override {
    char errbuf[PCAP_ERRBUF_SIZE] = {0};
    pcap_t* p = pcap_create(device.name.c_str(), errbuf);
    if (!p) {
      error = errbuf;
      return nullptr;
    }
    pcap_set_snaplen(p, 65536);
    pcap_set_promisc(p, 0);
    // Not immediate mode: that gives the old ring of fixed 64 KiB slots (a
    // few hundred in the buffer) which small packets overrun. The block ring
    // packs frames by their size; a block is handed over when full or after
    // this time-out, which bounds the report latency.
    pcap_set_timeout(p, kBlockTimeoutMs);
    pcap_set_buffer_size(p, kRingBytes);
    const int rc = pcap_activate(p);
    if (rc < 0) {
      error = pcap_geterr(p);
      if (rc == PCAP_ERROR_PERM_DENIED)
        error +=
            " (the program lacks the capture capability: as root, scripts/install-sniffer.sh installs a "
            "root-owned copy with cap_net_raw=ep that members of the group quarrow-capture can run; a new member "
            "logs in again, or runs 'newgrp quarrow-capture', to have the group)";
      pcap_close(p);
      return nullptr;
    }
    if (rc > 0) warning = pcap_geterr(p);
    if (!OnlyOwnFrames(p, device.loopback, error)) {
      pcap_close(p);
      return nullptr;
    }
    return std::make_unique<PcapHandle>(p);
  }

 private:
  static constexpr int kBlockTimeoutMs = 10;
  static constexpr int kRingBytes = 16 << 20;

  // Elsewhere than on a loopback device: outgoing frames only, and never one
  // with a loopback source (such a frame belongs on the loopback device
  // alone). A device where this cannot be set is not captured at all.
  static bool OnlyOwnFrames(pcap_t* p, bool loopback, std::string& error) {
    if (loopback) return true;  // carries nothing but this machine's frames
    if (pcap_setdirection(p, PCAP_D_OUT) != 0) {
      error = std::string("cannot capture outgoing frames only: ") + pcap_geterr(p);
      return false;
    }
    bpf_program program{};
    if (pcap_compile(p, &program, "not (ip src net 127.0.0.0/8)", 1, PCAP_NETMASK_UNKNOWN) != 0) {
      error = std::string("cannot build the capture filter: ") + pcap_geterr(p);
      return false;
    }
    const int rc = pcap_setfilter(p, &program);
    pcap_freecode(&program);
    if (rc != 0) {
      error = std::string("cannot set the capture filter: ") + pcap_geterr(p);
      return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<CaptureBackend> MakePcapBackend() { return std::make_unique<PcapBackend>(); }

CaptureOutput DefaultCaptureOutput() {
  CaptureOutput out;
  out.trace = [](const std::string& line) { TraceText(line); };
  // Handed its log as its standard error (Quarrow's, beside Quarrow's own
  // log), the sniffer writes there: the installed copy's folder is root's.
  out.logStart = [](const std::string& name) {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) PZLogInit(name, 1, 0, 0);
  };
  out.logLine = [](const std::string& line) { PZLog(std::string_view(line)); };
  out.logEnd = [] { PZLogUninit(); };
  return out;
}

}  // namespace netscoop
