// One conversion job of Quarrow: a row of the converter list and an element
// of the array the conversion options dialog fills.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/Records.h"
#include "core/DownloadNodeData.h"

enum ConverterItemState : std::uint8_t {
  cisWaiting = 0,
  cisConverting = 1,
  cisDone = 2,
  cisPaused = 3,
  cisStopped = 4,
  cisFailed = 5,
};

struct TConverterItem {
  std::int32_t Progress = 0;  // percent done times 100
  std::uint8_t Include = 1;   // 0: dropped when the array comes back
  std::uint8_t State = cisWaiting;
  char OutputExt[11] = {};     // with its leading dot, NUL-terminated
  char ProfileName[261] = {};  // NUL-terminated
  TDownloadNodeData Download;  // its task's FileName is the source file
  TConvertElement Job = MakeZeroed<TConvertElement>();
  // The whole paths; Job's fields hold them only when they fit, so a path
  // that does not fit is refused before the job is sent instead of cut.
  std::u16string SourcePath;
  std::u16string OutputPath;
};

using TConverterArray = std::vector<TConverterItem>;

// One item per row, Include 1, State 0, the row copied whole.
TConverterArray MakeConverterArray(const std::vector<TDownloadNodeData>& rows);

// The source file of an item's download (its task's FileName).
std::u16string SourceFileOf(const TConverterItem& item);

// Sets the whole source and output paths and copies them into Job when they
// fit (at most 259 characters); a path that does not fit leaves Job's field empty.
void SetJobPaths(TConverterItem& item, std::u16string_view source, std::u16string_view output);
void SetJobOutput(TConverterItem& item, std::u16string_view output);

void SetOutputExt(TConverterItem& item, std::u16string_view ext);
void SetProfileName(TConverterItem& item, std::u16string_view name);
