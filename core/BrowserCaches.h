// The browsers' disk caches as the FLV picker reads them: where they lie,
// and the FLV bodies inside Firefox cache2 entries and Chromium simple-cache
// entries, listed as picker nodes. Plain file-system work with no display;
// any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/FlvScan.h"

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

// A name from a cache key as the user knows it: percent escapes that spell
// UTF-8 ("Stra%C3%9Fe" -> "Straße") are decoded; an escape that is not part
// of a valid UTF-8 character, or that would give a control or format
// character (IsControlOrFormat) or a "/", stays as it was.
std::string DecodePercentEscapes(std::string_view name);

// Reads one cache entry file; true with `node` filled when its body is an
// FLV file (starts with the FLV signature). A file whose own layout does not
// hold (no key where the entry says) is no entry.
bool ReadFirefoxCacheEntry(const std::filesystem::path& file, TFileInfoNode& node);
bool ReadChromiumCacheEntry(const std::filesystem::path& file, TFileInfoNode& node);
// A plain FLV file, whole, under its own name.
bool ReadPlainFlv(const std::filesystem::path& file, TFileInfoNode& node);

// Every FLV body in the given cache folders (each entry read by the format
// of its folder: a "cache2/entries" folder holds Firefox entries, anything
// else Chromium simple-cache entries); a file there that is no entry but an
// FLV file itself is listed whole.
TFileInfoNodeArray ScanBrowserCaches(const std::vector<std::filesystem::path>& folders);
