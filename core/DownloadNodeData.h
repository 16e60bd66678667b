// One row of the download list as the download list, the conversion dialogs
// and the converter list keep it; no window is needed to use it. Plain data:
// any thread may hold a copy.
#pragma once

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
