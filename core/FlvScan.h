// Finding FLV files for the FLV picker: the FLV files of one folder, and the
// FLV bodies held in the browsers' disk caches (Firefox cache2 entries,
// Chromium simple-cache entries). Plain file-system work with no display;
// any thread.
#pragma once

#include <QDateTime>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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
  // The name the list shows and the copy's target is named after: the file
  // name, or for a cache entry the last part of its address.
  std::string ShownName;

  std::string Path() const { return Folder + FileName; }
  // The last change in local time (made on demand: the conversion costs
  // more than the scan of the file).
  QDateTime Date() const { return QDateTime::fromMSecsSinceEpoch(DateMs); }
  const std::string& Title() const { return ShownName.empty() ? FileName : ShownName; }
};
using TFileInfoNodeArray = std::vector<TFileInfoNode>;

// The FLV files directly in `folder` (any case of ".flv"), or with `recurse`
// in its subfolders too. Only regular files with content are listed: an
// empty file, a FIFO, a device or an unreadable file is skipped and the scan
// goes on. Folder links are never followed.
TFileInfoNodeArray ScanFolderForFlv(const std::filesystem::path& folder, bool recurse);

// The usual cache folders of the browsers below `cacheRoot` that exist: every
// Firefox profile's "cache2/entries" under "mozilla/firefox/", and
// Chromium's and Chrome's "Cache/Cache_Data" under "chromium/" and
// "google-chrome/".
std::vector<std::filesystem::path> BrowserCacheFolders(const std::filesystem::path& cacheRoot);
// The folder the browsers keep their caches under: `setting` when it is a
// whole path, else XDG_CACHE_HOME when that is one (`xdgCacheHome` may be
// null), else `home`/.cache.
std::filesystem::path BrowserCacheRoot(const std::filesystem::path& home, const char* xdgCacheHome,
                                       const std::string& setting);

// Reads one cache entry file; true with `node` filled when its body is an
// FLV file (starts with the FLV signature).
bool ReadFirefoxCacheEntry(const std::filesystem::path& file, TFileInfoNode& node);
bool ReadChromiumCacheEntry(const std::filesystem::path& file, TFileInfoNode& node);

// Every FLV body in the given cache folders (each entry read by the format
// of its folder: a "cache2/entries" folder holds Firefox entries, anything
// else Chromium simple-cache entries).
TFileInfoNodeArray ScanBrowserCaches(const std::vector<std::filesystem::path>& folders);
