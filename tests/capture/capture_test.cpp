/*
 * Tests the capture manager against scripted backends, then the exported capture functions against
 * tcpdump on a real loopback device. Most tests hand a backend to CapPackageManager, which opens
 * its devices and feeds each frame to a callback; the test then watches packet counts, thread
 * states and recorded log lines. FakeBackend makes packets for as long as a device is open, so a
 * stop that is lost shows up as packets that keep coming or a wait that never ends. The packet
 * counter is shared by the whole process and is not reset, so tests compare differences, not
 * totals.
 */
#include "capture/CaptureManager.h"
#include "capture/Netscoop.h"
#include "tests/sniffer/NetHarness.h"
#include "tests/support/Capability.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace netscoop;
using namespace std::chrono_literals;

namespace {

// A scripted capture layer: every open device "receives" one packet per
// millisecond until its loop is broken.
struct FakeBackend : CaptureBackend {
  // One open device. The loop and breakloop may run on different threads and meet only in the
  // atomic flag, which stays set until a loop consumes it: a break that comes before the loop
  // starts still ends it, before its first packet.
  struct Handle : CaptureHandle {
    FakeBackend& b;
    std::string dev;
    std::atomic<bool> broken{false};
    Handle(FakeBackend& backend, std::string d) : b(backend), dev(std::move(d)) {}
    // Counted on destruction, not in breakloop, so Quiet cannot report a device closed while its
    // handle still exists.
    ~Handle() override { ++b.closed; }
    // Looks the name up with count first, so asking about an unlisted device adds no entry to the
    // map; such a device is Ethernet.
    int datalink() override { return b.linkType.count(dev) ? b.linkType[dev] : DLT_EN10MB; }
    LoopResult loop(PacketSink sink, void* ctx) override {
      std::uint8_t frame[60] = {0};
      for (;;) {
        // The exchange reads and clears the flag in one step, so one break ends one loop. It is
        // checked before each packet, so at most the packet already being delivered follows a
        // break.
        if (broken.exchange(false)) return LoopResult::Broken;
        if (b.failLoop) return LoopResult::Error;
        CapturePacketHeader h{1, 2, sizeof frame, sizeof frame};
        sink(ctx, h, frame);
        std::this_thread::sleep_for(1ms);
      }
    }
    void breakloop() override { broken = true; }
    std::string error() override { return "device went down"; }
    // A fixed count per handle, which PausedUntilStartAndStopHolds expects to find in the
    // manager's total and in the log.
    std::uint64_t kernelDrops() override { return 7; }
  };

  // The plain members down to openDelay are read without a lock, so tests fill them before Init.
  // failLoop is atomic because running loops read it.
  std::vector<CaptureDevice> devices;
  std::map<std::string, int> linkType;
  std::set<std::string> failOpen;
  std::atomic<bool> failLoop{false};
  std::chrono::milliseconds openDelay{0};
  std::mutex mu;
  std::map<std::string, int> opens;
  // Opens begun and handles closed (failed opens count as closed): equal
  // when no capture loop runs and none is about to, so no packet is in flight.
  std::atomic<int> begun{0}, closed{0};

  bool listDevices(std::vector<CaptureDevice>& out, std::string&) override {
    out = devices;
    return true;
  }
  // Counts attempts, failed ones included; a device never opened gives 0.
  int Opens(const std::string& dev) {
    std::lock_guard lock(mu);
    return opens[dev];
  }
  std::unique_ptr<CaptureHandle> open(const CaptureDevice& device, std::string& error, std::string&) override {
    const std::string& dev = device.name;
    // Raised before the delay, so Quiet stays false while an open is still under way.
    ++begun;
    std::this_thread::sleep_for(openDelay);
    {
      std::lock_guard lock(mu);
      ++opens[dev];
    }
    if (failOpen.count(dev)) {
      error = "no such device";
      // No Handle will exist to count this close, so it is counted here; otherwise begun and
      // closed would never be equal again.
      ++closed;
      return nullptr;
    }
    return std::make_unique<Handle>(*this, dev);
  }
  // True once every device opened so far is closed again (bounded as a safety net).
  bool Quiet() {
    return testsupport::WaitFor([&] { return begun.load() == closed.load(); }, 30000);
  }
};

std::atomic<int> gPackets{0};
void CountPacket(void*, const CapturePacketHeader*, const std::uint8_t*) { ++gPackets; }

// Collects what the manager reports. The functions from Output keep a pointer to this object, so
// it must outlive the manager; the tests declare it first, and it is therefore destroyed last. One
// mutex covers both lists, so a test can search them while capture threads still write.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> traces, logs;
  CaptureOutput Output() {
    CaptureOutput o;
    o.trace = [this](const std::string& s) {
      std::lock_guard l(mu);
      traces.push_back(s);
    };
    o.logStart = [](const std::string&) {};
    o.logLine = [this](const std::string& s) {
      std::lock_guard l(mu);
      logs.push_back(s);
    };
    o.logEnd = [] {};
    return o;
  }
  bool Logged(const std::string& part) {
    std::lock_guard l(mu);
    for (auto& t : logs)
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
  bool Traced(const std::string& part) {
    std::lock_guard l(mu);
    for (auto& t : traces)
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
};

CaptureDevice Dev(std::string name, std::uint32_t flags, bool net = true, std::string descr = "") {
  return CaptureDevice{std::move(name), std::move(descr), flags, net};
}

std::unique_ptr<FakeBackend> OneDevice() {
  auto b = std::make_unique<FakeBackend>();
  b->devices = {Dev("eth0", PCAP_IF_UP)};
  return b;
}

// Sleeps the full time, so it suits checks that nothing arrives; PacketsCome suits checks that
// something does, since it returns as soon as enough has come.
int CountFor(std::chrono::milliseconds ms) {
  const int before = gPackets.load();
  std::this_thread::sleep_for(ms);
  return gPackets.load() - before;
}

// True once more than `n` packets have come, however slowly.
bool PacketsCome(int n) {
  // The baseline is taken at the call and the comparison is strict: with n = 10 and 500 packets
  // already counted, it waits for the total to reach 511.
  const int before = gPackets.load();
  return testsupport::WaitFor([&] { return gPackets.load() - before > n; }, 30000);
}

}  // namespace

TEST(CaptureApi, InitStateMachine) {
  Recorder rec;
  CapPackageManager m(OneDevice(), rec.Output());
  // UnInit without a preceding Init gives the same code as a second Init, while Start and Stop
  // succeed even before Init.
  EXPECT_EQ(m.UnInit(), kCaptureAlreadyInit);
  EXPECT_EQ(m.Start(), 0u);
  EXPECT_EQ(m.Stop(), 0u);
  ASSERT_EQ(m.Init(1, &CountPacket), 0u);
  const auto* first = m.threads().at(0).get();
  EXPECT_EQ(m.Init(1, &CountPacket), kCaptureAlreadyInit);
  ASSERT_EQ(m.threads().size(), 1u);
  // The same thread object at the same address shows that the refused Init neither replaced nor
  // added a capture thread.
  EXPECT_EQ(m.threads()[0].get(), first);
  EXPECT_EQ(m.UnInit(), 0u);
  EXPECT_EQ(m.UnInit(), kCaptureAlreadyInit);
  // Initialised again after a shut-down.
  EXPECT_EQ(m.Init(0, &CountPacket), 0u);
}

TEST(CaptureApi, PausedUntilStartAndStopHolds) {
  Recorder rec;
  auto backend = OneDevice();
  // Taken before the move, as the manager owns the backend from then on; the pointer is used only
  // while m exists.
  FakeBackend* fake = backend.get();
  CapPackageManager m(std::move(backend), rec.Output());
  // A first argument of 0 leaves capture paused until Start. With 1, as in
  // NonEthernetAndUnopenableDevicesEndAlone, packets come without a Start.
  ASSERT_EQ(m.Init(0, &CountPacket), 0u);
  EXPECT_EQ(CountFor(150ms), 0) << "nothing before Start";
  ASSERT_EQ(m.Start(), 0u);
  EXPECT_TRUE(PacketsCome(10));
  ASSERT_EQ(m.Stop(), 0u);
  // The broken loop ends and its device is closed: no callback is in flight
  // any more, and only a new open could bring one.
  ASSERT_TRUE(fake->Quiet()) << "the capture loop did not end";
  EXPECT_EQ(CountFor(200ms), 0) << "no packet after Stop";
  EXPECT_EQ(m.KernelDrops(), 7u) << "counted when the loop ended";
  EXPECT_TRUE(rec.Logged("7 frames dropped by the kernel"));
  // Read after Quiet, when no open is under way, so the one extra open seen after WaitReady must
  // come from the Start below.
  const int opensBefore = fake->Opens("eth0");
  ASSERT_EQ(m.Start(), 0u);
  EXPECT_EQ(m.WaitReady(5s), 1);
  EXPECT_EQ(fake->Opens("eth0"), opensBefore + 1) << "ready only once the device is opened again";
  EXPECT_TRUE(PacketsCome(10)) << "capture resumes";
  EXPECT_EQ(m.UnInit(), 0u);
}

TEST(CaptureApi, DeviceSelectionTable) {
  std::vector<CaptureDevice> devs = {
      Dev("eth0", PCAP_IF_UP | PCAP_IF_RUNNING),
      Dev("any", PCAP_IF_UP, false, "Pseudo-device that captures on all interfaces"),
      Dev("lo", PCAP_IF_UP | PCAP_IF_LOOPBACK),
      Dev("eth1", 0),  // down
      Dev("nflog", 0, false, "Linux netfilter log (NFLOG) interface"),
      Dev("dbus-system", PCAP_IF_UP, false, "D-Bus system bus"),
      Dev("wlan0", PCAP_IF_UP),
  };
  auto names = [](const std::vector<const CaptureDevice*>& v) {
    std::vector<std::string> out;
    for (auto* d : v) out.push_back(d->name);
    return out;
  };
  // With no list given, only network devices that are up are chosen: eth1 is down, and the three
  // pseudo-devices have net false even where they are up. Null and an empty string mean the same.
  EXPECT_EQ(names(SelectDevices(devs, nullptr)), (std::vector<std::string>{"eth0", "lo", "wlan0"}));
  EXPECT_EQ(names(SelectDevices(devs, "")), (std::vector<std::string>{"eth0", "lo", "wlan0"}));
  // Naming a device overrides the check that it is up, so eth1 is chosen here; a name that matches
  // no device is dropped without an error.
  EXPECT_EQ(names(SelectDevices(devs, "lo,eth1,nosuch")), (std::vector<std::string>{"lo", "eth1"}));
}

TEST(CaptureApi, NonEthernetAndUnopenableDevicesEndAlone) {
  Recorder rec;
  auto backend = std::make_unique<FakeBackend>();
  backend->devices = {Dev("eth0", PCAP_IF_UP), Dev("ppp0", PCAP_IF_UP), Dev("eth9", PCAP_IF_UP),
                      Dev("any", PCAP_IF_UP, false)};
  backend->linkType["ppp0"] = DLT_PPP;
  backend->failOpen.insert("eth9");
  CapPackageManager m(std::move(backend), rec.Output());
  // Before Init the answer is -1, which keeps it apart from 0, the answer when there is nothing to
  // capture.
  EXPECT_EQ(m.WaitReady(0ms), -1) << "not initialised";
  ASSERT_EQ(m.Init(1, &CountPacket), 0u);
  // Threads follow the device order: eth0, ppp0, eth9. The fourth device, "any", is not a network
  // device and gets no thread, though the trace still lists it.
  ASSERT_EQ(m.threads().size(), 3u);
  EXPECT_EQ(m.WaitReady(30s), 1) << "one device captured, two given up";
  // The two given up end their threads.
  EXPECT_TRUE(m.threads()[1]->Wait(30s));
  EXPECT_TRUE(m.threads()[2]->Wait(30s));
  // ppp0 opens but has the wrong link type, and eth9 does not open at all; neither may stop the
  // capture on eth0.
  EXPECT_EQ(m.threads()[0]->state(), BaseThread::Running);
  EXPECT_EQ(m.threads()[1]->state(), BaseThread::Ended);
  EXPECT_EQ(m.threads()[2]->state(), BaseThread::Ended);
  EXPECT_TRUE(rec.Traced("Unable to open the adapter"));
  EXPECT_TRUE(rec.Traced("not Ethernet"));
  EXPECT_TRUE(rec.Traced("No description available any"));
  EXPECT_TRUE(PacketsCome(10));
  EXPECT_EQ(m.UnInit(), 0u);
}

TEST(CaptureApi, NoDeviceStillInitialises) {
  Recorder rec;
  CapPackageManager m(std::make_unique<FakeBackend>(), rec.Output());
  // An empty list is a success with no threads, unlike a list that cannot be read, which the next
  // test covers.
  EXPECT_EQ(m.Init(1, &CountPacket), 0u);
  EXPECT_TRUE(m.threads().empty());
  EXPECT_TRUE(rec.Traced("No interfaces found!"));
  EXPECT_EQ(m.WaitReady(5s), 0) << "nothing can be captured";
}

TEST(CaptureApi, UnreadableDeviceListIsAnErrorNotAnExit) {
  struct Broken : FakeBackend {
    bool listDevices(std::vector<CaptureDevice>&, std::string& e) override {
      e = "permission";
      return false;
    }
  };
  Recorder rec;
  CapPackageManager m(std::make_unique<Broken>(), rec.Output());
  EXPECT_EQ(m.Init(1, &CountPacket), kCaptureNoDeviceList);
  EXPECT_FALSE(m.initialised());
  // The failed Init leaves the manager uninitialised, so UnInit answers as if Init had never been
  // called.
  EXPECT_EQ(m.UnInit(), kCaptureAlreadyInit);
}

TEST(CaptureApi, FailingLoopBacksOff) {
  Recorder rec;
  auto backend = OneDevice();
  FakeBackend* fake = backend.get();
  // Each loop now returns Error before its first packet, so the manager has to open the device
  // again. Without a pause between tries, 1500 ms would hold far more than three opens.
  fake->failLoop = true;
  CapPackageManager m(std::move(backend), rec.Output());
  ASSERT_EQ(m.Init(1, &CountPacket), 0u);
  std::this_thread::sleep_for(1500ms);
  const int opens = fake->Opens("eth0");
  EXPECT_GE(opens, 1);
  EXPECT_LE(opens, 3) << "reopened in a spin";
  EXPECT_EQ(m.UnInit(), 0u);
}

// The back-off is such a nap: an hour long here, so only the abort can end it.
TEST(CaptureApi, AbortWakesANap) {
  struct Napper : BaseThread {
    std::atomic<bool> napping{false};
    // Called here because napping and this Run override are gone by the time the base destructor
    // runs.
    ~Napper() override { Shutdown(); }
    void Run() override {
      napping = true;
      Nap(std::chrono::hours(1));
    }
  } t;
  ASSERT_EQ(t.Start(), 1);
  // Waits up to 5 s (1000 times 5 ms) for the thread to reach Run. The flag is set just before
  // Nap, so the abort may land before or during the nap and must end it either way.
  for (int i = 0; i < 1000 && !t.napping; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(t.Abort(), 1);
  EXPECT_TRUE(t.Wait(std::chrono::milliseconds(-1)));
  EXPECT_EQ(t.state(), BaseThread::Ended);
}

TEST(CaptureApi, StopAndShutDownDuringOpenAreNotMissed) {
  Recorder rec;
  auto backend = OneDevice();
  FakeBackend* fake = backend.get();
  // The delay widens the window in which Stop, Start and UnInit arrive before there is a handle
  // whose loop could be broken.
  fake->openDelay = 3ms;
  CapPackageManager m(std::move(backend), rec.Output());
  // The fake device captures until its loop is broken: a shut-down that was
  // missed would leave UnInit waiting for ever.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(m.Init(1, &CountPacket), 0u);
    m.Stop();
    m.Start();
    ASSERT_EQ(m.UnInit(), 0u);
  }
  // A stop that lands while the device is being opened still holds.
  ASSERT_EQ(m.Init(1, &CountPacket), 0u);
  m.Stop();
  ASSERT_TRUE(fake->Quiet());
  // 150 ms is far longer than the 3 ms open, so a loop that ignored the stop would have delivered
  // packets by now.
  EXPECT_EQ(CountFor(150ms), 0);
  m.UnInit();
}

TEST(CaptureApi, PcapFileThroughManagerGivesTheSameSequence) {
  // A backend over capture files, standing in for a device.
  struct FileBackend : CaptureBackend {
    struct H : CaptureHandle {
      pcap_t* p;
      explicit H(pcap_t* pp) : p(pp) {}
      ~H() override { pcap_close(p); }
      int datalink() override { return pcap_datalink(p); }
      LoopResult loop(PacketSink sink, void* ctx) override {
        // pcap hands its callback a single user pointer, so the sink and its context travel
        // together in this struct. It may live on the stack because pcap_loop returns before it
        // goes out of scope.
        struct C {
          PacketSink s;
          void* c;
        } c{sink, ctx};
        pcap_loop(
            p, -1,
            [](u_char* u, const pcap_pkthdr* h, const u_char* b) {
              auto* cc = reinterpret_cast<C*>(u);
              // Copied field by field because the timeval members in pcap's header can be wider
              // than 32 bits.
              CapturePacketHeader hh{static_cast<std::uint32_t>(h->ts.tv_sec),
                                     static_cast<std::uint32_t>(h->ts.tv_usec), h->caplen, h->len};
              cc->s(cc->c, hh, b);
            },
            reinterpret_cast<u_char*>(&c));
        return LoopResult::Ended;
      }
      void breakloop() override { pcap_breakloop(p); }
      std::string error() override { return "end of file"; }
    };
    std::string file;
    bool listDevices(std::vector<CaptureDevice>& out, std::string&) override {
      // The file's path serves as the device name, which open passes on to pcap_open_offline.
      out = {CaptureDevice{file, "", PCAP_IF_UP, true}};
      return true;
    }
    std::unique_ptr<CaptureHandle> open(const CaptureDevice& device, std::string& e, std::string&) override {
      char err[PCAP_ERRBUF_SIZE];
      pcap_t* p = pcap_open_offline(device.name.c_str(), err);
      if (!p) {
        e = err;
        return nullptr;
      }
      return std::make_unique<H>(p);
    }
  };
  testnet::TempDir dir;
  const std::string file = dir.file("seq.pcap");
  std::vector<std::vector<std::uint8_t>> frames;
  {
    // A dead handle captures nothing; it only supplies the link type and snapshot length that
    // pcap_dump_open writes into the file header.
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65536);
    pcap_dumper_t* d = pcap_dump_open(dead, file.c_str());
    for (int i = 0; i < 20; ++i) {
      // Length and content both depend on i, so a lost, repeated or swapped frame is noticed:
      // frame 2 is 74 bytes of value 2, of which 72 are stored.
      std::vector<std::uint8_t> f(60 + i * 7, static_cast<std::uint8_t>(i));
      pcap_pkthdr h{};
      h.ts.tv_sec = 1000 + i;
      h.ts.tv_usec = i;
      h.caplen = static_cast<bpf_u_int32>(f.size() - (i % 3));  // some cut short
      h.len = static_cast<bpf_u_int32>(f.size());
      pcap_dump(reinterpret_cast<u_char*>(d), &h, f.data());
      // The expected frame is cut to what the file holds, while len in the header keeps the full
      // size.
      f.resize(h.caplen);
      frames.push_back(f);
    }
    // Closing the dumper flushes the file, so it must come before the manager opens it.
    pcap_dump_close(d);
    pcap_close(dead);
  }
  static std::mutex mu;
  // Static because the callback below is a lambda without captures; cleared so that a repeated run
  // in the same process starts empty.
  static std::vector<std::pair<CapturePacketHeader, std::vector<std::uint8_t>>> seen;
  seen.clear();
  auto backend = std::make_unique<FileBackend>();
  backend->file = file;
  Recorder rec;
  CapPackageManager m(std::move(backend), rec.Output());
  ASSERT_EQ(m.Init(1,
                   [](void* user, const CapturePacketHeader* h, const std::uint8_t* b) {
                     EXPECT_EQ(user, nullptr);
                     std::lock_guard l(mu);
                     // Keeps the first 20 only, so another pass over the file could not upset the
                     // comparison.
                     if (seen.size() < 20) seen.emplace_back(*h, std::vector<std::uint8_t>(b, b + h->caplen));
                   }),
            0u);
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard l(mu);
      if (seen.size() == 20) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  m.UnInit();
  ASSERT_EQ(seen.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(seen[i].first.ts_sec, 1000u + i);
    EXPECT_EQ(seen[i].first.ts_usec, static_cast<std::uint32_t>(i));
    EXPECT_EQ(seen[i].first.caplen, frames[i].size());
    EXPECT_EQ(seen[i].first.len, 60u + i * 7);
    EXPECT_EQ(seen[i].second, frames[i]);
  }
}

// Real capture on the loopback device of a namespace of our own, through the
// exported functions, with tcpdump watching the same device.
TEST(CaptureLive, LoopbackRequestSeenLikeTcpdump) {
  std::string why;
  if (!testnet::EnterOwnNetns(&why)) QW_NEEDS_CAPABILITY(why);
  testnet::TempDir dir;
  const int port = testnet::FreePort("127.0.0.2");
  const std::string dump = dir.file("anchor.pcap");
  const std::string tdErr = dir.file("tcpdump.err");
  // exec replaces the shell with tcpdump, so the later SIGINT reaches tcpdump itself.
  testnet::Child tcpdump =
      testnet::StartProgram("/bin/sh", {"-c", "exec tcpdump -i lo --immediate-mode -U -n -Z root -w '" + dump +
                                                  "' tcp port " + std::to_string(port) + " 2>'" + tdErr + "'"});
  ASSERT_TRUE(tcpdump.valid());
  // Waits up to 10 s for tcpdump to say it is listening; traffic sent earlier would be missing
  // from its file and the two counts would differ.
  for (int i = 0; i < 200 && testnet::ReadFile(tdErr).find("listening on") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(testnet::ReadFile(tdErr).find("listening on"), std::string::npos) << "tcpdump did not start";

  static std::mutex mu;
  static std::vector<std::vector<std::uint8_t>> frames;
  static std::atomic<int> portFrames{0};
  static int watchPort;
  watchPort = port;
  frames.clear();
  portFrames = 0;
  ASSERT_EQ(CapturePackageInit(1,
                               [](void*, const CapturePacketHeader* h, const std::uint8_t* b) {
                                 // Byte 23 is the IPv4 protocol field (14 bytes of Ethernet header
                                 // plus 9), where 6 means TCP. With a 20-byte IP header the ports
                                 // fill bytes 34 to 37, high byte first: 0x1F, 0x90 gives 8080.
                                 if (h->caplen >= 38 && b[23] == 6) {
                                   const int sp = (b[34] << 8) | b[35], dp = (b[36] << 8) | b[37];
                                   if (sp == watchPort || dp == watchPort) ++portFrames;
                                 }
                                 std::lock_guard l(mu);
                                 if (h->caplen == h->len) frames.emplace_back(b, b + h->caplen);
                               }),
            0u);
  ASSERT_EQ(StartCapturePackage(), 0u);
  {
    // Listening once a packet of ours has come through.
    testnet::TrafficTicker ticker;
    for (int i = 0; i < 200; ++i) {
      std::lock_guard l(mu);
      if (!frames.empty()) break;
      // The mutex is released for the nap so that the callback can add frames, and taken again
      // because the guard's destructor will unlock it.
      mu.unlock();
      std::this_thread::sleep_for(50ms);
      mu.lock();
    }
    std::lock_guard l(mu);
    ASSERT_FALSE(frames.empty()) << "capture saw nothing";
  }

  // The connection starts only now that both captures are known to run, so both see it from its
  // first segment.
  const int srv = testnet::ListenTcp("127.0.0.2", port);
  ASSERT_GE(srv, 0);
  const int cli = testnet::ConnectTcp("127.0.0.2", port);
  ASSERT_GE(cli, 0);
  const int acc = accept(srv, nullptr, nullptr);
  const std::string req = "GET /file HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n";
  ASSERT_EQ(send(cli, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  char buf[256];
  recv(acc, buf, sizeof buf, 0);
  close(cli);
  close(acc);
  close(srv);
  // Gives the closing segments time to reach both captures before either is stopped.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(StopCapturePackage(), 0u);
  EXPECT_EQ(CapturePackageUnInit(), 0u);
  // On SIGINT tcpdump finishes its file and exits; the wait comes before the file is read.
  tcpdump->kill(SIGINT);
  tcpdump->waitFor(3s);

  bool sawGet = false;
  {
    std::lock_guard l(mu);
    for (auto& f : frames) {
      const std::string s(f.begin(), f.end());
      if (s.find("GET /file") != std::string::npos) sawGet = true;
    }
  }
  EXPECT_TRUE(sawGet);
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(dump.c_str(), err);
  ASSERT_NE(p, nullptr) << err;
  int anchor = 0;
  pcap_pkthdr* h;
  const u_char* b;
  while (pcap_next_ex(p, &h, &b) == 1) ++anchor;
  pcap_close(p);
  // The handshake takes three segments and the request a fourth, so a complete connection with its
  // close must exceed four.
  EXPECT_GT(anchor, 4);
  EXPECT_EQ(portFrames.load(), anchor) << "frames of the connection, ours against tcpdump's";
}
