/*
 * Splits RTMP messages into chunks and puts them together again. ChunkReader::Next keeps header
 * fields and a partly filled body per chunk stream, so messages on different streams may
 * interleave; partial_ marks the chunk whose payload is being read, and assembling_ limits the
 * declared size of unfinished messages across streams. Complete fixes the timestamp and lends the
 * body to the caller. WriteMessage produces the matching byte form from one whole message.
 */
#include "rtmp/Chunk.h"

#include <algorithm>

#include "rtmp/Base.h"

namespace tidepull {

bool ParseBasicHeader(const std::uint8_t* p, std::size_t n, int& fmt, std::uint32_t& csid, std::size_t& len) {
  if (n < 1) return false;
  fmt = p[0] >> 6;
  const std::uint32_t id = p[0] & 0x3F;
  if (id == 0) {
    if (n < 2) return false;
    csid = 64 + p[1];
    len = 2;
  } else if (id == 1) {
    if (n < 3) return false;
    // The low byte comes first: bytes 00 01 after the first give 64 + 0 + 256 = 320.
    csid = 64 + p[1] + 256u * p[2];
    len = 3;
  } else {
    csid = id;
    len = 1;
  }
  return true;
}

// p needs room for three bytes. Ids 0 and 1 mark the longer forms in the first byte, so csid must
// be at least 2.
std::size_t WriteBasicHeader(std::uint8_t* p, int fmt, std::uint32_t csid) {
  const auto f = static_cast<std::uint8_t>(fmt << 6);
  if (csid >= 2 && csid <= 63) {
    p[0] = static_cast<std::uint8_t>(f | csid);
    return 1;
  }
  if (csid >= 64 && csid <= 319) {
    p[0] = f;
    p[1] = static_cast<std::uint8_t>(csid - 64);
    return 2;
  }
  p[0] = static_cast<std::uint8_t>(f | 1);
  p[1] = static_cast<std::uint8_t>((csid - 64) % 256);
  p[2] = static_cast<std::uint8_t>((csid - 64) / 256);
  return 3;
}

std::size_t MessageHeaderLength(int fmt) {
  static const std::size_t kLen[4] = {11, 7, 3, 0};
  return kLen[fmt & 3];
}

ChunkReader::Result ChunkReader::Fail(const char* why) {
  error_ = why;
  return kError;
}

void ChunkReader::Reset() {
  streams_.clear();
  partial_ = completed_ = nullptr;
  chunkSize_ = 128;
  assembling_ = 0;
  error_.clear();
}

void ChunkReader::Complete(Stream& s, RtmpMessage& out) {
  if (s.absMark) {
    s.absMark = false;
  } else {
    s.absTs += s.tsField;
  }
  assembling_ -= s.length;
  out.csid = s.csid;
  out.type = s.type;
  out.timestamp = s.absTs;
  out.streamId = s.msid;
  out.body = s.body.data();
  out.size = s.body.size();
  completed_ = &s;
}

// Adds to consumed rather than setting it. Payload is taken in any amount, but a header only when
// it is complete, so the caller must present an unfinished header again from its first byte.
ChunkReader::Result ChunkReader::Next(const std::uint8_t* data, std::size_t size, std::size_t& consumed,
                                      RtmpMessage& out) {
  if (completed_) {
    // The last message was handled; keep only a small buffer for the next one.
    if (completed_->body.capacity() > kKeptBuffer) {
      std::vector<std::uint8_t>().swap(completed_->body);
    } else {
      completed_->body.clear();
    }
    completed_ = nullptr;
  }
  std::size_t pos = 0;
  for (;;) {
    if (partial_) {
      Stream& s = *partial_;
      const std::size_t take = std::min<std::size_t>(s.chunkLeft, size - pos);
      s.body.insert(s.body.end(), data + pos, data + pos + take);
      s.chunkLeft -= static_cast<std::uint32_t>(take);
      s.remaining -= static_cast<std::uint32_t>(take);
      pos += take;
      if (s.chunkLeft > 0) {
        consumed += pos;
        return kNeedMore;
      }
      partial_ = nullptr;
      if (s.remaining == 0) {
        Complete(s, out);
        consumed += pos;
        return kMessage;
      }
      continue;
    }

    const std::uint8_t* p = data + pos;
    const std::size_t avail = size - pos;
    int fmt;
    std::uint32_t csid;
    std::size_t blen;
    if (!ParseBasicHeader(p, avail, fmt, csid, blen) || avail < blen + MessageHeaderLength(fmt)) {
      consumed += pos;
      return kNeedMore;
    }
    auto it = streams_.find(csid);
    if (it == streams_.end()) {
      // Types 2 and 3 take length and message type from earlier headers, which a new stream does
      // not have.
      if (fmt >= 2) return Fail("chunk on a chunk stream never introduced");
      if (streams_.size() >= kMaxStreams) return Fail("too many chunk streams");
      it = streams_.emplace(csid, Stream{}).first;
      it->second.csid = csid;
    }
    Stream& s = it->second;
    const std::uint8_t* m = p + blen;
    bool ext;
    std::uint32_t tsField = 0;
    if (fmt < 3) {
      tsField = ReadBe24(m);
      ext = tsField == 0xFFFFFF;
    } else {
      // A type 3 header has no timestamp field, so the last header's flag tells whether four extra
      // bytes follow and must be skipped.
      ext = s.extended;
    }
    const std::size_t total = blen + MessageHeaderLength(fmt) + (ext ? 4 : 0);
    // Stream fields change only below this check, because the same header is parsed again once
    // more bytes arrive.
    if (avail < total) {
      consumed += pos;
      return kNeedMore;
    }
    if (fmt < 3) {
      if (ext) tsField = ReadBe32(m + MessageHeaderLength(fmt));
      if (fmt <= 1) {
        const std::uint32_t length = ReadBe24(m + 3);
        // The reserved body and assembling_ were both set up from the first length.
        if (s.remaining > 0 && length != s.length) return Fail("message length changed in the middle of a message");
        s.length = length;
        s.type = m[6];
      }
      if (fmt == 0) {
        s.msid = std::uint32_t{m[7]} | (std::uint32_t{m[8]} << 8) | (std::uint32_t{m[9]} << 16) |
                 (std::uint32_t{m[10]} << 24);
        s.absTs = tsField;
        s.absMark = true;
      }
      s.tsField = tsField;
      s.extended = ext;
    }
    pos += total;
    if (s.remaining == 0) {
      // Compares by subtraction so that the sum cannot overflow.
      if (s.length > kMaxAssembling - assembling_) return Fail("messages being assembled are too large");
      assembling_ += s.length;
      s.remaining = s.length;
      s.body.clear();
      // The whole message at once: growing by doubling would hold twice its
      // size for a moment, and pages not yet written cost nothing.
      s.body.reserve(s.length);
      if (s.length == 0) {
        s.chunkLeft = 0;
        Complete(s, out);
        consumed += pos;
        return kMessage;
      }
    }
    // With a chunk size of 128, a 300-byte message takes pieces of 128, 128 and 44.
    s.chunkLeft = std::min(s.remaining, chunkSize_);
    partial_ = &s;
  }
}

void WriteMessage(std::vector<std::uint8_t>& out, std::uint32_t csid, std::uint8_t type, std::uint32_t timestamp,
                  std::uint32_t streamId, const std::uint8_t* body, std::size_t size, std::size_t chunkSize) {
  // 0xFFFFFF in the three-byte field announces the extended form, so a timestamp of exactly that
  // value must use it too.
  const bool ext = timestamp >= 0xFFFFFF;
  std::uint8_t h[18];
  std::size_t n = WriteBasicHeader(h, 0, csid);
  PutBe24(h + n, ext ? 0xFFFFFF : timestamp);
  PutBe24(h + n + 3, static_cast<std::uint32_t>(size));
  h[n + 6] = type;
  h[n + 7] = static_cast<std::uint8_t>(streamId);
  h[n + 8] = static_cast<std::uint8_t>(streamId >> 8);
  h[n + 9] = static_cast<std::uint8_t>(streamId >> 16);
  h[n + 10] = static_cast<std::uint8_t>(streamId >> 24);
  n += 11;
  if (ext) {
    PutBe32(h + n, timestamp);
    n += 4;
  }
  out.insert(out.end(), h, h + n);
  std::size_t done = 0;
  // chunkSize must be above zero, or a body with bytes in it would never be finished. An empty
  // body leaves after one pass with just the header.
  for (;;) {
    const std::size_t piece = std::min(chunkSize, size - done);
    out.insert(out.end(), body + done, body + done + piece);
    done += piece;
    if (done >= size) break;
    std::size_t c = WriteBasicHeader(h, 3, csid);
    // Repeated in each continuation header, since ChunkReader expects it there when the first
    // header was extended.
    if (ext) {
      PutBe32(h + c, timestamp);
      c += 4;
    }
    out.insert(out.end(), h, h + c);
  }
}

}  // namespace tidepull
