// RTMP chunk stream: the reader that reassembles messages from the server's
// chunks and the writer that cuts outgoing messages into chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tidepull {

// Basic header: format (0-3), chunk stream id and its length (1-3 bytes).
// False when fewer bytes are available than the basic header needs.
bool ParseBasicHeader(const std::uint8_t* p, std::size_t n, int& fmt, std::uint32_t& csid, std::size_t& len);
// Writes a basic header (1, 2 or 3 bytes) and gives its length.
std::size_t WriteBasicHeader(std::uint8_t* p, int fmt, std::uint32_t csid);
// Message header length by format: 11, 7, 3, 0.
std::size_t MessageHeaderLength(int fmt);

struct RtmpMessage {
  std::uint32_t csid = 0;
  std::uint8_t type = 0;
  std::uint32_t timestamp = 0;  // absolute
  std::uint32_t streamId = 0;
  const std::uint8_t* body = nullptr;
  std::size_t size = 0;
};

class ChunkReader {
 public:
  enum Result { kMessage = 0, kError = 1, kNeedMore = 6 };
  // Total length of the messages being assembled at once on all chunk
  // streams together (declared lengths).
  static constexpr std::size_t kMaxAssembling = 32u << 20;
  // Chunk streams one connection may open; real servers use a handful.
  static constexpr std::size_t kMaxStreams = 64;
  // A completed message's buffer up to this size is kept for the next
  // message on its stream; a larger one is given back. With kMaxStreams
  // this caps what idle streams hold at 4 MiB.
  static constexpr std::size_t kKeptBuffer = 64u << 10;

  // Reads chunks from data[0, size). Adds the bytes it took to `consumed`.
  // kMessage: `out` holds a complete message, valid until the next call.
  // kNeedMore: everything usable was taken. kError: protocol error (see Error()).
  Result Next(const std::uint8_t* data, std::size_t size, std::size_t& consumed, RtmpMessage& out);
  // Chunk size of incoming chunks; the caller masks it and refuses 0.
  void SetChunkSize(std::uint32_t size) { chunkSize_ = size; }
  std::uint32_t ChunkSize() const { return chunkSize_; }
  void Reset();
  const std::string& Error() const { return error_; }
  std::size_t StreamCount() const { return streams_.size(); }

 private:
  struct Stream {
    std::uint32_t csid = 0;
    std::uint8_t type = 255;
    std::uint32_t length = 0;
    std::uint32_t absTs = 0;
    std::uint32_t tsField = 0;
    bool absMark = false;
    bool extended = false;  // the last header carried an extended timestamp
    std::uint32_t msid = 0;
    std::uint32_t remaining = 0;
    std::uint32_t chunkLeft = 0;
    std::vector<std::uint8_t> body;
  };
  Result Fail(const char* why);
  void Complete(Stream& s, RtmpMessage& out);

  std::unordered_map<std::uint32_t, Stream> streams_;
  Stream* partial_ = nullptr;
  Stream* completed_ = nullptr;
  std::uint32_t chunkSize_ = 128;
  std::size_t assembling_ = 0;
  std::string error_;
};

// Appends the chunks of one message: a format-0 header, then pieces of
// `chunkSize` bytes with a format-3 header before each further piece. With a
// timestamp of 0xFFFFFF or more every header carries the extended timestamp.
void WriteMessage(std::vector<std::uint8_t>& out, std::uint32_t csid, std::uint8_t type, std::uint32_t timestamp,
                  std::uint32_t streamId, const std::uint8_t* body, std::size_t size, std::size_t chunkSize = 128);

}  // namespace tidepull
