// Mendwell: rewrites an FLV file with a freshly built onMetaData tag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "repair/ByteIO.h"

namespace repair {

inline constexpr const char* kProductName = "Mendwell";
inline constexpr const char* kProductVersion = "1.0.0.1";
inline constexpr size_t kCopyBufferSize = 2 * 1024 * 1024;

struct FlvTagStatistics {
  uint32_t maxTimestamp = 0;  // milliseconds, over every tag
  int32_t videoCodecId = -1;  // from the first video tag
  int32_t audioCodecId = -1;  // sound format of the first audio tag
};

// What the input's first onMetaData tag said about the picture and the
// codecs; the new tag keeps each value it has none of its own for.
struct FlvOldMetaData {
  bool seen = false;
  std::optional<double> width, height, framerate, videoCodecId, audioCodecId;
};

struct FlvScanResult {
  uint32_t headerSize = 0;
  uint64_t firstAvPosition = 0;  // 0 while no audio or video tag is seen
  int64_t fileSize = 0;
  // The copy ends with the last whole tag (header and data inside the file):
  // the end of its data and its length, written as the previous-tag size.
  uint64_t keptEnd = 0;
  uint32_t lastTagSize = 0;
  bool unknownTypeSeen = false;  // the statistics end at a tag of another type
  FlvTagStatistics statistics;
  FlvOldMetaData oldMetaData;
};

// The wall clock as the metadata date needs it: seconds since 1970 (UTC)
// and the local time-zone bias in minutes (local time = UTC - bias).
struct ClockReading {
  int64_t seconds = 0;
  int32_t biasMinutes = 0;
};
using ClockSource = ClockReading (*)();
ClockReading SystemClock();
// Replaces the clock (tests pin the date this way); returns the previous one.
ClockSource SetClockSource(ClockSource source);

// Entry of the console program; argv as the process got it.
int RepairToolMain(int argc, char** argv);

bool RepairFlvFile(const std::string& input, const std::string& output);
bool ScanFlvTags(mmReader& reader, FlvScanResult& scan);
bool ReadFlvTag(FlvScanResult& scan, mmReader& reader);
void CountTagStatistics(uint32_t dataSize, uint32_t timestamp, FlvScanResult& scan, uint8_t tagType,
                        uint64_t tagPosition);
// Writes the metadata tag at the writer's position; returns its whole length
// (11 + data size), or 0 when a write failed.
size_t RebuildMetaData(mmWriter& writer, const FlvTagStatistics& statistics, const FlvOldMetaData& old = {});
// Reads an onMetaData script tag's data; false when it is not one. Values
// before a damaged part are kept.
bool ReadOldMetaData(const uint8_t* data, size_t size, FlvOldMetaData& meta);
bool CopyWithNewMetaData(mmWriter& writer, mmReader& reader, const FlvScanResult& scan);
uint64_t DoubleToBits(double number);
std::string FormatMessageText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The input with "_repaired.flv" in place of the file name's extension.
std::string DefaultOutputPath(std::string_view input);
// True when both paths name one existing file (links and relative forms too).
bool IsSameFile(const std::string& a, const std::string& b);

}  // namespace repair
