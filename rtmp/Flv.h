// FLV output file of one download: the header, then one tag per message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tidepull {

class FlvWriter {
 public:
  FlvWriter() = default;
  ~FlvWriter() { Close(); }
  FlvWriter(const FlvWriter&) = delete;
  FlvWriter& operator=(const FlvWriter&) = delete;

  // Creates the file anew and writes the 13 header bytes: 0, 3 (cannot
  // create) or 4 (header not written).
  int Open(const std::string& path);
  // Types 8, 9 and 18 as a tag (18 always at timestamp 0); anything else is
  // written unchanged. 0, or 4 on the first failing write.
  int WriteTag(std::uint8_t type, std::uint32_t timestamp, const std::uint8_t* body, std::size_t size);
  // Cuts the file at `offset`: 0, or 5.
  int Truncate(std::uint64_t offset);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  std::uint64_t Bytes() const { return bytes_; }

 private:
  int fd_ = -1;
  std::uint64_t bytes_ = 0;
};

}  // namespace tidepull
