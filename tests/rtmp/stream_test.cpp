/*
 * Drives NetStream with hand-made RTMP messages and checks its state, the FLV file it writes and
 * the commands it sends. FakeHost stands in for the connection: it records the sent commands,
 * names the output file and says whether there was a reconnection, which a test can switch in the
 * middle of a stream. Deliver wraps a body in a message, with Status and Data on top of it for
 * status codes. A test of the file starts with NetStream.Play.Start, which opens it, then delivers
 * media and compares the bytes on disk with the sizes or tags it expects.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "rtmp/Stream.h"
#include "tests/rtmp/Wire.h"
#include "tests/support/TestSupport.h"

using namespace tidepull;
using wire::Bytes;
using wire::Hex;
using wire::operator+;

namespace {

class FakeHost : public StreamHost {
 public:
  int SendStreamCommand(std::uint32_t streamId, const std::vector<std::uint8_t>& body) override {
    sent.push_back({streamId, body});
    return 0;
  }
  bool Reconnected() const override { return reconnected; }
  const std::string& OutputPath() const override { return path; }
  std::vector<std::pair<std::uint32_t, Bytes>> sent;
  bool reconnected = false;
  std::string path;
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.path = dir_ + "/out.flv"; }

  // m.body only points into body, so the message is good for this one call. The types used are
  // RTMP's: 8 audio, 9 video, 18 data, 20 command, 22 aggregate.
  int Deliver(NetStream& s, std::uint8_t type, const Bytes& body, std::uint32_t ts = 0) {
    RtmpMessage m;
    m.type = type;
    m.timestamp = ts;
    m.streamId = 1;
    m.body = body.data();
    m.size = body.size();
    return s.OnStreamMessage(m);
  }
  int Status(NetStream& s, const char* code) { return Deliver(s, 20, wire::Status("onStatus", code)); }
  int Data(NetStream& s, const char* name, const char* code) {
    return Deliver(s, 18, wire::Str(name) + wire::Obj({{"code", wire::Str(code)}}));
  }
  // Read while the stream may still hold the file open, so the checks need each tag to have
  // reached the file by the time its message returns.
  Bytes File() {
    std::ifstream in(host_.path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  testsupport::ScratchDir scratch_{"tp-stream"};
  std::string dir_ = scratch_.path().string();
  FakeHost host_;
};

// As the table shows, state 4 is reached by an unpause or by enough media, 7 outlasts a Stop that
// follows it, and a code the stream does not know leaves 0.
TEST_F(StreamTest, StateTable) {
  struct Step {
    char kind;
    const char* code;
  };  // 'c' command status, 'd' data status, 'm' media, 'u' live end
  struct Case {
    std::vector<Step> steps;
    int state;
  };
  const Case cases[] = {
      {{{'c', "NetStream.Play.Reset"}}, 1},
      {{{'c', "NetStream.Play.Start"}}, 2},
      {{{'c', "NetStream.Play.Start"}, {'d', "NetStream.Data.Start"}}, 3},
      {{{'c', "NetStream.Play.Start"}, {'c', "NetStream.Pause.Notify"}}, 5},
      {{{'c', "NetStream.Pause.Notify"}, {'c', "NetStream.Unpause.Notify"}}, 4},
      {{{'c', "NetStream.Play.Stop"}}, 6},
      {{{'d', "NetStream.Play.Complete"}, {'c', "NetStream.Play.Stop"}}, 7},
      {{{'c', "NetStream.Play.StreamNotFound"}}, 8},
      {{{'c', "NetStream.Failed"}}, 8},
      {{{'c', "NetStream.Play.Something"}}, 0},
      // Media in flight after a pause, a stop or the end never takes the state back.
      {{{'c', "NetStream.Play.Start"}, {'m', ""}, {'m', ""}, {'m', ""}, {'c', "NetStream.Pause.Notify"}, {'m', ""}}, 5},
      {{{'c', "NetStream.Play.Start"}, {'m', ""}, {'m', ""}, {'m', ""}, {'d', "NetStream.Play.Complete"}, {'m', ""}},
       7},
      {{{'c', "NetStream.Play.Start"}, {'m', ""}, {'m', ""}, {'m', ""}, {'m', ""}}, 4},
      // The end of a stream that is not recorded.
      {{{'c', "NetStream.Play.Start"}, {'c', "NetStream.Play.UnpublishNotify"}}, 6},
      {{{'c', "NetStream.Play.Start"}, {'u', ""}}, 6},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    NetStream s(host_, 0);
    std::uint32_t ts = 0;
    for (const Step& st : cases[i].steps) {
      if (st.kind == 'c') Status(s, st.code);
      if (st.kind == 'd') Data(s, "onPlayStatus", st.code);
      if (st.kind == 'm') Deliver(s, 9, Bytes(1000, 0x17), ts += 40);
      if (st.kind == 'u') s.OnLiveEnd();
    }
    EXPECT_EQ(s.State(), cases[i].state) << "case " << i;
  }
  // A recorded stream waits for its Complete or Stop instead.
  NetStream rec(host_, 0);
  rec.MarkRecorded();
  Status(rec, "NetStream.Play.Start");
  Status(rec, "NetStream.Play.UnpublishNotify");
  // The same two codes take a live stream to state 6 in the table above.
  EXPECT_EQ(rec.State(), 2);
}

TEST_F(StreamTest, DurationAndPercent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct D {
    double seconds;
    std::int32_t ms;
  };
  // A duration without one whole millisecond gives -1, meaning unknown: 0.0004 s is 0.4 ms. 1e300
  // is finite and is held at INT32_MAX, while infinity gives -1.
  for (const D& d : {D{12.5, 12500}, D{0, -1}, D{-5, -1}, D{nan, -1}, D{1e300, INT32_MAX}, D{0.0004, -1},
                     D{std::numeric_limits<double>::infinity(), -1}}) {
    EXPECT_EQ(DurationFromSeconds(d.seconds), d.ms) << d.seconds;
  }
  struct P {
    int state;
    std::uint32_t pos;
    std::int32_t dur;
    std::uint16_t pct;
  };
  // 59500 of 60000 and 0 of 500 are both 500 ms short of the end and count as 100. State 7 is 100
  // even with no known duration, while in state 4 an unknown duration gives 0. The positions above
  // INT32_MAX must not turn negative or wrap when multiplied.
  for (const P& p :
       {P{4, 59500, 60000, 100}, P{4, 30000, 60000, 50}, P{4, 61000, 60000, 100}, P{4, 5000, -1, 0}, P{7, 0, -1, 100},
        P{4, 0xFFFFFFFF, 60000, 100}, P{4, 0, 500, 100}, P{4, 4000000000u, INT32_MAX, 100}, P{4, 1, INT32_MAX, 0}}) {
    EXPECT_EQ(StatusPercent(p.state, p.pos, p.dur), p.pct) << p.pos << "/" << p.dur;
  }
  NetStream s(host_, 0);
  Deliver(s, 18, wire::Str("onMetaData") + wire::Ecma({{"duration", wire::Num(12.5)}}));
  EXPECT_EQ(s.Duration(), 12500);
  RtmpDownloadStatus st{};
  s.FillStatus(st, 1000);
  EXPECT_EQ(st.code, dscWaiting);
  EXPECT_EQ(st.duration, 12500);
  EXPECT_EQ(st.percent, 0);
}

TEST_F(StreamTest, MetadataIsWrittenOnceAndOnlyIntoAnOpenFile) {
  const Bytes meta = wire::Str("onMetaData") + wire::Ecma({{"duration", wire::Num(10)}});
  {
    NetStream s(host_, 0);
    Deliver(s, 18, meta);  // before Play.Start: never written
    Status(s, "NetStream.Play.Start");
    // This one is not written either: the metadata that came before the file was open has used up
    // the single turn, so just the 9 header bytes and the first 4-byte back-pointer are there.
    Deliver(s, 18, meta);
    EXPECT_EQ(File().size(), 13u);
  }
  NetStream s(host_, 0);
  Status(s, "NetStream.Play.Start");
  Deliver(s, 18, meta);
  Deliver(s, 18, meta);
  // After the 13 bytes of file header come tag type 0x12, the three-byte body size, seven zero
  // bytes for timestamp and stream id, the body, and a back-pointer that counts the 11 bytes of
  // tag header too.
  EXPECT_EQ(File(), Hex("46 4C 56 01 05 00 00 00 09 00 00 00 00 12") + wire::Be(meta.size(), 3) +
                        Hex("00 00 00 00 00 00 00") + meta + wire::Be(meta.size() + 11, 4));
  EXPECT_EQ(s.BytesWritten(), 13u + 11 + meta.size() + 4);
  Status(s, "NetStream.Play.Start");  // after a reconnection: the same file stays open
  EXPECT_EQ(File().size(), s.BytesWritten());
}

// Each body of 1000 bytes makes a tag of 1015. The size is looked at before the message's own tag
// is added, so the third message leaves state 3 in place although it takes the file past 2048
// bytes.
TEST_F(StreamTest, PromotionNeeds2048Bytes) {
  NetStream s(host_, 0);
  Status(s, "NetStream.Play.Start");
  Data(s, "onPlayStatus", "NetStream.Data.Start");
  std::vector<int> states;
  for (int i = 0; i < 4; ++i) {
    Deliver(s, 8, Bytes(1000, 0xAF), static_cast<std::uint32_t>(i * 20));
    states.push_back(s.State());
  }
  // 13 -> 1028 -> 2043 -> 3058: the fourth message sees more than 2048 bytes.
  EXPECT_EQ(states, (std::vector<int>{3, 3, 3, 4}));
}

TEST_F(StreamTest, ResumeAfterReconnection) {
  NetStream s(host_, 0);
  Status(s, "NetStream.Play.Start");
  Deliver(s, 8, Bytes(50, 1), 4000);
  Deliver(s, 9, Bytes(50, 2), 4000);  // same timestamps: resume point before this tag
  const std::uint64_t resumePos = s.ResumePosition();
  Deliver(s, 8, Bytes(50, 3), 5000);
  Deliver(s, 9, Bytes(50, 4), 5000);
  EXPECT_EQ(s.ResumeTimestamp(), 5000u);
  const std::uint64_t pos5000 = s.ResumePosition();
  EXPECT_GT(pos5000, resumePos);
  Deliver(s, 8, Bytes(50, 5), 5040);
  ASSERT_EQ(s.TruncateForResume(), 0);
  EXPECT_EQ(File().size(), pos5000);
  EXPECT_EQ(s.BytesWritten(), pos5000);
  host_.reconnected = true;
  const std::uint64_t before = s.BytesWritten();
  Deliver(s, 8, Bytes(50, 6), 4980);  // below the resume point: dropped
  EXPECT_EQ(s.BytesWritten(), before);
  // A timestamp equal to the resume point is late enough; only earlier ones are dropped, since the
  // file was cut back to that point.
  Deliver(s, 8, Bytes(50, 7), 5000);  // written
  EXPECT_EQ(s.BytesWritten(), before + 11 + 50 + 4);
}

// A stream played again into the file of an earlier run: a live one goes on
// after the last whole tag with later timestamps (whatever duration its
// publisher announces), a recorded one starts the file over.
TEST_F(StreamTest, ALiveStreamContinuesTheFileOfAnEarlierRun) {
  Bytes earlier;
  {
    NetStream s(host_, 0);
    Status(s, "NetStream.Play.Start");
    Deliver(s, 18, wire::Str("onMetaData") + wire::Ecma({{"duration", wire::Num(0)}}));
    // Eleven rounds, with audio at ts and video 5 ms later: the last tag of the earlier run is
    // video at 1405.
    for (std::uint32_t ts = 1000; ts <= 1400; ts += 40) {
      Deliver(s, 8, Bytes(60, 1), ts);
      Deliver(s, 9, Bytes(90, 2), ts + 5);
    }
    earlier = File();
  }
  const Bytes cutTag = Hex("09 00 01 00 00 00 00 00 00 00 00 AA");  // a tag cut short by a kill
  struct Case {
    const char* name;
    bool recorded;
    double duration;
    bool continues;
  };
  const Case cases[] = {
      {"live", false, 0, true},
      {"recorded", true, 0, false},
      {"live with a duration", false, 30, true},
  };
  for (const Case& c : cases) {
    {
      // Each case starts from the same bytes, and the inner scope closes the file before the
      // stream opens it.
      std::ofstream out(host_.path, std::ios::binary | std::ios::trunc);
      const Bytes withCut = earlier + cutTag;
      out.write(reinterpret_cast<const char*>(withCut.data()), static_cast<std::streamsize>(withCut.size()));
    }
    NetStream s(host_, 0);
    if (c.recorded) s.MarkRecorded();
    Status(s, "NetStream.Play.Start");
    EXPECT_EQ(File().size(), earlier.size() + cutTag.size()) << c.name << ": untouched until the stream shows itself";
    const Bytes meta = wire::Str("onMetaData") + wire::Ecma({{"duration", wire::Num(c.duration)}});
    Deliver(s, 18, meta);
    Deliver(s, 9, Bytes(90, 3), 200);
    Deliver(s, 8, Bytes(60, 4), 190);
    Deliver(s, 9, Bytes(90, 5), 240);
    const Bytes now = File();
    ASSERT_EQ(s.BytesWritten(), now.size()) << c.name;
    if (!c.continues) {
      EXPECT_EQ(now.size(), 13 + (11 + meta.size() + 4) + 3 * 15 + 240u) << c.name;
      continue;
    }
    ASSERT_GT(now.size(), earlier.size()) << c.name;
    EXPECT_TRUE(std::equal(earlier.begin(), earlier.end(), now.begin())) << c.name;
    // The new tags: video 200 -> 1406, audio 190 stays at 1405 (never before the last), video 240 -> 1446.
    std::vector<std::uint32_t> stamps;
    // Walks the tags behind the earlier ones. Three stamps and no fourth mean that the metadata
    // was not written a second time. The first new tag lands one past the old end, 1405 + 1, which
    // sets the shift: 200 + 1206 = 1406 and 240 + 1206 = 1446, while 190 + 1206 = 1396 is raised
    // to 1405.
    for (std::size_t pos = earlier.size(); pos + 15 <= now.size();) {
      const std::size_t size = (std::size_t{now[pos + 1]} << 16) | (now[pos + 2] << 8) | now[pos + 3];
      stamps.push_back((std::uint32_t{now[pos + 4]} << 16) | (now[pos + 5] << 8) | now[pos + 6] |
                       (std::uint32_t{now[pos + 7]} << 24));
      pos += 11 + size + 4;
    }
    EXPECT_EQ(stamps, (std::vector<std::uint32_t>{1406, 1405, 1446})) << c.name;
  }
}

TEST_F(StreamTest, AudioOnlyRestartsAfterTheHeader) {
  NetStream s(host_, 0);
  Status(s, "NetStream.Play.Start");
  const Bytes meta = wire::Str("onMetaData") + wire::Ecma({{"duration", wire::Num(10)}});
  Deliver(s, 18, meta);
  for (std::uint32_t ts = 0; ts < 1000; ts += 100) Deliver(s, 8, Bytes(100, 1), ts);
  // Without video the resume timestamp stays 0 and the cut goes back to the file header, taking
  // the metadata along.
  EXPECT_EQ(s.ResumeTimestamp(), 0u);
  ASSERT_EQ(s.TruncateForResume(), 0);
  EXPECT_EQ(File().size(), 13u);
  Deliver(s, 18, meta);  // written again after the cut
  EXPECT_EQ(File().size(), 13u + 11 + meta.size() + 4);
}

Bytes Tag(std::uint8_t type, std::uint32_t ts, const Bytes& body) {
  return Bytes{type} + wire::Be(body.size(), 3) + wire::Be(ts & 0xFFFFFF, 3) +
         Bytes{static_cast<std::uint8_t>(ts >> 24)} + Hex("00 00 00") + body + wire::Be(body.size() + 11, 4);
}

TEST_F(StreamTest, AggregatesAreSplitRebasedAndChecked) {
  NetStream s(host_, 0);
  Status(s, "NetStream.Play.Start");
  const Bytes a = Bytes(30, 0xAF), v = Bytes(20, 0x17);
  const Bytes agg = Tag(8, 100, a) + Tag(9, 140, v);
  // The shift is the message's timestamp less that of the first sub-tag, 1100 - 100, and applies
  // to the second too: 140 becomes 1140.
  Deliver(s, 22, agg, 1100);  // sub-tags move by 1000
  EXPECT_EQ(File(), Hex("46 4C 56 01 05 00 00 00 09 00 00 00 00") + Tag(8, 1100, a) + Tag(9, 1140, v));
  EXPECT_EQ(s.LastAudio(), 1100u);
  EXPECT_EQ(s.LastVideo(), 1140u);

  const std::size_t size = File().size();
  Bytes badBack = agg;
  // Offset 44 is the last byte of the first back-pointer, which turns from 41 into 40.
  badBack[11 + 30 + 3] ^= 1;  // a wrong back-pointer
  Bytes badSize = agg;
  badSize[3] = 0xFF;  // a size past the end
  Bytes cut(agg.begin(), agg.end() - 2);
  // In the cut aggregate the first sub-tag is whole and is still not written: the entire aggregate
  // is checked before any of it goes into the file. The message itself gives 0, so the stream goes
  // on.
  for (const Bytes& bad : {badBack, badSize, cut}) {
    EXPECT_EQ(Deliver(s, 22, bad, 2000), 0);
    EXPECT_EQ(File().size(), size);
  }
  // After a reconnection aggregates still count, filtered like single messages.
  host_.reconnected = true;
  Deliver(s, 22, Tag(8, 0, a), 3000);
  EXPECT_EQ(File().size(), size + 11 + 30 + 4);
}

TEST_F(StreamTest, CommandsOnTheWire) {
  NetStream s(host_, 0);
  s.SetStreamId(7);
  s.SetPlayPath("clip");
  Status(s, "NetStream.Play.Start");
  Deliver(s, 8, Bytes(10, 1), 3000);
  Deliver(s, 9, Bytes(10, 1), 2500);
  s.Play();
  s.Pause(true);
  s.Seek(1234);
  ASSERT_EQ(host_.sent.size(), 3u);
  for (const auto& m : host_.sent) EXPECT_EQ(m.first, 7u);
  EXPECT_EQ(host_.sent[0].second, wire::Str("play") + wire::Num(0) + wire::Null() + wire::Str("clip"));
  // Pause carries 2500, the timestamp of the last video, although audio had got to 3000.
  EXPECT_EQ(host_.sent[1].second,
            wire::Str("pause") + wire::Num(0) + wire::Null() + wire::Bool(true) + wire::Num(2500));
  EXPECT_EQ(host_.sent[2].second, wire::Str("seek") + wire::Num(0) + wire::Null() + wire::Num(1234));
}

TEST_F(StreamTest, SpeedIsPerStream) {
  // A copy of host_, so the path has to change or both streams would write to one file.
  FakeHost other = host_;
  other.path = dir_ + "/b.flv";
  NetStream a(host_, 1000), b(other, 1000);
  Status(a, "NetStream.Play.Start");
  Status(b, "NetStream.Play.Start");
  for (int i = 0; i < 10; ++i) Deliver(a, 8, Bytes(985, 1), static_cast<std::uint32_t>(i));  // 10000 bytes
  Deliver(b, 8, Bytes(985, 1), 0);                                                           // 1000 bytes
  RtmpDownloadStatus sa{}, sb{};
  a.FillStatus(sa, 3000);
  b.FillStatus(sb, 2000);
  // Ten tags of 985 + 15 bytes and the 13 of the header, over the 2000 ms since the stream was
  // made at 1000, give 5006 per second, rounded down.
  EXPECT_EQ(sa.speed, (13u + 10000) * 1000 / 2000);
  EXPECT_EQ(sb.speed, (13u + 1000) * 1000 / 1000);
  // Kept for the next four fills, then measured again.
  for (int i = 0; i < 4; ++i) a.FillStatus(sa, 4000 + static_cast<std::uint64_t>(i));
  EXPECT_EQ(sa.speed, (13u + 10000) * 1000 / 2000);
  // The fifth fill measures again; no bytes came since the fill at 3000, so the speed is 0.
  a.FillStatus(sa, 5000);
  EXPECT_EQ(sa.speed, 0u);
}

TEST_F(StreamTest, FailureClosesTheFile) {
  NetStream s(host_, 0);
  Status(s, "NetStream.Play.Start");
  Status(s, "NetStream.Play.StreamNotFound");
  EXPECT_EQ(s.State(), 8);
  EXPECT_EQ(Deliver(s, 8, Bytes(10, 1), 1), 4);
  RtmpDownloadStatus st{};
  s.FillStatus(st, 1);
  EXPECT_EQ(st.code, dscFailed);
}

}  // namespace
