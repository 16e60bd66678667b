// Finding FLV files for the FLV picker: the node the picker lists, and the
// FLV files of one folder (the browsers' disk caches are read in
// BrowserCaches.h). Plain file-system work with no display; any thread.
#pragma once

#include <QDateTime>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/TextFormat.h"

// One FLV file found by the picker.
struct TFileInfoNode {
  std::string FileName;     // the name without its folder, as the file system spells it
  std::int64_t Size = 0;    // bytes of the FLV body
  std::int64_t DateMs = 0;  // last change, milliseconds since the epoch
  std::string Folder;       // with a trailing "/"
  std::string Extra;        // carried along, filled by nothing
  // Where the FLV body lies in the file: all of it for a plain file; the body
  // alone inside a browser's cache entry, whose own bytes are never copied.
  std::int64_t BodyOffset = 0;
  bool WholeFile = true;
  // The name of a cache entry: the last part of its address.
  std::string ShownName;

  std::string Path() const { return Folder + FileName; }
  // The last change in local time (made on demand: the conversion costs
  // more than the scan of the file).
  QDateTime Date() const { return QDateTime::fromMSecsSinceEpoch(DateMs); }
  // The name the list shows and the copy's target is named after: the cache
  // entry's name, else the file name, as a name from outside is shown.
  std::string Title() const { return ShowableName(ShownName.empty() ? FileName : ShownName); }
};
using TFileInfoNodeArray = std::vector<TFileInfoNode>;

// The FLV files directly in `folder` (any case of ".flv"), or with `recurse`
// in its subfolders too. Only regular files with content are listed: an
// empty file, a FIFO, a device or an unreadable file is skipped and the scan
// goes on. Folder links are never followed.
TFileInfoNodeArray ScanFolderForFlv(const std::filesystem::path& folder, bool recurse);
