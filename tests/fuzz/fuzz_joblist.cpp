// libFuzzer target: the converter's decoding of what arrives on its pipes:
// a job list (records of 1160 bytes back to back) and a control message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "converter/PipeRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const TConvertElement& e : DecodeJobList(data, size)) {
    const std::string source = ElementSource(e), output = ElementOutput(e);
    if (source.size() > 4 * kConvertPathChars || output.size() > 4 * kConvertPathChars) __builtin_trap();
    (void)PercentOf(e.Id);
  }
  if (auto m = DecodeControlMessage(data, size)) (void)PercentOf(m->B);
  return 0;
}
