// Byte readers and writers over files: unsigned integers of 8 to 64 bits in
// either byte order, byte blocks and texts, with 64-bit positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace repair {

class mmReader {
 public:
  virtual ~mmReader() = default;
  virtual uint64_t ReadU64LE() = 0;
  virtual uint64_t ReadU64BE() = 0;
  virtual uint32_t ReadU32LE() = 0;
  virtual uint32_t ReadU32BE() = 0;
  virtual uint32_t ReadU24LE() = 0;
  virtual uint32_t ReadU24BE() = 0;
  virtual uint16_t ReadU16LE() = 0;
  virtual uint16_t ReadU16BE() = 0;
  virtual uint8_t ReadU8() = 0;
  virtual size_t Read(void* buffer, size_t n) = 0;
  virtual int64_t Tell() = 0;
  virtual int Seek(int64_t offset) = 0;
  virtual int64_t Size() = 0;
  virtual int Skip(int64_t offset) = 0;
  virtual bool IsEof() = 0;
  // True once a read failed for another reason than the end of the file.
  virtual bool error() = 0;
};

class mmWriter {
 public:
  virtual ~mmWriter() = default;
  virtual bool Open(const char* path) = 0;
  virtual void Close() = 0;
  virtual size_t WriteU8(uint8_t value) = 0;
  virtual size_t WriteU16LE(uint16_t value) = 0;
  virtual size_t WriteU16BE(uint16_t value) = 0;
  virtual size_t WriteU24LE(uint32_t value) = 0;
  virtual size_t WriteU24BE(uint32_t value) = 0;
  virtual size_t WriteU32LE(uint32_t value) = 0;
  virtual size_t WriteU32BE(uint32_t value) = 0;
  virtual size_t WriteU64LE(uint32_t low, uint32_t high) = 0;
  virtual size_t WriteU64BE(uint32_t low, uint32_t high) = 0;
  virtual size_t Write(const void* bytes, size_t n) = 0;
  virtual size_t WriteString(const char* text) = 0;
  virtual size_t WriteWideString(std::u16string_view text) = 0;
  virtual int64_t Tell() = 0;
  virtual int Seek(int64_t offset) = 0;
  virtual int64_t Size() = 0;
  virtual int Skip(int64_t offset) = 0;
};

// Reads a stream opened by its owner for reading; closes it when destroyed.
// Small reads and seeks are served from a buffer of its own, so a walk over
// many small records costs one system call per buffer, not one per record.
class FileReader final : public mmReader {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;
  static constexpr size_t kMinFill = 4 * 1024;

  explicit FileReader(FILE* stream);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  uint64_t ReadU64LE() override;
  uint64_t ReadU64BE() override;
  uint32_t ReadU32LE() override;
  uint32_t ReadU32BE() override;
  uint32_t ReadU24LE() override;
  uint32_t ReadU24BE() override;
  uint16_t ReadU16LE() override;
  uint16_t ReadU16BE() override;
  uint8_t ReadU8() override;
  size_t Read(void* buffer, size_t n) override;
  int64_t Tell() override;
  int Seek(int64_t offset) override;
  int64_t Size() override;
  int Skip(int64_t offset) override;
  bool IsEof() override;
  bool error() override;

  // The descriptor that reads go to, for a copy done by the kernel; -1 without one.
  int Descriptor() const { return stream_ ? fileno(stream_) : -1; }

 private:
  bool Fill();
  bool ReadAt(uint8_t* to, size_t n, size_t& got);

  FILE* stream_;
  std::unique_ptr<uint8_t[]> buffer_;
  int64_t bufferStart_ = 0;     // file position of buffer_[0]
  size_t bufferLength_ = 0;     // valid bytes in buffer_
  int64_t position_ = 0;        // logical read position
  size_t fillSize_ = kMinFill;  // size of the last refill
  bool eof_ = false;
  bool error_ = false;
};

// Writes a file opened with Open (created, or emptied when it exists), or a
// stream handed over by its owner; closes it when destroyed.
class FileWriter final : public mmWriter {
 public:
  FileWriter() = default;
  explicit FileWriter(FILE* stream) : stream_(stream) {}
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  bool Open(const char* path) override;
  void Close() override;
  size_t WriteU8(uint8_t value) override;
  size_t WriteU16LE(uint16_t value) override;
  size_t WriteU16BE(uint16_t value) override;
  size_t WriteU24LE(uint32_t value) override;
  size_t WriteU24BE(uint32_t value) override;
  size_t WriteU32LE(uint32_t value) override;
  size_t WriteU32BE(uint32_t value) override;
  size_t WriteU64LE(uint32_t low, uint32_t high) override;
  size_t WriteU64BE(uint32_t low, uint32_t high) override;
  size_t Write(const void* bytes, size_t n) override;
  size_t WriteString(const char* text) override;
  size_t WriteWideString(std::u16string_view text) override;
  int64_t Tell() override;
  int Seek(int64_t offset) override;
  int64_t Size() override;
  int Skip(int64_t offset) override;

  // For a file that will be flushed to disk when complete: large writes
  // start their write-back at once, so the final flush has little left.
  void SetWriteBehind(bool on) { writeBehind_ = on; }

  // Copies `count` bytes from `fd` at `offset` to the end of this file inside
  // the kernel, with the write-behind as Write does it; gives the number
  // copied, which is short where the kernel cannot copy between the two.
  int64_t CopyFrom(int fd, int64_t offset, int64_t count);

  // Gives the stream up without closing it.
  FILE* Detach() {
    FILE* stream = stream_;
    stream_ = nullptr;
    return stream;
  }

 private:
  FILE* stream_ = nullptr;
  bool writeBehind_ = false;
};

}  // namespace repair
