// libFuzzer target: server bytes through the de-chunker, every message body
// through the AMF0 decoder, and the same bytes through the sniffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtmp/Amf0.h"
#include "rtmp/Chunk.h"
#include "rtmp/Sniffer.h"

// Runs the input after its first byte through two parsers in turn; no decoded value is checked, so
// only a crash or sanitizer report counts. A chunk error or a zero chunk size returns before the
// sniffer half runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks how the bytes arrive: in pieces of 1 to 256 bytes.
  const std::size_t piece = std::size_t{data[0]} + 1;
  ++data;
  --size;
  tidepull::ChunkReader reader;
  std::vector<std::uint8_t> pending;
  for (std::size_t pos = 0; pos < size;) {
    // The last piece may be short: 10 bytes in pieces of 4 arrive as 4, 4 and 2.
    const std::size_t n = piece < size - pos ? piece : size - pos;
    pending.insert(pending.end(), data + pos, data + pos + n);
    pos += n;
    for (;;) {
      std::size_t consumed = 0;
      tidepull::RtmpMessage m;
      const auto r = reader.Next(pending.data(), pending.size(), consumed, m);
      // Bytes the reader did not consume stay in front of the next piece.
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
      if (r == tidepull::ChunkReader::kError) return 0;
      if (r == tidepull::ChunkReader::kNeedMore) break;
      if (m.type == 1 && m.size >= 4) {
        // Big-endian with the top bit cleared: 80 00 00 00 gives 0 and ends the run.
        const std::uint32_t cs =
            ((std::uint32_t{m.body[0]} << 24) | (m.body[1] << 16) | (m.body[2] << 8) | m.body[3]) & 0x7FFFFFFF;
        if (cs == 0) return 0;
        reader.SetChunkSize(cs);
      }
      tidepull::Amf0Reader amf(m.body, m.size);
      while (amf.Remaining() > 0) {
        tidepull::Variant v;
        // A failed decode abandons this body only; later messages are still read.
        if (!amf.Decode(v)) break;
        tidepull::Variant copy = v;
        (void)(copy == v);
        (void)v.AsText();
      }
    }
  }
  tidepull::FlowTable table;
  for (std::size_t pos = 0; pos < size; pos += piece) {
    const std::size_t n = piece < size - pos ? piece : size - pos;
    table.Feed(0, data + pos, static_cast<std::int32_t>(n), 3000, 1935, 0);
    // Parsing after each piece makes the sniffer face half-arrived data.
    table.ParsePass(0);
  }
  return 0;
}
