/*
 * Checks FileReader and FileWriter against real files whose bytes are known beforehand. The reader
 * tests put a file in a scratch folder, hand the opened stream to a reader and compare values,
 * position, end state and error state; the writer test goes the other way and reads its finished
 * file back. Calls within a test share one file position, so their order matters: an added or
 * removed read shifts the values expected after it until the next Seek.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "repair/ByteIO.h"
#include "tests/repair/RepairTestSupport.h"

using namespace repair;
using namespace repair_test;

namespace {

// A failed open is recorded but does not stop the test: the null stream is still returned, and a
// reader on it yields zeros.
FILE* OpenRead(const fs::path& p) {
  FILE* f = fopen(p.c_str(), "rb");
  EXPECT_NE(f, nullptr) << p;
  return f;
}

TEST(ByteReader, ComposesIntegersInBothByteOrders) {
  ScratchDir dir;
  // From offset 3 on, the byte at offset n is n - 2, which makes the values expected below easy to
  // work out.
  WriteAll(dir / "f", std::string("FLV\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 19));
  FileReader r(OpenRead(dir / "f"));
  EXPECT_EQ(r.ReadU24LE(), 0x564C46u);
  r.Seek(0);
  EXPECT_EQ(r.ReadU24BE(), 0x464C56u);
  EXPECT_EQ(r.ReadU16LE(), 0x0201);
  EXPECT_EQ(r.ReadU16BE(), 0x0304);
  EXPECT_EQ(r.ReadU32LE(), 0x08070605u);
  EXPECT_EQ(r.ReadU32BE(), 0x090a0b0cu);
  EXPECT_EQ(r.Tell(), 15);
  r.Seek(3);
  EXPECT_EQ(r.ReadU64LE(), 0x0807060504030201ull);
  r.Seek(3);
  EXPECT_EQ(r.ReadU64BE(), 0x0102030405060708ull);
  EXPECT_EQ(r.Skip(0), 0);
  EXPECT_EQ(r.Tell(), 11);
  // A negative skip goes back from 11 to 9, where the byte is 9 - 2 = 7.
  EXPECT_EQ(r.Skip(-2), 0);
  EXPECT_EQ(r.ReadU8(), 0x07);
  EXPECT_FALSE(r.error());
}

TEST(ByteReader, EndOfFileGivesZerosAndKeepsPosition) {
  ScratchDir dir;
  WriteAll(dir / "empty", "");
  {
    FileReader r(OpenRead(dir / "empty"));
    // The end state comes from a read that ran out of bytes, not from the position, so even an
    // empty file is not at its end yet.
    EXPECT_FALSE(r.IsEof());
    EXPECT_EQ(r.ReadU8(), 0);
    EXPECT_TRUE(r.IsEof());
    EXPECT_FALSE(r.error());
  }
  WriteAll(dir / "short", "\xAA\xBB");
  FileReader r(OpenRead(dir / "short"));
  EXPECT_EQ(r.Size(), 2);
  // Missing bytes count as zero in their own places, so the two real bytes stay on top, and the
  // position moves only by those two.
  EXPECT_EQ(r.ReadU32BE(), 0xAABB0000u);
  EXPECT_EQ(r.Tell(), 2);
  EXPECT_TRUE(r.IsEof());
  // Seeking clears the end state; beyond the end reads are zeros.
  EXPECT_EQ(r.Seek(100), 0);
  EXPECT_FALSE(r.IsEof());
  EXPECT_EQ(r.ReadU32LE(), 0u);
  EXPECT_EQ(r.Tell(), 100);
  EXPECT_EQ(r.Seek(-1), -1);
  char block[8];
  r.Seek(1);
  EXPECT_EQ(r.Read(block, sizeof block), 1u);
  EXPECT_EQ(static_cast<uint8_t>(block[0]), 0xBB);
}

TEST(ByteReader, SizeKeepsPositionAndUsesSixtyFourBits) {
  ScratchDir dir;
  const fs::path big = dir / "sparse";
  // 5 GiB does not fit in 32 bits, so a size or offset cut to that width shows up as a wrong
  // number.
  const uint64_t size = 5ull << 30;
  {
    FILE* f = fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Writing only the last three bytes beyond a seek leaves a gap that reads as zeros.
    ASSERT_EQ(fseeko(f, static_cast<off_t>(size - 3), SEEK_SET), 0);
    fwrite("\x01\x02\x03", 1, 3, f);
    fclose(f);
  }
  FileReader r(OpenRead(big));
  EXPECT_EQ(r.ReadU8(), 0);
  EXPECT_EQ(r.Size(), static_cast<int64_t>(size));
  EXPECT_EQ(r.Tell(), 1);
  EXPECT_EQ(r.Seek(static_cast<int64_t>(size - 3)), 0);
  EXPECT_EQ(r.ReadU24BE(), 0x010203u);
  EXPECT_EQ(r.Tell(), static_cast<int64_t>(size));
  EXPECT_EQ(r.Skip(-3), 0);
  EXPECT_EQ(r.Tell(), static_cast<int64_t>(size - 3));
}

// Random small reads, block reads and seeks across buffer boundaries must
// return exactly the file's bytes.
TEST(ByteReader, BufferedReadsMatchTheFile) {
  ScratchDir dir;
  // The fixed seed gives the same data and the same steps on each run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  std::string data(3 * FileReader::kBufferSize + 1234, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  WriteAll(dir / "data", data);
  FileReader r(OpenRead(dir / "data"));
  // Longer than two buffers, so a single block read can cross several buffer boundaries.
  std::string block(2 * FileReader::kBufferSize + 17, '\0');
  for (int i = 0; i < 2000; ++i) {
    const int64_t at = static_cast<int64_t>(rng() % data.size());
    r.Seek(at);
    switch (rng() % 3) {
      case 0:
        ASSERT_EQ(r.ReadU8(), static_cast<uint8_t>(data[static_cast<size_t>(at)])) << at;
        break;
      case 1: {
        uint32_t want = 0;
        for (int k = 0; k < 4; ++k) {
          const size_t p = static_cast<size_t>(at) + static_cast<size_t>(k);
          // Bytes past the end count as zero, as in the short file above: two bytes before the
          // end, the low half of the value is 0.
          want = (want << 8) | (p < data.size() ? static_cast<uint8_t>(data[p]) : 0);
        }
        ASSERT_EQ(r.ReadU32BE(), want) << at;
        break;
      }
      default: {
        const size_t n = rng() % block.size();
        const size_t got = r.Read(block.data(), n);
        ASSERT_EQ(got, std::min(n, data.size() - static_cast<size_t>(at)));
        ASSERT_EQ(0, std::memcmp(block.data(), data.data() + at, got)) << at << " " << n;
        ASSERT_EQ(r.Tell(), at + static_cast<int64_t>(got));
      }
    }
  }
  EXPECT_FALSE(r.error());
}

TEST(ByteReader, ReadFailureIsAnErrorNotTheEnd) {
  ScratchDir dir;
  // A stream opened only for writing cannot be read: the read fails.
  FileReader r(fopen((dir / "w").c_str(), "wb"));
  EXPECT_EQ(r.ReadU8(), 0);
  EXPECT_TRUE(r.error());
  EXPECT_FALSE(r.IsEof());
}

TEST(ByteReader, WithoutStreamEverythingIsZero) {
  FileReader r(nullptr);
  EXPECT_EQ(r.ReadU32BE(), 0u);
  char b[4];
  EXPECT_EQ(r.Read(b, 4), 0u);
  EXPECT_EQ(r.Tell(), 0);
  EXPECT_EQ(r.Seek(10), 0);
  EXPECT_EQ(r.Size(), 0);
  FileWriter w;
  EXPECT_EQ(w.WriteU32BE(1), 0u);
  EXPECT_EQ(w.Write("x", 1), 0u);
  EXPECT_EQ(w.Tell(), 0);
  EXPECT_FALSE(w.Open(nullptr));
}

TEST(ByteWriter, WritesEveryWidthAndPatchesInPlace) {
  ScratchDir dir;
  const fs::path p = dir / "out";
  WriteAll(p, "old contents to be emptied");
  {
    FileWriter w;
    ASSERT_TRUE(w.Open(p.c_str()));
    uint64_t one;
    const double d = 1.0;
    std::memcpy(&one, &d, 8);
    // The low half is passed first although the high half is written first: 1.0 is
    // 0x3FF0000000000000, so the file gets 3F F0 and six zeros.
    EXPECT_EQ(w.WriteU64BE(static_cast<uint32_t>(one), static_cast<uint32_t>(one >> 32)), 8u);
    EXPECT_EQ(w.WriteU64LE(0x04030201, 0x08070605), 8u);
    EXPECT_EQ(w.WriteU32BE(0x11223344), 4u);
    EXPECT_EQ(w.WriteU32LE(0x11223344), 4u);
    EXPECT_EQ(w.WriteU24BE(0x556677), 3u);
    EXPECT_EQ(w.WriteU24LE(0x556677), 3u);
    EXPECT_EQ(w.WriteU16BE(0x8899), 2u);
    EXPECT_EQ(w.WriteU16LE(0x8899), 2u);
    EXPECT_EQ(w.WriteString("ab"), 2u);
    // Three UTF-16 units and a terminating zero unit make 8 bytes, while WriteString above adds no
    // terminator.
    EXPECT_EQ(w.WriteWideString(u"xyz"), 8u);
    EXPECT_EQ(w.Tell(), 44);
    // Offset 16 is the first byte of the big-endian 0x11223344, so only its 0x11 turns into 0xEE;
    // the skip after it changes no bytes.
    EXPECT_EQ(w.Seek(16), 0);
    EXPECT_EQ(w.Size(), 44);
    EXPECT_EQ(w.Tell(), 16);
    EXPECT_EQ(w.WriteU8(0xEE), 1u);
    EXPECT_EQ(w.Skip(2), 0);
    EXPECT_EQ(w.Tell(), 19);
  }
  // The explicit length is needed because the literal contains zero bytes. The writer has gone out
  // of scope by now, and the test relies on that to have its bytes in the file.
  const std::string want(
      "\x3F\xF0\0\0\0\0\0\0"
      "\x01\x02\x03\x04\x05\x06\x07\x08"
      "\xEE\x22\x33\x44"
      "\x44\x33\x22\x11"
      "\x55\x66\x77"
      "\x77\x66\x55"
      "\x88\x99"
      "\x99\x88"
      "ab"
      "x\0y\0z\0\0\0",
      44);
  EXPECT_EQ(ReadAll(p), want);
}

}  // namespace
