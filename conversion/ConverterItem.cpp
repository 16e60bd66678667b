/*
 * Turns download rows into converter items and fills their paths and labels; the path setters
 * update the whole string and the job's fixed array together.
 */
#include "conversion/ConverterItem.h"

#include "common/WideFileUtils.h"

TConverterArray MakeConverterArray(const std::vector<TDownloadNodeData>& rows) {
  TConverterArray items(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    items[i].Download = rows[i];
    // Only the whole string is set here; Job.SourceFile stays zeroed until SetJobPaths runs.
    items[i].SourcePath = SourceFileOf(items[i]);
  }
  return items;
}

std::u16string SourceFileOf(const TConverterItem& item) {
  return std::u16string(FieldView(item.Download.Task.FileName));
}

namespace {
void CopyIfFits(char16_t (&dst)[kConvertPathChars], std::u16string_view path) {
  // Strictly less, so the terminating zero has room; otherwise the whole array is cleared and no
  // earlier path lingers.
  if (path.size() < kConvertPathChars)
    WideStrPCopy(dst, path);
  else
    std::fill(std::begin(dst), std::end(dst), u'\0');
}
}  // namespace

void SetJobPaths(TConverterItem& item, std::u16string_view source, std::u16string_view output) {
  item.SourcePath = source;
  CopyIfFits(item.Job.SourceFile, source);
  SetJobOutput(item, output);
}

void SetJobOutput(TConverterItem& item, std::u16string_view output) {
  item.OutputPath = output;
  CopyIfFits(item.Job.OutputFile, output);
}

// Stored as UTF-8, so the array's 11 elements count bytes, not characters.
void SetOutputExt(TConverterItem& item, std::u16string_view ext) { SetField(item.OutputExt, WideToUtf8(ext)); }

void SetProfileName(TConverterItem& item, std::u16string_view name) { SetField(item.ProfileName, WideToUtf8(name)); }
