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

  // What an existing FLV file holds: the end of its last whole tag and the
  // highest audio or video timestamp in it.
  struct Existing {
    bool media = false;  // at least one whole audio or video tag
    std::uint64_t end = 0;
    std::uint32_t lastTimestamp = 0;
  };
  // Opens the file without changing it, so that the caller can still choose
  // to continue it (AppendFrom) or to start it over (StartOver). A file that
  // is missing or holds no FLV media is started over at once. 0, 3 or 4.
  int OpenKeeping(const std::string& path, Existing& existing);
  // Cuts the file after its last whole tag and writes from there: 0 or 5.
  int AppendFrom(const Existing& existing) { return Truncate(existing.end); }
  // Empties the file and writes the header again: 0 or 4.
  int StartOver();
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
