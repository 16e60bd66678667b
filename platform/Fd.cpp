/*
 * Closes, flags and writes to descriptors, works out the mode for new files, and gives unnamed
 * files a name. Failures come back as false, with errno left for the caller to read where a system
 * call set it.
 */
#include "platform/Fd.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held must not close it.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

bool SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  return (flags & FD_CLOEXEC) || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool WriteWhole(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a write that makes no progress would spin forever
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteWhole(int fd, const std::string& data) { return WriteWhole(fd, data.data(), data.size()); }

mode_t NewFileMode() {
  // Worked out once, so a later umask change is not seen. A umask of 027 gives 0640; 022 is
  // assumed when the line cannot be read.
  static const mode_t mode = [] {
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        unsigned m = 0;
        if (std::sscanf(line, "Umask: %o", &m) == 1) {
          mask = m;
          break;
        }
      }
      std::fclose(f);
    }
    return mode_t(0644 & ~mask);
  }();
  return mode;
}

bool LinkUnnamedFile(int fd, const std::string& folder, const std::string& target, const char* sparePrefix) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // The /proc entry is a symbolic link, so it must be followed to reach the file itself. linkat
  // never replaces an existing name, hence the detour below on EEXIST.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != EEXIST) return false;
  const std::string base = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + sparePrefix;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = base + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (::rename(name.c_str(), target.c_str()) == 0) return true;
    // unlink may overwrite errno, and the caller needs the reason rename failed.
    const int err = errno;
    ::unlink(name.c_str());
    errno = err;
    return false;
  }
  return false;
}

}  // namespace platform
