#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/OwnTraffic.h"
#include "rtmp/Chunk.h"
#include "rtmp/Flv.h"
#include "rtmp/Session.h"
#include "tests/rtmp/Wire.h"
#include "tests/support/TestSupport.h"

using namespace tidepull;
using wire::Bytes;
using wire::Hex;
using wire::operator+;

namespace {

struct Msg {
  std::uint32_t csid;
  std::uint8_t type;
  std::uint32_t ts;
  std::uint32_t msid;
  Bytes body;
  bool operator==(const Msg&) const = default;
};

// Feeds `data` in pieces of the sizes `split` gives, like bytes arriving from a socket.
struct Feeder {
  ChunkReader reader;
  Bytes pending;
  std::vector<Msg> messages;
  bool error = false;

  void Push(const std::uint8_t* p, std::size_t n) {
    pending.insert(pending.end(), p, p + n);
    for (;;) {
      std::size_t consumed = 0;
      RtmpMessage m;
      const auto r = reader.Next(pending.data(), pending.size(), consumed, m);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
      if (r == ChunkReader::kNeedMore) return;
      if (r == ChunkReader::kError) {
        error = true;
        return;
      }
      messages.push_back({m.csid, m.type, m.timestamp, m.streamId, Bytes(m.body, m.body + m.size)});
      if (m.type == 1 && m.size >= 4)
        reader.SetChunkSize((std::uint32_t{m.body[0]} << 24 | m.body[1] << 16 | m.body[2] << 8 | m.body[3]) &
                            0x7FFFFFFF);
    }
  }
  template <typename Split>
  void Feed(const Bytes& data, Split split) {
    std::size_t pos = 0;
    while (pos < data.size() && !error) {
      const std::size_t n = std::min<std::size_t>(split(), data.size() - pos);
      Push(data.data() + pos, n);
      pos += n;
    }
  }
};

Bytes Body(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

TEST(ChunkHeader, BasicHeaders) {
  struct Case {
    Bytes bytes;
    int fmt;
    std::uint32_t csid;
    std::size_t len;
  };
  const Case cases[] = {{Hex("03"), 0, 3, 1}, {Hex("40 05"), 1, 69, 2}, {Hex("C1 10 01"), 3, 336, 3}};
  for (const auto& c : cases) {
    int fmt;
    std::uint32_t csid;
    std::size_t len;
    ASSERT_TRUE(ParseBasicHeader(c.bytes.data(), c.bytes.size(), fmt, csid, len));
    EXPECT_EQ(fmt, c.fmt);
    EXPECT_EQ(csid, c.csid);
    EXPECT_EQ(len, c.len);
    std::uint8_t out[3];
    EXPECT_EQ(WriteBasicHeader(out, c.fmt, c.csid), c.len);
    EXPECT_EQ(Bytes(out, out + c.len), c.bytes);
  }
}

TEST(ChunkReader, IncompleteHeaderConsumesNothing) {
  // Format 0 on csid 3 with the 0xFFFFFF timestamp field: 12 bytes are not enough.
  const Bytes h = Hex("03 FF FF FF 00 00 10 14 00 00 00 00");
  ChunkReader reader;
  std::size_t consumed = 0;
  RtmpMessage m;
  EXPECT_EQ(reader.Next(h.data(), h.size(), consumed, m), ChunkReader::kNeedMore);
  EXPECT_EQ(consumed, 0u);
}

TEST(ChunkReader, MessagesInEverySplit) {
  using wire::Be;
  const std::uint32_t ext = 0x01000000;
  const Bytes stream = wire::Chunks(3, 20, 0, 1000, Body(300)) +   // 128 + 128 + 44
                       wire::Chunks(4, 9, 1, ext, Body(700, 3)) +  // extended, repeated in format 3
                       wire::Chunks(5, 8, 1, 5, {}) +              // empty message
                       Hex("44") + Be(40, 3) + Be(100, 3) + Hex("09") + Body(100, 5) +  // format 1: a delta
                       Hex("C4") + Body(100, 6) +                                       // format 3 starts the next one
                       wire::Chunks(2, 1, 0, 0, Be(4096, 4)) +                          // Set Chunk Size 4096
                       wire::Chunks(6, 9, 1, 77, Body(5000, 9), 4096);
  const std::vector<Msg> expected = {
      {3, 20, 1000, 0, Body(300)},       {4, 9, ext, 1, Body(700, 3)},      {5, 8, 5, 1, {}},
      {4, 9, ext + 40, 1, Body(100, 5)}, {4, 9, ext + 80, 1, Body(100, 6)}, {2, 1, 0, 0, Be(4096, 4)},
      {6, 9, 77, 1, Body(5000, 9)},
  };
  {
    Feeder f;
    f.Feed(stream, [] { return std::size_t{1} << 30; });
    EXPECT_FALSE(f.error);
    EXPECT_EQ(f.messages, expected);
  }
  {
    Feeder f;
    f.Feed(stream, [] { return std::size_t{1}; });
    EXPECT_EQ(f.messages, expected);
  }
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    Feeder f;
    f.Feed(stream, [&] { return std::size_t{1} + rng() % 300; });
    EXPECT_EQ(f.messages, expected) << "seed " << seed;
  }
}

TEST(ChunkReader, ProtocolErrors) {
  Bytes mid = wire::Chunks(3, 9, 1, 0, Body(300));
  mid.resize(12 + 128);
  mid = mid + Hex("43 00 00 00 00 00 C8 09");  // format 1 with another length
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"format 3 on a new chunk stream", Hex("C7 00 01 02")},
      {"format 2 on a new chunk stream", Hex("87 00 00 01 00")},
      {"length change in the middle", mid},
  };
  for (const auto& c : cases) {
    Feeder f;
    f.Feed(c.bytes, [] { return std::size_t{1} << 30; });
    EXPECT_TRUE(f.error) << c.name;
    EXPECT_TRUE(f.messages.empty()) << c.name;
  }
}

TEST(ChunkReader, HugeDeclaredLengthsStayBounded) {
  using wire::Be;
  // Each header declares 16 MiB and sends one chunk: the third passes the cap.
  Bytes hostile;
  for (std::uint8_t csid = 3; csid < 10; ++csid)
    hostile = hostile + Bytes{csid} + Be(0, 3) + Be(0xFFFFFF, 3) + Hex("09 01 00 00 00") + Body(128);
  Feeder f;
  f.Feed(hostile, [] { return std::size_t{1} << 30; });
  EXPECT_TRUE(f.error);
  EXPECT_LE(f.reader.StreamCount(), 3u);
}

TEST(ChunkReader, ChunkStreamsPerConnectionAreBounded) {
  Bytes many;
  for (std::uint32_t csid = 64; csid < 64 + ChunkReader::kMaxStreams + 1; ++csid) {
    std::vector<std::uint8_t> one;
    WriteMessage(one, csid, 9, 0, 1, Body(10).data(), 10);
    many = many + one;
  }
  Feeder f;
  f.Feed(many, [] { return std::size_t{1} << 30; });
  EXPECT_TRUE(f.error);
  EXPECT_EQ(f.messages.size(), ChunkReader::kMaxStreams);
  EXPECT_EQ(f.reader.StreamCount(), ChunkReader::kMaxStreams);
}

TEST(ChunkWriter, Layout) {
  std::vector<std::uint8_t> out;
  const Bytes body = Body(300);
  WriteMessage(out, 3, 20, 1234, 0, body.data(), body.size());
  EXPECT_EQ(out.size(), 12u + 128 + 1 + 128 + 1 + 44);
  EXPECT_EQ(out[140], 0xC3);
  EXPECT_EQ(out[269], 0xC3);
  EXPECT_EQ(out, wire::Chunks(3, 20, 0, 1234, body));

  out.clear();
  WriteMessage(out, 3, 20, 0xFFFFFF, 1, body.data(), body.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Hex("03 FF FF FF"));
  EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 16), Hex("00 FF FF FF"));
  // Continuation chunks repeat the extended timestamp.
  EXPECT_EQ(Bytes(out.begin() + 16 + 128, out.begin() + 16 + 128 + 5), Hex("C3 00 FF FF FF"));
  EXPECT_EQ(out, wire::Chunks(3, 20, 1, 0xFFFFFF, body));
  Feeder f;
  f.Push(out.data(), out.size());
  ASSERT_EQ(f.messages.size(), 1u);
  EXPECT_EQ(f.messages[0].ts, 0xFFFFFFu);
  EXPECT_EQ(f.messages[0].body, body);

  out.clear();
  WriteMessage(out, 2, 4, 0, 0, nullptr, 0);
  EXPECT_EQ(out, Hex("02 00 00 00 00 00 00 04 00 00 00 00"));
}

// ---- Connect command

TEST(ConnectCommand, ByteExact) {
  struct Case {
    std::string app, flash, swf, tc, page;
    Bytes extra;
  };
  const Case cases[] = {
      {"vod", "LNX 10,0,32,18", "http://example.invalid/p.swf", "rtmp://127.0.0.1:1935/vod", "", {}},
      {"live/x", "WIN 9,0,45,0", "", "rtmp://h/live/x", "http://p/", wire::Str("token123") + wire::Num(7)},
      // Long texts and a full 1024 extra bytes: far beyond 2048 bytes, nothing cut.
      {"a", "f", std::string(260, 's'), "rtmp://h/" + std::string(511, 't'), std::string(260, 'p'),
       [] {
         Bytes e;
         while (e.size() < 1024) e = e + wire::Str(std::string(125, 'e'));
         return e;
       }()},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> body;
    ASSERT_TRUE(ComposeConnect(body, c.app, c.flash, c.swf, c.tc, c.page, c.extra));
    const Bytes expected = wire::Connect(c.app, c.flash, c.swf, c.tc, c.page, c.extra, OwnConnectMarker);
    EXPECT_EQ(body, expected);
    std::vector<std::uint8_t> chunks;
    WriteMessage(chunks, 3, 20, 17, 0, body.data(), body.size());
    EXPECT_EQ(chunks, wire::Chunks(3, 20, 0, 17, expected));
  }
  std::vector<std::uint8_t> body;
  EXPECT_FALSE(ComposeConnect(body, std::string(70000, 'a'), "", "", "", "", {}));
}

TEST(ConnectCommand, HostAndPortFromTcUrl) {
  struct Case {
    const char* tc;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"rtmp://example.com/vod", "example.com", 1935},
      {"rtmp://example.com:1936/vod", "example.com", 1936},
      {"rtmp://127.0.0.1:19350", "127.0.0.1", 19350},
      {"rtmp://h:99999/app", "h", 1935},
      {"rtmp://h:/app", "h", 1935},
      {"noscheme", "", 1935},
      {"rtmp:///app", "", 1935},
  };
  for (const auto& c : cases) {
    const HostPort hp = ParseHost(c.tc);
    EXPECT_EQ(hp.host, c.host) << c.tc;
    EXPECT_EQ(hp.port, c.port) << c.tc;
  }
  EXPECT_EQ(ParseHost("rtmp://" + std::string(512, 'h') + "/a").host, "");
  EXPECT_EQ(ParseHost("rtmp://" + std::string(511, 'h') + "/a").host.size(), 511u);
}

// ---- FLV writer

class FlvWriterTest : public ::testing::Test {
 protected:
  Bytes Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  testsupport::ScratchDir scratch_{"tp-flv"};
  std::string dir_ = scratch_.path().string();
};

TEST_F(FlvWriterTest, Tags) {
  const std::string path = dir_ + "/a.flv";
  {
    FlvWriter w;
    ASSERT_EQ(w.Open(path), 0);
    EXPECT_EQ(w.Bytes(), 13u);
  }
  EXPECT_EQ(Read(path), Hex("46 4C 56 01 05 00 00 00 09 00 00 00 00"));

  FlvWriter w;
  ASSERT_EQ(w.Open(path), 0);  // replaces the file
  const Bytes audio = Body(100);
  ASSERT_EQ(w.WriteTag(8, 0x01020304, audio.data(), audio.size()), 0);
  const Bytes video = Body(5);
  ASSERT_EQ(w.WriteTag(9, 0x00FFFFFF, video.data(), video.size()), 0);
  const Bytes script = Body(3);
  ASSERT_EQ(w.WriteTag(18, 999, script.data(), script.size()), 0);
  const Bytes aggregate = Body(40);
  ASSERT_EQ(w.WriteTag(22, 5, aggregate.data(), aggregate.size()), 0);
  const Bytes expected = Hex("46 4C 56 01 05 00 00 00 09 00 00 00 00") + Hex("08 00 00 64 02 03 04 01 00 00 00") +
                         audio + Hex("00 00 00 6F") + Hex("09 00 00 05 FF FF FF 00 00 00 00") + video +
                         Hex("00 00 00 10") + Hex("12 00 00 03 00 00 00 00 00 00 00") + script + Hex("00 00 00 0E") +
                         aggregate;
  EXPECT_EQ(w.Bytes(), expected.size());
  EXPECT_EQ(Read(path), expected);

  ASSERT_EQ(w.Truncate(13), 0);
  EXPECT_EQ(w.Bytes(), 13u);
  ASSERT_EQ(w.WriteTag(8, 1, audio.data(), audio.size()), 0);
  EXPECT_EQ(Read(path).size(), 13u + 11 + 100 + 4);
}

TEST_F(FlvWriterTest, Failures) {
  FlvWriter w;
  EXPECT_EQ(w.Open(dir_ + "/missing/a.flv"), 3);
  if (access("/dev/full", W_OK) == 0) {
    FlvWriter full;
    const int r = full.Open("/dev/full");
    EXPECT_EQ(r, 4);
  }
  FlvWriter closed;
  EXPECT_EQ(closed.Truncate(13), 5);
  const Bytes b = Body(4);
  EXPECT_EQ(closed.WriteTag(8, 0, b.data(), b.size()), 4);
}

}  // namespace

namespace {

// 48 KiB of what nginx sent for a clip whose timestamps pass 0xFFFFFF: its
// continuation chunks repeat the extended timestamp.
TEST(ChunkReader, NginxCaptureInEverySplit) {
  std::ifstream in(std::string(QW_SOURCE_DIR) + "/tests/rtmp/data/nginx-late-vod.bin", std::ios::binary);
  const Bytes capture((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(capture.size(), 49152u);
  Feeder whole;
  whole.Feed(capture, [] { return std::size_t{1} << 30; });
  ASSERT_FALSE(whole.error);
  ASSERT_EQ(whole.messages.size(), 40u);
  const Msg& first = whole.messages[12];
  EXPECT_EQ(first.csid, 7u);
  EXPECT_EQ(first.type, 9);
  EXPECT_EQ(first.ts, 16777943u);
  EXPECT_EQ(first.body.size(), 8718u);  // three chunks of 4096
  for (std::size_t i = 12; i < whole.messages.size(); ++i) {
    EXPECT_GE(whole.messages[i].ts, 0xFFFFFFu);
    EXPECT_TRUE(whole.messages[i].type == 8 || whole.messages[i].type == 9);
  }
  Feeder bytes;
  bytes.Feed(capture, [] { return std::size_t{1}; });
  EXPECT_EQ(bytes.messages, whole.messages);
  for (unsigned seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    Feeder f;
    f.Feed(capture, [&] { return std::size_t{1} + rng() % 5000; });
    EXPECT_EQ(f.messages, whole.messages) << "seed " << seed;
  }
}

}  // namespace
