/*
 * Writes a download's messages to disk as FLV tags and can pick up a file left by an earlier run.
 * Opening either starts a fresh file or walks the existing tags to find where the intact part
 * ends; the caller then cuts the file there or starts it over before writing tags. All writes go
 * through one helper that finishes partial writes and keeps the byte count current. The results 3,
 * 4 and 5 tell apart a failed open, write and cut.
 */
#include "rtmp/Flv.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    // Skips the pieces written in full, then moves into the one cut short. With pieces of 11, 100
    // and 4 bytes and 50 written, the second resumes at byte 39 with 61 left.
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

int FlvWriter::OpenKeeping(const std::string& path, Existing& existing) {
  Close();
  existing = Existing{};
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return 3;
  struct stat st {};
  std::uint8_t head[13];
  const bool flv = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 13 &&
                   pread(fd_, head, sizeof head, 0) == 13 && head[0] == 'F' && head[1] == 'L' && head[2] == 'V';
  if (flv) {
    // Walk the tags; the first one that is cut short or inconsistent ends the file.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The header states its own length at byte 5; the 4 bytes added are the size field before the
    // first tag, so a length of 9 gives 13.
    std::uint64_t pos = ReadBe32(head + 5) + 4u;
    existing.end = pos;
    std::uint8_t tag[11];
    while (pos + 15 <= size && pread(fd_, tag, sizeof tag, static_cast<off_t>(pos)) == 11) {
      // A tag is 11 header bytes, the body and a 4-byte trailer. A body of 100 ends 115 bytes on,
      // and its trailer must read 111.
      const std::uint64_t next = pos + 11 + ReadBe24(tag + 1) + 4;
      std::uint8_t prev[4];
      if (next > size || pread(fd_, prev, 4, static_cast<off_t>(next - 4)) != 4 || ReadBe32(prev) != next - 4 - pos)
        break;
      if (tag[0] == 8 || tag[0] == 9) {
        const std::uint32_t ts = ReadBe24(tag + 4) | (std::uint32_t{tag[7]} << 24);
        // Keeps the highest timestamp rather than the last, as audio and video tags need not be in
        // strict time order.
        if (!existing.media || ts > existing.lastTimestamp) existing.lastTimestamp = ts;
        existing.media = true;
      }
      pos = next;
      existing.end = pos;
    }
  }
  // The file offset is still 0 here, because the walk used pread; AppendFrom or StartOver must set
  // it before a tag is written.
  if (existing.media) {
    bytes_ = existing.end;
    return 0;
  }
  existing = Existing{};
  return StartOver();
}

int FlvWriter::StartOver() {
  // Truncating does not move the file offset, so without the seek the header would land after a
  // gap of zeros.
  if (fd_ < 0 || ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) return 4;
  static const std::uint8_t kHeader[13] = {0x46, 0x4C, 0x56, 0x01, 0x05, 0, 0, 0, 0x09, 0, 0, 0, 0};
  iovec iov{const_cast<std::uint8_t*>(kHeader), sizeof kHeader};
  bytes_ = 0;
  return WriteAll(fd_, &iov, 1, bytes_) ? 0 : 4;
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
  // The low 24 bits go first and the top 8 after them: 0x01020304 is stored as 02 03 04 01.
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
