// libFuzzer target: an FLV file through Mendwell's scan and copy. The reader
// reads by position on its stream's descriptor, so input and output are
// in-memory files with real descriptors (memfd), not descriptor-less streams.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <sys/mman.h>
#include <unistd.h>

#include "repair/ByteIO.h"
#include "repair/FlvRepair.h"

namespace {
FILE* MemFile(const char* name, const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return nullptr;
    }
    done += static_cast<std::size_t>(n);
  }
  FILE* stream = fdopen(fd, "w+b");
  if (!stream) {
    close(fd);
    return nullptr;
  }
  rewind(stream);
  return stream;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FILE* in = MemFile("fuzz-in", data, size);
  if (!in) return 0;
  FILE* out = MemFile("fuzz-out", nullptr, 0);
  if (!out) {
    std::fclose(in);
    return 0;
  }
  repair::FileReader reader(in);
  repair::FileWriter writer(out);
  repair::FlvScanResult scan;
  if (repair::ScanFlvTags(reader, scan)) repair::CopyWithNewMetaData(writer, reader, scan);
  return 0;
}
