// The one read of the files a program loads whole at start (settings, task
// list, profiles, language files, pictures, product data): never waits on a
// FIFO or device and never takes more than a bound; and the plain file
// actions beside it (the regular-file test, a delete with one retry, a move
// that never replaces). Any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// A file the program itself writes is read with `Link::Refuse`: a link there
// is not the program's file (ELOOP). Shipped files may be links.
enum class Link { Follow, Refuse };

// Far above any real data file of the suite.
constexpr std::size_t kMaxRegularFile = 64u << 20;

// The whole of the regular file `path` of at most `maxBytes`; false with errno
// set on failure (EFBIG when too big, EINVAL when not a regular file, EISDIR
// for a folder, ELOOP for a refused link).
bool ReadRegularFile(const std::string& path, std::string& out, Link link = Link::Follow,
                     std::size_t maxBytes = kMaxRegularFile);

// The same read handed over in pieces as it goes, for a caller that turns
// the bytes into something else and need not hold them all: `start` gets
// the file's size before the first piece. Pieces already handed over stay
// with the caller on failure.
bool ReadRegularFile(const std::string& path, const std::function<void(std::size_t size)>& start,
                     const std::function<void(std::string_view piece)>& piece, Link link = Link::Follow,
                     std::size_t maxBytes = kMaxRegularFile);

// Why a read failed, for a log line: "not a regular file", "larger than N
// bytes", "a link" or the system's text.
std::string ReadFailureText(int error, std::size_t maxBytes = kMaxRegularFile);

// Renames an unusable user file to `path`.bad (or .bad.2 ...), never over
// another file, so nothing the user had is lost. The new name, or empty.
std::string MoveAside(const std::string& path);

// A regular file (links followed) is at `path`.
bool IsRegularFile(const std::string& path);

// Deletes a file; when that fails for another reason than a missing file,
// waits 10 ms and tries once more.
bool DeleteFileRetry(const std::string& path);
// rename(2) that fails with EEXIST instead of replacing the target.
bool MoveFileNoReplace(const std::string& from, const std::string& to);

}  // namespace platform
