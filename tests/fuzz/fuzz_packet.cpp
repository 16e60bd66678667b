// libFuzzer target: a captured Ethernet frame through the sniffer's decoding
// and, when it decodes, its payload through request recognition.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sniffer/Decode.h"
#include "sniffer/Recognise.h"

namespace {
struct Sink : ravelock::RecognitionSink {
  void ReportNow(const TSnifferReport&) override {}
  void CheckHttp(const TSnifferReport&) override {}
  void ValidateMms(const TSnifferReport&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Sink sink;
  static ravelock::Recogniser recogniser(sink);
  ravelock::DecodeContext ctx;  // every source accepted: the payload is what is fuzzed
  ravelock::DecodedPacket p;
  if (!ravelock::DecodePacket(data, static_cast<std::uint32_t>(size), ctx, p)) return 0;
  auto r = MakeZeroed<TSnifferReport>();
  const std::string port = std::to_string(p.dport);
  recogniser.RecogniseRequest(port, r, p.payload, p.length);
  return 0;
}
