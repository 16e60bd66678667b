// One row of the download list as the conversion dialogs, the converter list
// and the properties dialog take it over: what the row shows and its task's
// whole record. No window is needed to use it. Plain data: any thread may
// hold a copy.
#pragma once

#include <cstdint>
#include <string>

#include "core/TaskRecord.h"

struct TDownloadNodeData {
  int State = 0;  // DownloadStatusCode
  int Percent = 0;
  int Speed = 0;            // bytes per second
  std::string DisplayName;  // UTF-8, at most 260 characters
  bool HasThumbnail = false;
  bool IsLive = false;
  TTaskRecord Task{};
};

// What a row of the download list keeps: what it shows. The rest of its task
// (the report that made it) stays with the task manager, which gives it to
// the actions that need it.
struct TDownloadRow {
  std::string Id;           // the task ID, trimmed
  std::string FileName;     // full output path, UTF-8
  std::string DisplayName;  // UTF-8, at most 260 characters
  std::int64_t TotalSize = 0;
  // Its engine knows no total (a recorded RTMP stream): TotalSize is the bytes so far.
  bool TotalUnknown = false;
  int State = 0;  // DownloadStatusCode
  int Percent = 0;
  int Speed = 0;  // bytes per second
  bool HasThumbnail = false;
  bool IsLive = false;
  std::string FailReason;  // why a failed row failed, when known
};
