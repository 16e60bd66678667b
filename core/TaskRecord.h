// The in-memory records of the download core: one task as the task list
// keeps it, and one status as the engines report it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/Records.h"

// One download task. Sizes are 64-bit in memory: a download may exceed 4 GB.
struct TTaskRecord {
  char ID[132];            // "{GUID}", readers take at most 129 characters
  std::int64_t TotalSize;  // set from status 102
  std::int32_t bFinished;  // 1 once finished
  char16_t FileName[522];  // full output path, UTF-16, at most 521 units
  TSnifferReport report;   // the report that made the task
};
static_assert(std::is_trivially_copyable_v<TTaskRecord>);

// One status from an engine or from Tidepull. Always zero-filled first.
struct TDownloadStatus {
  char id[129];
  std::int32_t code;  // DownloadStatusCode
  std::int32_t percent;
  std::int32_t speed;  // bytes per second
  std::int64_t total;  // bytes; set with 102
  std::uint8_t live;   // 1 for a live RTMP stream
};
static_assert(std::is_trivially_copyable_v<TDownloadStatus>);

namespace taskrec {

// The record's output path as UTF-8, and the setter that cuts it to the field.
std::string FileNameOf(const TTaskRecord& r);
void SetFileName(TTaskRecord& r, std::string_view utf8Path);

// The ID as readers take it: at most 129 characters, trimmed of blanks and controls.
std::string TrimmedId(const char* id, std::size_t width);
inline std::string TrimmedId(const TTaskRecord& r) { return TrimmedId(r.ID, 129); }

// Trims bytes <= 0x20 at both ends.
std::string_view Trim(std::string_view s);
// Equal but for the case of ASCII letters (header names, protocols, units).
bool EqualNoCase(std::string_view a, std::string_view b);

// The media address a report names: scheme, host and path, each trimmed.
// An RTMP report carries the connect address and the stream name, which
// meet without a slash; one is put between them when neither side has one.
std::string ReportAddress(const TSnifferReport& report);

// A zero-filled status with the ID (at most 128 characters) and the code.
TDownloadStatus MakeStatus(std::string_view id, std::int32_t code);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with hex digits in either case.
bool IsBraceGuid(std::string_view id);

}  // namespace taskrec
