// libFuzzer target: the sniffer's Windows Media candidates and the answers of
// their probe programs, in the order the input gives: a candidate (its host
// and address) or an answer record of any size. The probe program does not
// exist, so no probe ever runs; the answers come as the pipe would hand them.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sniffer/MmsValidate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  ravelock::MmsOptions options;
  options.probeProgram = "/nonexistent/probe";
  options.maxLive = 4;
  options.taskDeadline = std::chrono::milliseconds(in.ConsumeBool() ? 0 : 60000);
  options.ownLinger = std::chrono::milliseconds(in.ConsumeBool() ? 0 : 10000);
  std::size_t reports = 0;
  ravelock::TMMSValidateMgr mgr([&](const TSnifferReport&) { ++reports; }, options);
  for (int step = 0; step < 16 && in.remaining_bytes() > 0; ++step) {
    if (in.ConsumeBool()) {
      auto r = MakeZeroed<TSnifferReport>();
      SetField(r.szHost, in.ConsumeRandomLengthString(64));
      SetField(r.szUrl, in.ConsumeRandomLengthString(128));
      mgr.Validate(r);
    } else {
      const std::vector<std::uint8_t> answer = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<int>(0, 24));
      mgr.OnValidatorResult(answer.empty() ? nullptr : answer.data(), static_cast<std::uint32_t>(answer.size()));
    }
  }
  (void)mgr.liveTasks();
  (void)mgr.ownRequests();
  return 0;
}
