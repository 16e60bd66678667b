#include "rtmp/Flv.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "rtmp/Base.h"

namespace tidepull {

namespace {
// Writes every byte of the pieces, repeating after partial writes. Gives the
// bytes written before a failure through `written`.
bool WriteAll(int fd, iovec* iov, int count, std::uint64_t& written) {
  while (count > 0) {
    const ssize_t n = writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    written += static_cast<std::uint64_t>(n);
    std::size_t left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}
}  // namespace

int FlvWriter::Open(const std::string& path) {
  Close();
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return 3;
  static const std::uint8_t kHeader[13] = {0x46, 0x4C, 0x56, 0x01, 0x05, 0, 0, 0, 0x09, 0, 0, 0, 0};
  iovec iov{const_cast<std::uint8_t*>(kHeader), sizeof kHeader};
  bytes_ = 0;
  if (!WriteAll(fd_, &iov, 1, bytes_)) return 4;
  return 0;
}

int FlvWriter::WriteTag(std::uint8_t type, std::uint32_t timestamp, const std::uint8_t* body, std::size_t size) {
  if (fd_ < 0) return 4;
  if (type != 8 && type != 9 && type != 18) {
    iovec iov{const_cast<std::uint8_t*>(body), size};
    return WriteAll(fd_, &iov, 1, bytes_) ? 0 : 4;
  }
  if (type == 18) timestamp = 0;
  std::uint8_t head[11];
  head[0] = type;
  PutBe24(head + 1, static_cast<std::uint32_t>(size));
  PutBe24(head + 4, timestamp & 0xFFFFFF);
  head[7] = static_cast<std::uint8_t>(timestamp >> 24);
  head[8] = head[9] = head[10] = 0;
  std::uint8_t tail[4];
  PutBe32(tail, static_cast<std::uint32_t>(size + 11));
  iovec iov[3] = {{head, sizeof head}, {const_cast<std::uint8_t*>(body), size}, {tail, sizeof tail}};
  return WriteAll(fd_, iov, 3, bytes_) ? 0 : 4;
}

int FlvWriter::Truncate(std::uint64_t offset) {
  if (fd_ < 0) return 5;
  if (ftruncate(fd_, static_cast<off_t>(offset)) != 0) return 5;
  if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return 5;
  bytes_ = offset;
  return 0;
}

void FlvWriter::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace tidepull
