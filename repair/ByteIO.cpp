/*
 * Buffered reading and writing of binary files, with integers in either byte order. The reader
 * keeps its own position_ and one buffered block, and each fetch goes through ReadAt with pread,
 * so seeking costs nothing until the next read. The writer leans on the stdio buffer and flushes
 * it wherever it works on the descriptor directly. With writeBehind_ set, large writes are pushed
 * towards the disk as they happen, so dirty pages do not pile up.
 */
#include "repair/ByteIO.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace repair {

namespace {
constexpr size_t kWriteBehindMin = 256 * 1024;
// A kernel copy's step, which is also the write-behind's.
constexpr int64_t kCopyChunk = 2 * 1024 * 1024;
}  // namespace

// ---------------------------------------------------------------- reader

FileReader::FileReader(FILE* stream) : stream_(stream) {
  if (!stream_) return;
  // Reads go to the descriptor at explicit positions; the stream's own
  // buffer and position are never used.
  setvbuf(stream_, nullptr, _IONBF, 0);
  buffer_ = std::make_unique<uint8_t[]>(kBufferSize);
  const off_t start = ftello(stream_);
  position_ = start > 0 ? start : 0;
}

FileReader::~FileReader() {
  if (stream_) fclose(stream_);
}

// Loops because pread may return less than asked. True when at least one byte came, even if the
// end or an error cut the rest; got tells how much.
bool FileReader::ReadAt(uint8_t* to, size_t n, size_t& got) {
  got = 0;
  const int fd = fileno(stream_);
  while (got < n) {
    const ssize_t r = pread(fd, to + got, n - got, static_cast<off_t>(position_) + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      error_ = true;
      break;
    }
    if (r == 0) {
      eof_ = true;
      break;
    }
    got += static_cast<size_t>(r);
  }
  return got > 0;
}

bool FileReader::Fill() {
  // Reading on at or shortly after the end of the buffer is a walk over
  // small records: the block doubles. After a long jump (a skipped tag
  // body) a small block holds the next header, so skipped data is mostly
  // never read.
  const int64_t bufferEnd = bufferStart_ + static_cast<int64_t>(bufferLength_);
  // With a buffer ending at 4096 and fillSize_ 4096, a read at 5000 is walking and doubles the
  // block; one at 9000 is a jump and goes back to kMinFill. A position before the buffer's end, as
  // after seeking back, also starts small.
  const bool walking =
      bufferLength_ > 0 && position_ >= bufferEnd && position_ - bufferEnd < static_cast<int64_t>(fillSize_);
  fillSize_ = walking ? std::min(fillSize_ * 2, kBufferSize) : kMinFill;
  size_t got = 0;
  // Emptied before the read, so a failed fill leaves no old bytes to be taken for the new
  // position.
  bufferLength_ = 0;
  bufferStart_ = position_;
  if (!ReadAt(buffer_.get(), fillSize_, got)) return false;
  bufferLength_ = got;
  return true;
}

// Gives 0 at the end of the file or on an error, just like a real zero byte; position_ moves only
// when a byte was delivered.
uint8_t FileReader::ReadU8() {
  if (!stream_) return 0;
  if (position_ < bufferStart_ || position_ >= bufferStart_ + static_cast<int64_t>(bufferLength_)) {
    if (!Fill()) return 0;
  }
  const uint8_t value = buffer_[static_cast<size_t>(position_ - bufferStart_)];
  ++position_;
  return value;
}

uint16_t FileReader::ReadU16LE() {
  // The first byte is read in a statement of its own: inside one expression the two calls could
  // run in either order. The wider little-endian readers do the same.
  const uint16_t low = ReadU8();
  return static_cast<uint16_t>(low | (ReadU8() << 8));
}

uint16_t FileReader::ReadU16BE() {
  const uint16_t high = ReadU8();
  return static_cast<uint16_t>((high << 8) | ReadU8());
}

uint32_t FileReader::ReadU24LE() {
  // Bytes 01 02 03 give 0x030201 here and 0x010203 in ReadU24BE.
  const uint32_t low = ReadU8();
  return low | (static_cast<uint32_t>(ReadU16LE()) << 8);
}

uint32_t FileReader::ReadU24BE() {
  const uint32_t high = ReadU8();
  return (high << 16) | ReadU16BE();
}

uint32_t FileReader::ReadU32LE() {
  const uint32_t low = ReadU16LE();
  return low | (static_cast<uint32_t>(ReadU16LE()) << 16);
}

uint32_t FileReader::ReadU32BE() {
  const uint32_t high = ReadU16BE();
  return (high << 16) | ReadU16BE();
}

uint64_t FileReader::ReadU64LE() {
  const uint64_t low = ReadU32LE();
  return low | (static_cast<uint64_t>(ReadU32LE()) << 32);
}

uint64_t FileReader::ReadU64BE() {
  const uint64_t high = ReadU32BE();
  return (high << 32) | ReadU32BE();
}

size_t FileReader::Read(void* buffer, size_t n) {
  if (!stream_ || !buffer) return 0;
  auto* to = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < n) {
    const int64_t bufferEnd = bufferStart_ + static_cast<int64_t>(bufferLength_);
    // The buffer is used up before anything is fetched, so a request may be served part from it
    // and part from the file.
    if (position_ >= bufferStart_ && position_ < bufferEnd) {
      const size_t take = std::min(n - done, static_cast<size_t>(bufferEnd - position_));
      std::memcpy(to + done, buffer_.get() + (position_ - bufferStart_), take);
      done += take;
      position_ += static_cast<int64_t>(take);
      continue;
    }
    // Here position_ lies outside the buffer, so a direct read cannot miss buffered bytes. The
    // buffer keeps its old block, which stays valid for its own range.
    if (n - done >= kBufferSize) {
      // Large blocks go straight to the caller's memory; a short
      // read means the end or an error.
      const size_t want = n - done;
      size_t got = 0;
      ReadAt(to + done, want, got);
      done += got;
      position_ += static_cast<int64_t>(got);
      if (got < want) break;
      continue;
    }
    if (!Fill()) break;
  }
  return done;
}

int64_t FileReader::Tell() { return stream_ ? position_ : 0; }

int FileReader::Seek(int64_t offset) {
  if (!stream_) return 0;
  if (offset < 0) return -1;
  // Only the number changes: the buffer is kept and serves the next read if the new position falls
  // inside it. A position past the end is accepted here. error_ is not cleared, unlike eof_.
  position_ = offset;
  eof_ = false;
  return 0;
}

int64_t FileReader::Size() {
  if (!stream_) return 0;
  // Moves the stream's own position, which reads do not depend on, as pread takes explicit
  // offsets.
  if (fseeko(stream_, 0, SEEK_END) != 0) return 0;
  const off_t size = ftello(stream_);
  fseeko(stream_, static_cast<off_t>(position_), SEEK_SET);
  return size > 0 ? size : 0;
}

int FileReader::Skip(int64_t offset) {
  if (!stream_ || offset == 0) return 0;
  // A negative offset goes back; one that would pass the start gives -1 and leaves the position
  // alone.
  return Seek(position_ + offset);
}

bool FileReader::IsEof() { return eof_; }

bool FileReader::error() { return error_; }

// ---------------------------------------------------------------- writer

FileWriter::~FileWriter() { Close(); }

bool FileWriter::Open(const char* path) {
  if (!path) return false;
  // A writer can be reused: the previous file is closed first, even if the new one then fails to
  // open.
  Close();
  stream_ = fopen(path, "wb");
  return stream_ != nullptr;
}

void FileWriter::Close() {
  if (stream_) {
    fclose(stream_);
    stream_ = nullptr;
  }
}

size_t FileWriter::WriteU8(uint8_t value) { return stream_ ? fwrite(&value, 1, 1, stream_) : 0; }

size_t FileWriter::WriteU16LE(uint16_t value) {
  return WriteU8(static_cast<uint8_t>(value)) + WriteU8(static_cast<uint8_t>(value >> 8));
}

size_t FileWriter::WriteU16BE(uint16_t value) {
  return WriteU8(static_cast<uint8_t>(value >> 8)) + WriteU8(static_cast<uint8_t>(value));
}

size_t FileWriter::WriteU24LE(uint32_t value) {
  return WriteU8(static_cast<uint8_t>(value)) + WriteU16LE(static_cast<uint16_t>(value >> 8));
}

size_t FileWriter::WriteU24BE(uint32_t value) {
  return WriteU8(static_cast<uint8_t>(value >> 16)) + WriteU16BE(static_cast<uint16_t>(value));
}

size_t FileWriter::WriteU32LE(uint32_t value) {
  return WriteU16LE(static_cast<uint16_t>(value)) + WriteU16LE(static_cast<uint16_t>(value >> 16));
}

size_t FileWriter::WriteU32BE(uint32_t value) {
  return WriteU16BE(static_cast<uint16_t>(value >> 16)) + WriteU16BE(static_cast<uint16_t>(value));
}

size_t FileWriter::WriteU64LE(uint32_t low, uint32_t high) { return WriteU32LE(low) + WriteU32LE(high); }

size_t FileWriter::WriteU64BE(uint32_t low, uint32_t high) { return WriteU32BE(high) + WriteU32BE(low); }

size_t FileWriter::Write(const void* bytes, size_t n) {
  if (!stream_ || !bytes) return 0;
  const size_t written = fwrite(bytes, 1, n, stream_);
  // The flush has to come first, because sync_file_range only sees what has reached the kernel. A
  // 1 MiB write ending at 5 MiB asks for the range from 4 MiB, 1 MiB long; the call starts the
  // write-out without waiting for it to finish.
  if (writeBehind_ && written >= kWriteBehindMin && fflush(stream_) == 0) {
    const off_t end = ftello(stream_);
    if (end > 0)
      sync_file_range(fileno(stream_), end - static_cast<off_t>(written), static_cast<off_t>(written),
                      SYNC_FILE_RANGE_WRITE);
  }
  return written;
}

int64_t FileWriter::CopyFrom(int fd, int64_t offset, int64_t count) {
  // Bytes still in the stdio buffer belong before the copied ones, so they must reach the file
  // first.
  if (!stream_ || fd < 0 || count <= 0 || fflush(stream_) != 0) return 0;
  const int out = fileno(stream_);
  const off_t start = lseek(out, 0, SEEK_CUR);
  if (start < 0) return 0;
  auto in = static_cast<off_t>(offset);
  int64_t copied = 0;
  while (copied < count) {
    const auto want = static_cast<size_t>(std::min<int64_t>(count - copied, kCopyChunk));
    // The kernel advances `in` and leaves fd's own offset alone; with a null output offset it
    // writes at the position of `out` and moves that. It may copy less than asked, hence the loop:
    // 5 MiB takes at least three steps of 2, 2 and 1 MiB.
    const ssize_t n = copy_file_range(fd, &in, out, nullptr, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or no copy between these two: the caller goes on
    copied += n;
    if (writeBehind_)
      sync_file_range(out, start + static_cast<off_t>(copied - n), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
  }
  // May be less than count, even 0; the caller has to write the remainder from offset + copied.
  return copied;
}

size_t FileWriter::WriteString(const char* text) { return text ? Write(text, std::strlen(text)) : 0; }

size_t FileWriter::WriteWideString(std::u16string_view text) {
  size_t written = 0;
  for (char16_t unit : text) written += WriteU16LE(static_cast<uint16_t>(unit));
  // The closing zero unit is written and counted too: "ab" makes 6 bytes, an empty text 2.
  return written + WriteU16LE(0);
}

int64_t FileWriter::Tell() {
  if (!stream_) return 0;
  const off_t at = ftello(stream_);
  return at > 0 ? at : 0;
}

int FileWriter::Seek(int64_t offset) {
  if (!stream_) return 0;
  return fseeko(stream_, static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : -1;
}

int64_t FileWriter::Size() {
  if (!stream_) return 0;
  const off_t at = ftello(stream_);
  if (at < 0 || fseeko(stream_, 0, SEEK_END) != 0) return 0;
  // Seeking to the end also writes out the stdio buffer, so bytes not yet flushed are part of the
  // size. The old position is put back afterwards.
  const off_t size = ftello(stream_);
  fseeko(stream_, at, SEEK_SET);
  return size > 0 ? size : 0;
}

int FileWriter::Skip(int64_t offset) {
  if (!stream_ || offset == 0) return 0;
  return fseeko(stream_, static_cast<off_t>(offset), SEEK_CUR) == 0 ? 0 : -1;
}

}  // namespace repair
