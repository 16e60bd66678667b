// The repair on real FLV files made by ffmpeg, checked with flvmeta and
// yamdi, and on hand-built files for the byte-level rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "repair/FlvRepair.h"
#include "tests/repair/RepairTestSupport.h"

using namespace repair;
using namespace repair_test;

namespace {

constexpr int64_t kPinnedSeconds = 1700000000;  // 2023-11-14T22:13:20Z
constexpr int32_t kPinnedBias = -120;           // two hours east of UTC

ClockReading PinnedClock() { return {kPinnedSeconds, kPinnedBias}; }

class PinClock {
 public:
  PinClock() : previous_(SetClockSource(&PinnedClock)) {}
  ~PinClock() { SetClockSource(previous_); }

 private:
  ClockSource previous_;
};

// ------------------------------------------------------------ hand-built files

const std::string kScriptData = std::string("\x02\x00\x0AonMetaData\x08\0\0\0\0\0\0\x09", 21);

struct ScanCase {
  const char* name;
  std::string file;
  bool ok;
  uint32_t maxTimestamp;
  int32_t videoId;
  int32_t audioId;
  uint64_t firstAv;
};

TEST(FlvScan, PinsTheTagRules) {
  const std::vector<ScanCase> cases = {
      {"timestamp extension is the top byte", SynthFlv({{8, "\x2F\x00", 0x010203 | (0x04u << 24)}, {8, "\x2F", 10}}),
       true, 0x04010203, -1, 2, 13},
      {"video id low bits, audio id high bits, first tag wins",
       SynthFlv({{18, kScriptData}, {9, "\x17\x00", 40}, {8, "\xAF\x01", 20}, {9, "\x22", 80}, {8, "\x2F", 90}}), true,
       90, 7, 10, 13 + 32 + 4},
      {"an empty audio tag has no codec byte", SynthFlv({{8, "", 0}, {9, "\x02\x00", 0}, {8, "\xAF", 5}}), true, 5, 2,
       10, 13},
      {"script tags count for the duration", SynthFlv({{8, "\x2F", 10}, {18, kScriptData, 5000}}), true, 5000, -1, 2,
       13},
      {"an unknown tag type ends the scan", SynthFlv({{9, "\x12", 10}, {7, "xx", 900}, {8, "\x2F", 7000}}), true, 900,
       2, -1, 13},
      {"a longer header is honoured", SynthFlv({{8, "\x2F", 3}}, 20), true, 3, -1, 2, 24},
      {"no audio or video tag fails", SynthFlv({{18, kScriptData, 1}}), false, 0, -1, -1, 0},
      {"header size below nine is not FLV", SynthFlv({{8, "\x2F"}}, 8), false, 0, -1, -1, 0},
      {"header size beyond the file is not FLV",
       std::string("FLV\x01\x05\xFF\xFF\xFF\xFF", 9) + Be32(0) + TagBytes({8, "\x2F"}), false, 0, -1, -1, 0},
      {"wrong signature", "FLX" + SynthFlv({{8, "\x2F"}}).substr(3), false, 0, -1, -1, 0},
      {"a tag cut inside its data is not counted",
       SynthFlv({{8, "\x2F", 1}, {9, "\x17\x01\x02\x03", 70}}).substr(0, 13 + 16 + 13), true, 1, -1, 2, 13},
      {"a tag cut inside its header is not counted",
       SynthFlv({{8, "\x2F", 1}, {9, "\x17\x01\x02\x03", 70}}).substr(0, 13 + 16 + 6), true, 1, -1, 2, 13},
      {"a tag cut inside its previous-tag size is counted",
       SynthFlv({{8, "\x2F", 1}, {9, "\x17\x01\x02\x03", 70}}).substr(0, 13 + 16 + 17), true, 70, 7, 2, 13},
      {"only a cut audio or video tag fails", SynthFlv({{18, kScriptData}, {9, "\x17\x01"}}).substr(0, 13 + 36 + 12),
       false, 0, -1, -1, 0},
  };
  ScratchDir dir;
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(dir / "in.flv", c.file);
    FileReader reader(fopen((dir / "in.flv").c_str(), "rb"));
    FlvScanResult scan;
    ASSERT_EQ(ScanFlvTags(reader, scan), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(scan.statistics.maxTimestamp, c.maxTimestamp);
    EXPECT_EQ(scan.statistics.videoCodecId, c.videoId);
    EXPECT_EQ(scan.statistics.audioCodecId, c.audioId);
    EXPECT_EQ(scan.firstAvPosition, c.firstAv);
  }
}

// A file that grows while it is scanned (a recording still being written):
// the size taken at the start is smaller than what the reads find.
class GrowingFile final : public mmReader {
 public:
  GrowingFile(FILE* f, int64_t sizeAtStart) : file_(f), size_(sizeAtStart) {}
  uint64_t ReadU64LE() override { return file_.ReadU64LE(); }
  uint64_t ReadU64BE() override { return file_.ReadU64BE(); }
  uint32_t ReadU32LE() override { return file_.ReadU32LE(); }
  uint32_t ReadU32BE() override { return file_.ReadU32BE(); }
  uint32_t ReadU24LE() override { return file_.ReadU24LE(); }
  uint32_t ReadU24BE() override { return file_.ReadU24BE(); }
  uint16_t ReadU16LE() override { return file_.ReadU16LE(); }
  uint16_t ReadU16BE() override { return file_.ReadU16BE(); }
  uint8_t ReadU8() override { return file_.ReadU8(); }
  size_t Read(void* b, size_t n) override { return file_.Read(b, n); }
  int64_t Tell() override { return file_.Tell(); }
  int Seek(int64_t o) override { return file_.Seek(o); }
  int64_t Size() override { return size_; }
  int Skip(int64_t o) override { return file_.Skip(o); }
  bool IsEof() override { return file_.IsEof(); }
  bool error() override { return file_.error(); }

 private:
  FileReader file_;
  int64_t size_;
};

TEST(FlvScan, EndsOnAFileThatGrowsWhileScanned) {
  ScratchDir dir;
  const std::string file = SynthFlv({{8, "\x2F", 1}, {9, "\x17", 2}, {8, "\x2F", 3}, {9, "\x17", 4}});
  WriteAll(dir / "in.flv", file);
  // Sizes that end inside the first tag's header, inside a previous-tag
  // size, inside a later tag's header and between two tags; what is kept
  // ends within the size taken at the start.
  const struct {
    int64_t size;
    bool ok;
    uint64_t keptEnd;
  } cases[] = {{20, false, 0}, {26, true, 25}, {31, true, 25}, {45, true, 41}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    GrowingFile reader(fopen((dir / "in.flv").c_str(), "rb"), c.size);
    FlvScanResult scan;
    ASSERT_EQ(ScanFlvTags(reader, scan), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(scan.firstAvPosition, 13u);
    EXPECT_EQ(scan.keptEnd, c.keptEnd);
  }
}

// The whole new tag, byte for byte, for an audio-only file.
TEST(FlvRepair, WritesTheMetadataTagExactly) {
  PinClock pin;
  ScratchDir dir;
  const std::string in = SynthFlv({{18, kScriptData}, {8, "\x2F\x01\x02", 0}, {8, "\x2F\x03", 1500}});
  WriteAll(dir / "in.flv", in);
  ASSERT_TRUE(RepairFlvFile((dir / "in.flv").string(), (dir / "out.flv").string()));
  const std::string out = ReadAll(dir / "out.flv");

  auto number = [](double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return Be32(static_cast<uint32_t>(bits >> 32)) + Be32(static_cast<uint32_t>(bits));
  };
  auto name = [](const std::string& n) { return std::string{'\0', static_cast<char>(n.size())} + n; };
  std::string data = std::string("\x02\x00\x0AonMetaData\x08", 14) + Be32(4);
  data += name("duration") + '\0' + number(1.5);
  data += name("audiocodecid") + '\0' + number(2);
  data += name("metadatacreator") + '\x02' + name("Mendwell 1.0.0.1");
  data += name("metadatadate") + '\x0B' + number((kPinnedSeconds + 7200) * 1000.0) + "\xFF\x88";
  data += std::string("\0\0\x09", 3);
  const std::string tag = std::string("\x12", 1) + Be32(static_cast<uint32_t>(data.size())).substr(1) +
                          std::string(7, '\0') + data + Be32(static_cast<uint32_t>(11 + data.size()));

  const std::string want = in.substr(0, 9) + Be32(0) + tag + in.substr(13 + 32 + 4);
  EXPECT_EQ(out, want);
}

namespace {
std::string AmfName(const std::string& n) { return std::string{'\0', static_cast<char>(n.size())} + n; }
std::string AmfNumber(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return '\0' + Be32(static_cast<uint32_t>(bits >> 32)) + Be32(static_cast<uint32_t>(bits));
}
// The new tag's number properties in order, from the output's bytes.
std::vector<std::pair<std::string, double>> NewNumbers(const std::string& out) {
  std::vector<std::pair<std::string, double>> props;
  size_t at = 13 + 11 + 13 + 5;  // past the header, the tag header, the name and the array count
  while (at + 3 <= out.size()) {
    const uint32_t length = Be(out, at, 2);
    if (length == 0) break;
    const std::string name = out.substr(at + 2, length);
    at += 2 + length;
    const uint8_t type = static_cast<uint8_t>(out[at]);
    if (type == 0) {
      uint64_t bits = (uint64_t{Be(out, at + 1, 4)} << 32) | Be(out, at + 5, 4);
      double d;
      std::memcpy(&d, &bits, 8);
      props.emplace_back(name, d);
      at += 9;
    } else if (type == 2) {
      at += 3 + Be(out, at + 1, 2);
    } else {
      break;  // the date ends the numbers
    }
  }
  return props;
}
}  // namespace

// The old tag's width, height, frame rate and codec ids stay where the new
// tag has no value of its own; values after nested ones are found, and a
// damaged tail loses only what follows it.
TEST(FlvRepair, KeepsWhatTheOldMetadataSaid) {
  PinClock pin;
  ScratchDir dir;
  const std::string nested = AmfName("nested") + '\x03' + AmfName("a") + AmfNumber(1) + AmfName("list") +
                             std::string("\x0A\0\0\0\x02", 5) + AmfNumber(2) + "\x02" + AmfName("x") +
                             std::string("\0\0\x09", 3);
  const std::string old = AmfName("width") + AmfNumber(320) + nested + AmfName("height") + AmfNumber(240) +
                          AmfName("framerate") + AmfNumber(25) + AmfName("videocodecid") + AmfNumber(7) +
                          AmfName("audiocodecid") + AmfNumber(10) + AmfName("encoder") + "\x02" + AmfName("Lavf");
  const std::string head = std::string("\x02\x00\x0AonMetaData", 13);
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::pair<std::string, double>> want;
  } cases[] = {
      {"an ECMA array",
       head + "\x08" + Be32(6) + old + std::string("\0\0\x09", 3),
       {{"duration", 1.5},
        {"width", 320},
        {"height", 240},
        {"framerate", 25},
        {"videocodecid", 7},
        {"audiocodecid", 2}}},
      {"an object",
       head + "\x03" + old + std::string("\0\0\x09", 3),
       {{"duration", 1.5},
        {"width", 320},
        {"height", 240},
        {"framerate", 25},
        {"videocodecid", 7},
        {"audiocodecid", 2}}},
      {"cut inside the nested value",
       head + "\x08" + Be32(6) + (AmfName("width") + AmfNumber(320) + nested).substr(0, 30),
       {{"duration", 1.5}, {"width", 320}, {"audiocodecid", 2}}},
      {"another script tag",
       std::string("\x02\x00\x0AonCuePoint\x08", 14) + Be32(6) + old,
       {{"duration", 1.5}, {"audiocodecid", 2}}},
  };
  for (const Case& c : cases) {
    // Audio tags only (sound format 2): the video codec id can come only from the old tag.
    const std::string in = SynthFlv({{18, c.script}, {8, "\x2F\x01", 0}, {8, "\x2F\x02", 1500}});
    WriteAll(dir / "in.flv", in);
    ASSERT_TRUE(RepairFlvFile((dir / "in.flv").string(), (dir / "out.flv").string())) << c.name;
    const std::string out = ReadAll(dir / "out.flv");
    EXPECT_EQ(NewNumbers(out), c.want) << c.name;
    EXPECT_EQ(Be(out, 13 + 11 + 14, 4), c.want.size() + 2) << c.name;
    EXPECT_FALSE(Contains(out, "Lavf")) << c.name;
  }
}

// ------------------------------------------------------------ ffmpeg files

struct Expect {
  Fixture fixture;
  int32_t videoId;
  int32_t audioId;
};

double JsonNumber(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return NAN;
  return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

double XmlNumber(const std::string& xml, const std::string& key) {
  const size_t at = xml.find("<" + key + ">");
  if (at == std::string::npos) return NAN;
  return std::strtod(xml.c_str() + at + key.size() + 2, nullptr);
}

// Checks an output against its input: header, the new tag, and every byte
// from the input's first audio or video tag on.
void ExpectRepairedCopy(const std::string& in, const std::string& out, int ecmaCount) {
  const uint32_t headerSize = Be(in, 5, 4);
  ASSERT_GT(out.size(), headerSize + 15);
  EXPECT_EQ(out.substr(0, headerSize), in.substr(0, headerSize));
  EXPECT_EQ(Be(out, headerSize, 4), 0u);
  const size_t tag = headerSize + 4;
  EXPECT_EQ(static_cast<uint8_t>(out[tag]), 18);
  const uint32_t dataSize = Be(out, tag + 1, 3);
  EXPECT_EQ(Be(out, tag + 11 + 13, 1), 8u);
  EXPECT_EQ(Be(out, tag + 11 + 14, 4), static_cast<uint32_t>(ecmaCount));
  EXPECT_EQ(Be(out, tag + 11 + dataSize, 4), 11 + dataSize);
  size_t firstAv = 0;
  for (const Tag& t : ParseTags(in))
    if (t.type == 8 || t.type == 9) {
      firstAv = t.offset;
      break;
    }
  ASSERT_NE(firstAv, 0u);
  EXPECT_TRUE(out.compare(tag + 11 + dataSize + 4, std::string::npos, in, firstAv) == 0)
      << "tags after the new metadata differ from the input";
}

// A header larger than the copy buffer is copied whole, block by block.
TEST(FlvRepair, CopiesAHeaderLargerThanTheCopyBuffer) {
  ScratchDir dir;
  const uint32_t headerSize = 3 * 1024 * 1024 + 5;
  const std::string in = SynthFlv({{8, "\x2F\x01", 0}, {9, "\x17\x02", 40}}, headerSize);
  WriteAll(dir / "in.flv", in);
  ASSERT_TRUE(RepairFlvFile((dir / "in.flv").string(), (dir / "out.flv").string()));
  ExpectRepairedCopy(in, ReadAll(dir / "out.flv"), 5);
}

class RepairFixture : public testing::TestWithParam<Expect> {};

TEST_P(RepairFixture, OutputPassesOutsideToolsAndKeepsEveryTag) {
  PinClock pin;
  ScratchDir dir;
  const Expect e = GetParam();
  const fs::path input = MakeFixture(dir.path(), e.fixture);
  const fs::path output = dir / "out.flv";
  ASSERT_TRUE(RepairFlvFile(input.string(), output.string()));

  const std::string in = ReadAll(input);
  const std::string out = ReadAll(output);
  // ffmpeg's width, height and frame rate of a video are kept.
  const int count = 3 + (e.videoId >= 0) * 4 + (e.audioId >= 0);
  ExpectRepairedCopy(in, out, count);

  uint32_t maxTs = 0;
  for (const Tag& t : ParseTags(in)) maxTs = std::max(maxTs, t.timestamp);

  EXPECT_EQ(CheckErrors(output), std::vector<std::string>{});
  EXPECT_EQ(CheckCodes(output), CheckCodes(input)) << "flvmeta finds what it found before, nothing new";

  const RunResult dump = repair_test::Run({"flvmeta", "-D", "-j", output.string()});
  ASSERT_EQ(dump.exitCode, 0) << dump.output;
  EXPECT_DOUBLE_EQ(JsonNumber(dump.output, "duration"), maxTs / 1000.0) << dump.output;
  if (e.videoId >= 0) {
    EXPECT_EQ(JsonNumber(dump.output, "videocodecid"), e.videoId) << dump.output;
    EXPECT_EQ(JsonNumber(dump.output, "width"), 96) << dump.output;
    EXPECT_EQ(JsonNumber(dump.output, "height"), 64) << dump.output;
    EXPECT_EQ(JsonNumber(dump.output, "framerate"), 10) << dump.output;
  } else {
    EXPECT_FALSE(Contains(dump.output, "videocodecid"));
  }
  if (e.audioId >= 0) {
    EXPECT_EQ(JsonNumber(dump.output, "audiocodecid"), e.audioId) << dump.output;
  } else {
    EXPECT_FALSE(Contains(dump.output, "audiocodecid"));
  }
  EXPECT_TRUE(Contains(dump.output, "\"metadatacreator\":\"Mendwell 1.0.0.1\"")) << dump.output;
  // Local time of the pinned instant, two hours east of UTC.
  EXPECT_TRUE(Contains(dump.output, "\"metadatadate\":\"2023-11-15T00:13:20")) << dump.output;

  // yamdi's own statistics of the input: same codecs; its last timestamp
  // is that of the last tag, rounded to 0.01 s, never above the highest.
  const fs::path xml = dir / "meta.xml";
  const RunResult y = repair_test::Run({"yamdi", "-i", input.string(), "-x", xml.string()});
  ASSERT_EQ(y.exitCode, 0) << y.output;
  const std::string meta = ReadAll(xml);
  if (e.videoId >= 0) {
    EXPECT_EQ(XmlNumber(meta, "videocodecid"), e.videoId);
  }
  if (e.audioId >= 0) {
    EXPECT_EQ(XmlNumber(meta, "audiocodecid"), e.audioId);
  }
  const double last = XmlNumber(meta, "lasttimestamp");
  EXPECT_LE(last, maxTs / 1000.0 + 0.01);
  if (e.videoId < 0) {
    EXPECT_NEAR(last, maxTs / 1000.0, 0.01);
  }
}

const char* NameOf(Fixture fixture) {
  static const char* const names[] = {"H264Aac", "Flv1Mp3", "AudioOnly", "VideoOnly"};
  return names[static_cast<int>(fixture)];
}

std::string FixtureName(const testing::TestParamInfo<Expect>& info) { return NameOf(info.param.fixture); }

INSTANTIATE_TEST_SUITE_P(Ffmpeg, RepairFixture,
                         testing::Values(Expect{Fixture::H264Aac, 7, 10}, Expect{Fixture::Flv1Mp3, 2, 2},
                                         Expect{Fixture::AudioOnly, -1, 2}, Expect{Fixture::VideoOnly, 2, -1}),
                         FixtureName);

// ffmpeg puts its own onMetaData before the first tag; a script tag later in
// the file (a cue point here) must survive while the old metadata goes.
TEST(FlvRepair, DropsOldMetadataAndKeepsLaterScriptTags) {
  ScratchDir dir;
  const std::string made = ReadAll(MakeFixture(dir.path(), Fixture::H264Aac));
  const std::vector<Tag> tags = ParseTags(made);
  ASSERT_GT(tags.size(), 8u);
  ASSERT_EQ(tags[0].type, 18);
  ASSERT_NE(tags[1].type, 18);
  const std::string cue =
      TagBytes({18, std::string("\x02\x00\x0AonCuePoint\x03\x00\x01x\x02\x00\x01y\0\0\x09", 24), tags[6].timestamp});
  const std::string in = made.substr(0, tags[6].offset) + cue + made.substr(tags[6].offset);
  WriteAll(dir / "cue.flv", in);
  ASSERT_TRUE(RepairFlvFile((dir / "cue.flv").string(), (dir / "out.flv").string()));
  const std::string out = ReadAll(dir / "out.flv");
  ExpectRepairedCopy(in, out, 8);
  EXPECT_EQ(out.find("onMetaData"), out.rfind("onMetaData")) << "old metadata kept";
  EXPECT_FALSE(Contains(out, "Lavf")) << "ffmpeg's metadata kept";
  EXPECT_TRUE(Contains(out, cue));
  EXPECT_EQ(CheckErrors(dir / "out.flv"), std::vector<std::string>{});
}

// A download cut off anywhere in its last tag: the copy ends with the last
// whole tag and its previous-tag size, as the uncut file has them, passes
// flvmeta's check, and its new metadata describes the tags it kept.
TEST(FlvRepair, CutFileEndsAtItsLastWholeTag) {
  PinClock pin;
  ScratchDir dir;
  for (const Fixture fixture : {Fixture::H264Aac, Fixture::Flv1Mp3}) {
    const std::string whole = ReadAll(MakeFixture(dir.path(), fixture));
    const std::vector<Tag> tags = ParseTags(whole);
    ASSERT_GT(tags.size(), 8u);
    // The cuts fall in or after the last tag with some data (ffmpeg ends
    // H.264 with a 5-byte tag).
    size_t v = tags.size() - 1;
    while (v > 0 && tags[v].dataSize < 64) --v;
    const Tag& cutTag = tags[v];
    ASSERT_GT(v, 4u);
    const struct {
      const char* where;
      size_t size;
      size_t kept;  // whole tags left
    } cuts[] = {
        {"inside a tag header", cutTag.offset + 5, v},
        {"inside a tag's data", cutTag.offset + 11 + cutTag.dataSize / 2, v},
        {"one byte short of a tag's data", cutTag.end() - 1, v},
        {"inside the previous-tag size", cutTag.end() + 2, v + 1},
        {"right after a tag's data", cutTag.end(), v + 1},
        {"nowhere", whole.size(), tags.size()},
    };
    for (const auto& cut : cuts) {
      SCOPED_TRACE(std::string(NameOf(fixture)) + ", cut " + cut.where);
      WriteAll(dir / "cut.flv", whole.substr(0, cut.size));
      ASSERT_TRUE(RepairFlvFile((dir / "cut.flv").string(), (dir / "out.flv").string()));
      const std::string out = ReadAll(dir / "out.flv");
      const Tag& lastKept = tags[cut.kept - 1];
      ExpectRepairedCopy(whole.substr(0, lastKept.end() + 4), out, 8);
      EXPECT_EQ(CheckErrors(dir / "out.flv"), std::vector<std::string>{});

      uint32_t maxTs = 0;
      for (size_t i = 0; i < cut.kept; ++i) maxTs = std::max(maxTs, tags[i].timestamp);
      const RunResult dump = repair_test::Run({"flvmeta", "-D", "-j", (dir / "out.flv").string()});
      ASSERT_EQ(dump.exitCode, 0) << dump.output;
      EXPECT_DOUBLE_EQ(JsonNumber(dump.output, "duration"), maxTs / 1000.0) << dump.output;
    }
  }
}

// Tags after one of another type are copied as they always were (the
// statistics end there), and the copy still ends at the last whole tag.
TEST(FlvRepair, TagsAfterAnUnknownTypeAreKeptUpToTheCut) {
  ScratchDir dir;
  const std::string whole = SynthFlv({{9, "\x12", 10}, {7, "xx", 900}, {8, "\x2F\x01", 7000}, {8, "\x2F\x02", 7040}});
  const std::vector<Tag> tags = ParseTags(whole);
  ASSERT_EQ(tags.size(), 4u);
  WriteAll(dir / "cut.flv", whole.substr(0, tags[3].offset + 12));
  ASSERT_TRUE(RepairFlvFile((dir / "cut.flv").string(), (dir / "out.flv").string()));
  ExpectRepairedCopy(whole.substr(0, tags[2].end() + 4), ReadAll(dir / "out.flv"), 4);
}

}  // namespace
