// libFuzzer target: an FLV file through Mendwell's scan and copy, read and
// written in memory.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "repair/ByteIO.h"
#include "repair/FlvRepair.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (!in) return 0;
  char* outBytes = nullptr;
  std::size_t outSize = 0;
  FILE* out = open_memstream(&outBytes, &outSize);
  {
    repair::FileReader reader(in);
    repair::FileWriter writer(out);
    repair::FlvScanResult scan;
    if (repair::ScanFlvTags(reader, scan)) repair::CopyWithNewMetaData(writer, reader, scan);
  }
  std::free(outBytes);
  return 0;
}
