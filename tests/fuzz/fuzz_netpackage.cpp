// libFuzzer target: a captured Ethernet frame through the sniffer's packet
// parser (decoding, the RTMP sniffer, recognition) as its worker runs it.
// Candidates are never checked over the network: the HTTP check pool has no
// workers and no queue, and the Windows Media probe program does not exist.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "rtmp/Tidepull.h"
#include "sniffer/ParseNetPackage.h"

namespace {
ravelock::TParseNetPackage& Parser() {
  static ravelock::TParseNetPackage* parser = [] {
    ravelock::ParserOptions o;
    o.checkSource = false;  // every source accepted: the payload is what is fuzzed
    o.lookupLocalAddress = false;
    o.checkOwner = false;  // fuzzed frames have no socket behind them
    o.http.workers = 0;
    o.http.queueMax = 0;
    o.mms.probeProgram = "/nonexistent/probe";
    o.mms.taskDeadline = std::chrono::milliseconds(0);
    o.rtmp.init = [](RtmpSniffCallback cb) { return pzInitRTMPSniffer(cb); };
    o.rtmp.feed = [](std::uint32_t src, std::uint32_t dst, const std::uint8_t* payload, int length, int sport,
                     int dport) { return pzFeedRTMPSniffer(src, dst, payload, length, sport, dport); };
    o.rtmp.uninit = [] { return pzUninitRTMPSniffer(); };
    return new ravelock::TParseNetPackage(o);  // lives as long as the process
  }();
  return *parser;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Parser().HandleFrame(data, static_cast<std::uint32_t>(size));
  return 0;
}
