// Decoding and recognition per captured packet, over the recorded fixtures
// (goal: under 1 microsecond a packet).
#include "rtmp/Tidepull.h"
#include "sniffer/Decode.h"
#include "sniffer/Recognise.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace ravelock;

namespace {

// Counts whatever the recogniser hands over, whichever of the three calls it uses, and does no
// further work, so the timing stays with decoding and recognition.
struct CountingSink : RecognitionSink {
  int n = 0;
  void ReportNow(const TSnifferReport&) override { ++n; }
  void CheckHttp(const TSnifferReport&) override { ++n; }
  void ValidateMms(const TSnifferReport&) override { ++n; }
};

// A capture that cannot be opened is reported on stderr and skipped, so the result may hold the
// frames of one file or none.
std::vector<std::vector<std::uint8_t>> LoadFrames() {
  std::vector<std::vector<std::uint8_t>> frames;
  for (const char* name : {"http_flv.pcap", "rtmp_play.pcap"}) {
    const std::string path = std::string(QW_SOURCE_DIR) + "/tests/sniffer/fixtures/" + name;
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    if (!p) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), err);
      continue;
    }
    pcap_pkthdr* h;
    // libpcap owns the buffer behind b and may reuse it on the next read, so each frame is copied.
    // caplen is the number of bytes really stored, which can be less than the packet's length on
    // the wire.
    const u_char* b;
    while (pcap_next_ex(p, &h, &b) == 1) frames.emplace_back(b, b + h->caplen);
    pcap_close(p);
  }
  return frames;
}

// The captures are read once, on the first call, and shared by both benchmarks. Run calls this
// before its timed loop, so file reading is not measured.
const std::vector<std::vector<std::uint8_t>>& Frames() {
  static const auto frames = LoadFrames();
  return frames;
}

void Run(benchmark::State& state, bool feed) {
  const auto& frames = Frames();
  OwnAddresses own;
  std::uint32_t net, mask;
  inet_pton(AF_INET, "127.0.0.0", &net);
  inet_pton(AF_INET, "255.0.0.0", &mask);
  own.SetForTesting({{net, mask}});
  DecodeContext ctx;
  ctx.own = &own;
  CountingSink sink;
  Recogniser rec(sink);
  if (feed) pzInitRTMPSniffer([](const RtmpStreamParams*) {});
  for (auto _ : state) {
    for (const auto& f : frames) {
      DecodedPacket d;
      // The length is looked at only after decoding succeeds. Skipped frames still count as
      // processed below.
      if (!DecodePacket(f.data(), static_cast<std::uint32_t>(f.size()), ctx, d) || d.length < 0) continue;
      // Feeding comes before the request filter, so the RTMP sniffer also gets payloads that the
      // filter drops.
      if (feed) pzFeedRTMPSniffer(d.src, d.dst, d.payload, d.length, d.sport, d.dport);
      if (!Recogniser::MayBeRequest(d.payload, d.length)) continue;
      auto report = MakeZeroed<TSnifferReport>();
      rec.RecogniseRequest("80", report, d.payload, d.length);
    }
  }
  if (feed) pzUninitRTMPSniffer();
  benchmark::DoNotOptimize(sink.n);
  // Every loaded frame counts once per pass. The inverted rate below is elapsed time divided by
  // that count: 1000 passes over 50 frames in 0.02 s would give 400 ns a packet.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames.size()));
  // Time per packet (the goal is under 1 us).
  state.counters["per_packet"] = benchmark::Counter(static_cast<double>(state.iterations() * frames.size()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DecodeRecognise(benchmark::State& state) { Run(state, false); }
// The difference from the plain benchmark is the cost of feeding the RTMP sniffer.
void BM_DecodeRecogniseFeedRtmpSniffer(benchmark::State& state) { Run(state, true); }

}  // namespace

BENCHMARK(BM_DecodeRecognise);
BENCHMARK(BM_DecodeRecogniseFeedRtmpSniffer);
BENCHMARK_MAIN();
