#include "platform/RegularFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/Fd.h"

namespace platform {

bool ReadRegularFile(const std::string& path, const std::function<void(std::size_t size)>& start,
                     const std::function<void(std::string_view piece)>& piece, Link link, std::size_t maxBytes) {
  // Without waiting for a writer should it be a FIFO.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (link == Link::Refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return false;
  auto fail = [&](int error) {
    fd.reset();
    errno = error;
    return false;
  };
  struct stat st {};
  int refused = 0;
  if (::fstat(fd.get(), &st) != 0)
    refused = errno;
  else if (!S_ISREG(st.st_mode))
    refused = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  else if (static_cast<std::uint64_t>(st.st_size) > maxBytes)
    refused = EFBIG;
  if (refused != 0) return fail(refused);
  start(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    total += static_cast<std::size_t>(n);
    if (total > maxBytes) return fail(EFBIG);
    piece(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return true;
}

bool ReadRegularFile(const std::string& path, std::string& out, Link link, std::size_t maxBytes) {
  out.clear();
  // Read into one block: growing it by steps copies a large file over and over.
  const bool read = ReadRegularFile(
      path, [&](std::size_t size) { out.reserve(size); }, [&](std::string_view piece) { out.append(piece); }, link,
      maxBytes);
  if (!read) {
    const int error = errno;
    out.clear();
    errno = error;
  }
  return read;
}

std::string ReadFailureText(int error, std::size_t maxBytes) {
  switch (error) {
    case EINVAL:
      return "not a regular file";
    case EISDIR:
      return "a folder, not a file";
    case EFBIG:
      return "larger than " + std::to_string(maxBytes) + " bytes";
    case ELOOP:
      return "a link, not the program's own file";
    default:
      return std::strerror(error);
  }
}

std::string MoveAside(const std::string& path) {
  for (int i = 1; i <= 100; ++i) {
    const std::string bad = path + ".bad" + (i == 1 ? std::string() : "." + std::to_string(i));
    // Never over another file, whatever appears between look and rename.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0) return bad;
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DeleteFileRetry(const std::string& path) {
  if (path.empty()) return false;
  if (::unlink(path.c_str()) == 0) return true;
  // Nothing there: waiting cannot help (a task whose picture was never made).
  if (errno == ENOENT) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ::unlink(path.c_str()) == 0;
}

bool MoveFileNoReplace(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link also refuses an existing target.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  if (::unlink(from.c_str()) != 0) {
    ::unlink(to.c_str());
    return false;
  }
  return true;
}

}  // namespace platform
