// Descriptor helpers: every descriptor the suite opens is close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>

namespace platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool SetCloseOnExec(int fd);

// Writes all of `data`, again after a signal; false on an error.
bool WriteWhole(int fd, const char* data, std::size_t size);
bool WriteWhole(int fd, const std::string& data);

// The mode a new file gets: 0644 less the process's umask, read without
// changing it (so other threads never see a cleared umask).
mode_t NewFileMode();

// Gives an unnamed file (opened with O_TMPFILE in `folder`) the name
// `target` in that folder. A new name is linked directly; an existing file is
// replaced in one rename from a spare name (`sparePrefix`, the process id and
// a count) that lives only for that instant. False with errno set.
bool LinkUnnamedFile(int fd, const std::string& folder, const std::string& target, const char* sparePrefix);

}  // namespace platform
