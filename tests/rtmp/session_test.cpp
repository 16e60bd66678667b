/*
 * Drives the download session, the downloader, the TCP transport, the buffer and the worker thread
 * from outside, mostly over loopback sockets with a scripted server at the other end. A script is
 * a lambda that gets one connection, reads the client's messages and sends hand-built RTMP bytes;
 * when it returns, the connection ends. Meanwhile the test thread starts a session, polls its
 * state with WaitFor, stops it and compares the file and the recorded messages with expected
 * bytes. Time limits are process-wide, so a test that changes them must put them back. One test
 * runs this binary again as a child, which a static initializer catches before main.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/OwnTraffic.h"
#include "rtmp/Downloader.h"
#include "rtmp/Session.h"
#include "rtmp/Tidepull.h"
#include "tests/rtmp/FakeServer.h"
#include "tests/rtmp/PlayParams.h"
#include "tests/rtmp/Wire.h"
#include "tests/support/TestSupport.h"

using namespace tidepull;
using fake::Conn;
using fake::Message;
using fake::Server;
using wire::Bytes;
using wire::Hex;
using wire::operator+;

namespace {

using Clock = std::chrono::steady_clock;

using testsupport::WaitFor;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Reads the AMF0 number whose type byte is at `pos`: the next eight bytes are a big-endian double,
// gathered most significant first and then copied bit for bit. The string "createstream" takes 15
// bytes (type, two of length, twelve letters), so a number after it has its type at 15 and its
// value at 16 to 23. The body must hold at least pos + 9 bytes; there is no check here.
double NumberAt(const Bytes& body, std::size_t pos) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | body[pos + 1 + static_cast<std::size_t>(i)];
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// Builds the bytes one FLV tag should occupy in the output file. The timestamp is split: its low
// 24 bits come first and its top 8 bits follow in a byte of their own. The trailing size counts
// the 11 header bytes but not itself, so a 100-byte body gives a trailer of 111 and 115 bytes in
// the file.
Bytes Tag(std::uint8_t type, std::uint32_t ts, const Bytes& body) {
  return Bytes{type} + wire::Be(body.size(), 3) + wire::Be(ts & 0xFFFFFF, 3) +
         Bytes{static_cast<std::uint8_t>(ts >> 24)} + Hex("00 00 00") + body + wire::Be(body.size() + 11, 4);
}

// The session tests run with short time limits.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The limits are shared by the whole process, so the old values are kept and TearDown puts
    // them back; otherwise the short ones would leak into the tests that run next. A test may
    // change them further, since the restore covers the whole struct.
    saved_ = GetTimings();
    GetTimings().statusPeriodMs = 50;
    GetTimings().receiveTimeoutMs = 3000;
    path_ = dir_ + "/out.flv";
  }
  void TearDown() override { GetTimings() = saved_; }
  // Starts a session that writes to path_, so a test that wants another file must change path_
  // before the call. A failed start is recorded as a test failure but does not end the test: the
  // session is returned either way.
  std::shared_ptr<Session> StartSession(const std::string& tcUrl, const char* play = "clip", int retries = 1,
                                        std::uint16_t port = 0) {
    RtmpStreamParams p = rtmptest::PlayParams("vod", tcUrl, play);
    p.nDstPort = port;
    auto s = std::make_shared<Session>();
    const std::uint8_t guid[16] = {1};
    EXPECT_EQ(s->Start(guid, p, retries, path_.c_str()), 0);
    return s;
  }
  // The server's side of a recorded stream: play starts, then ten audio and
  // video pairs 40 ms apart. False when the client strays.
  static bool PlayTenPairs(Conn& c);
  Timings saved_;
  // Members are initialized in the order they are declared, and dir_ is read from scratch_, so
  // scratch_ has to stay above it.
  testsupport::ScratchDir scratch_{"tp-session"};
  std::string dir_ = scratch_.path().string(), path_;
};

// The usual start of a session seen from the server: answers connect and
// createstream and reads the play. Gives false when the client strays.
bool ServeToPlay(Conn& c, Message& play, std::uint32_t chunkSize = 128) {
  Message m;
  if (!c.Handshake() || !c.ReadUntil(m, 20, wire::Str("connect"))) return false;
  Bytes out = fake::ConnectResult("NetConnection.Connect.Success");
  // The new chunk size has to go out ahead of the messages cut by it, because the client splits
  // the byte stream by the size last announced. With 128, the protocol's default, nothing needs
  // announcing.
  if (chunkSize != 128) out = fake::ControlMsg(1, wire::Be(chunkSize, 4)) + out;
  c.Send(out);
  if (!c.ReadUntil(m, 20, wire::Str("createstream"))) return false;
  // The answer repeats the transaction number found in the client's own request, at offset 15
  // behind the command name, so that the client can match the two. The last number is the id of
  // the new stream, which is why the scripts send their media on message stream 1.
  c.Send(wire::Chunks(3, 20, 0, 0, wire::Str("_result") + wire::Num(NumberAt(m.body, 15)) + wire::Null() + wire::Num(1),
                      chunkSize));
  return c.ReadUntil(play, 20, wire::Str("play"));
}

bool SessionTest::PlayTenPairs(Conn& c) {
  Message play;
  if (!ServeToPlay(c, play)) return false;
  c.Send(fake::UserControl(4, 1) + fake::OnStatus(1, "NetStream.Play.Start"));
  // Timestamps run from 0 to 360, and each body is 100 bytes of one value: 1 for audio, 2 for
  // video. The function returns right after the last pair, so the caller decides whether the
  // connection breaks there or goes on.
  for (std::uint32_t ts = 0; ts < 400; ts += 40)
    c.Send(wire::Chunks(6, 8, 1, ts, Bytes(100, 1)) + wire::Chunks(7, 9, 1, ts, Bytes(100, 2)));
  return true;
}

TEST_F(SessionTest, ConversationWithTheServer) {
  struct Seen {
    std::uint8_t c0 = 0;
    Bytes c1Head;
    bool c2 = false;
    Bytes connect, createStream, windowAck, play, bufferLength, pong;
    std::uint32_t playCsid = 0, playMsid = 0, controlCsid = 0;
  } seen;
  const Bytes meta = wire::Str("onMetaData") + wire::Ecma({{"duration", wire::Num(0.2)}});
  // The expected file opens with the 9-byte FLV header and a zero previous-tag size, 13 bytes
  // together. The metadata tag follows with the same body the server sends, so any rewriting of it
  // on the way to disk would show up in the final comparison.
  Bytes expectedFile = Hex("46 4C 56 01 05 00 00 00 09 00 00 00 00") + Tag(18, 0, meta);
  std::vector<Bytes> media;
  // Six pairs from 0 to 200 ms. The filler is the timestamp for audio and one more for video (0,
  // 1, 40, 41 up to 200, 201), so a lost, swapped or repeated tag changes the bytes. A video body
  // of 5000 needs two chunks of 4096, which makes the client join chunks.
  for (std::uint32_t ts = 0; ts <= 200; ts += 40) {
    media.push_back(wire::Chunks(6, 8, 1, ts, Bytes(300, static_cast<std::uint8_t>(ts)), 4096));
    media.push_back(wire::Chunks(7, 9, 1, ts, Bytes(5000, static_cast<std::uint8_t>(ts + 1)), 4096));
    expectedFile = expectedFile + Tag(8, ts, Bytes(300, static_cast<std::uint8_t>(ts))) +
                   Tag(9, ts, Bytes(5000, static_cast<std::uint8_t>(ts + 1)));
  }
  Server server([&](Conn& c, int) {
    Message m;
    if (!c.Handshake()) return;
    seen.c0 = c.c0;
    seen.c1Head.assign(c.c1.begin(), c.c1.begin() + 8);
    seen.c2 = c.c2Matches;
    if (!c.ReadUntil(m, 20, wire::Str("connect"))) return;
    seen.connect = m.body;
    // Sent before connect is answered: the script then waits for the client's window message and
    // withholds the connect result until it arrives. A client that put this reply off until it was
    // connected would get no further.
    c.Send(fake::ControlMsg(6, wire::Be(2500000, 4) + Bytes{2}));
    if (!c.ReadUntil(m, 5)) return;
    seen.windowAck = m.body;
    seen.controlCsid = m.csid;
    c.Send(fake::ControlMsg(1, wire::Be(4096, 4)) +
           wire::Chunks(3, 20, 0, 0,
                        wire::Str("_result") + wire::Num(1) + wire::Null() +
                            wire::Obj({{"code", wire::Str("NetConnection.Connect.Success")}}),
                        4096));
    if (!c.ReadUntil(m, 20, wire::Str("createstream"))) return;
    seen.createStream = m.body;
    c.Send(wire::Chunks(3, 20, 0, 0, wire::Str("_result") + wire::Num(2) + wire::Null() + wire::Num(1), 4096));
    if (!c.ReadUntil(m, 20, wire::Str("play"))) return;
    seen.play = m.body;
    seen.playCsid = m.csid;
    seen.playMsid = m.msid;
    if (!c.ReadUntil(m, 4)) return;
    seen.bufferLength = m.body;
    // Sends a ping with a recognizable value. The client has to return the same four bytes under
    // event 7, which the check on `pong` compares after the download.
    c.Send(fake::UserControl(6, 0x00010203));
    if (!c.ReadUntil(m, 4)) return;
    seen.pong = m.body;
    // All writes to `seen` happen before this send. The test thread reads it after the download
    // has finished, which needs the media sent from here on, so the struct gets by without a lock.
    c.Send(fake::UserControl(0, 1) + fake::UserControl(4, 1) +
           wire::Chunks(5, 20, 1, 0, wire::Status("onStatus", "NetStream.Play.Start"), 4096) +
           wire::Chunks(5, 18, 1, 0, meta, 4096));
    for (const Bytes& b : media) c.Send(b);
    c.Send(wire::Chunks(5, 18, 1, 0,
                        wire::Str("onPlayStatus") + wire::Obj({{"code", wire::Str("NetStream.Play.Complete")}}), 4096));
    // The connection is held open after the completion message, so the session has to finish
    // because of that message and not because the peer went away.
    c.WaitClosed(5000);
  });
  std::vector<RtmpDownloadStatus> statuses;
  auto session = StartSession(server.TcUrl("vod"));
  ASSERT_TRUE(WaitFor([&] {
    RtmpDownloadStatus st{};
    session->FillStatus(st, 0);
    return st.code == dscFinished;
  }));
  RtmpDownloadStatus st{};
  session->FillStatus(st, 0);
  EXPECT_EQ(st.percent, 100);
  // The metadata gives 0.2 seconds and the status reports milliseconds, hence 200. The position is
  // the timestamp of the last pair, also 200.
  EXPECT_EQ(st.duration, 200);
  EXPECT_EQ(st.position, 200u);
  session->Stop();

  EXPECT_EQ(seen.c0, 0x03);
  EXPECT_EQ(seen.c1Head, Bytes(8, 0));
  EXPECT_TRUE(seen.c2);
  EXPECT_EQ(seen.connect, wire::Connect("vod", "LNX 10,0,32,18", "", server.TcUrl("vod"), "", {}, OwnConnectMarker));
  EXPECT_EQ(seen.windowAck, wire::Be(2500000, 4));
  EXPECT_EQ(seen.controlCsid, 2u);
  EXPECT_EQ(seen.createStream, wire::Str("createstream") + wire::Num(2) + wire::Null());
  EXPECT_EQ(seen.play, wire::Str("play") + wire::Num(0) + wire::Null() + wire::Str("clip"));
  EXPECT_EQ(seen.playCsid, 8u);
  EXPECT_EQ(seen.playMsid, 1u);
  // Event 3, stream 1, then the buffer length in milliseconds: 0x00FFFFFF, about 4.7 hours.
  EXPECT_EQ(seen.bufferLength, Hex("00 03 00 00 00 01 00 FF FF FF"));
  EXPECT_EQ(seen.pong, Hex("00 07 00 01 02 03"));
  EXPECT_EQ(ReadFile(path_), expectedFile);
}

TEST_F(SessionTest, RejectedConnectFailsWithoutCreateStream) {
  std::mutex mu;
  std::vector<Bytes> after;
  bool readAll = false;  // the script saw the client go away
  Server server([&](Conn& c, int) {
    Message m;
    if (!c.Handshake() || !c.ReadUntil(m, 20, wire::Str("connect"))) return;
    c.Send(fake::ConnectResult("NetConnection.Connect.Rejected", false));
    // Gathers whatever the client still sends after the rejection, until it closes or stays quiet
    // for 3 seconds. The flag set afterwards tells the test thread that `after` is complete;
    // checking sooner could miss a late createstream.
    while (c.Read(m, 3000)) {
      std::lock_guard<std::mutex> lock(mu);
      after.push_back(m.body);
    }
    std::lock_guard<std::mutex> lock(mu);
    readAll = true;
  });
  auto session = StartSession(server.TcUrl("vod"));
  ASSERT_TRUE(WaitFor([&] { return session->State() == kSessionFailed; }));
  RtmpDownloadStatus st{};
  session->FillStatus(st, 0);
  EXPECT_EQ(st.code, dscFailed);
  session->Stop();
  // The failed session closed its connection: everything it sent has been read.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mu);
    return readAll;
  }));
  std::lock_guard<std::mutex> lock(mu);
  // A command name of 12 letters encodes to 15 bytes, so that prefix is compared. The minimum
  // keeps a shorter message from being read past its end.
  for (const Bytes& b : after)
    EXPECT_NE(Bytes(b.begin(), b.begin() + std::min<std::size_t>(b.size(), 15)), wire::Str("createstream"));
}

TEST_F(SessionTest, AcknowledgementAfterHalfTheWindow) {
  // Atomic because the server's thread writes them while the test thread polls. Zero stands for
  // "no acknowledgement yet", for the send loop as well as for the wait below.
  std::atomic<std::uint32_t> firstAck{0};
  std::atomic<std::size_t> sentBeforeAck{0};
  Server server([&](Conn& c, int) {
    Message play;
    if (!ServeToPlay(c, play)) return;
    c.Send(fake::OnStatus(1, "NetStream.Play.Start"));
    Message m;
    // 100-byte audio messages until the client acknowledges.
    for (int i = 0; i < 2000 && firstAck == 0; ++i) {
      c.Send(wire::Chunks(6, 8, 1, static_cast<std::uint32_t>(i), Bytes(100, 1)));
      // Looking for an answer after every message would make the loop slow, so it pauses and reads
      // once per 50 messages. The bound of 2000 messages carries 200000 bytes of audio, well past
      // the 62500 at which an acknowledgement is due, so a correct client answers before the loop
      // runs out.
      if (i % 50 == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        while (c.Read(m, 1)) {
          if (m.type == 3) {
            firstAck = (std::uint32_t{m.body[0]} << 24) | (m.body[1] << 16) | (m.body[2] << 8) | m.body[3];
            sentBeforeAck = c.sent;
            break;
          }
        }
      }
    }
    c.WaitClosed(3000);
  });
  auto session = StartSession(server.TcUrl("vod"));
  ASSERT_TRUE(WaitFor([&] { return firstAck != 0; }));
  session->Stop();
  // Counted from 3073 for the handshake; more than half of 125000.
  EXPECT_GT(firstAck, 62500u);
  // The client cannot acknowledge more than it was sent. The 3073 bytes are the server's part of
  // the handshake: one version byte and two blocks of 1536.
  EXPECT_LE(firstAck, 3073 + sentBeforeAck);
}

TEST_F(SessionTest, BadChunkSizeIsAProtocolError) {
  // One value on each side of the legal range. A size of 0 would make no progress through a
  // message, and 0x80000000 sets the top bit, which the protocol requires to be zero. The 300-byte
  // audio message that follows gives the client something to cut with the bad size.
  for (std::uint32_t size : {0u, 0x80000000u}) {
    Server server([&](Conn& c, int) {
      Message play;
      if (!ServeToPlay(c, play)) return;
      c.Send(fake::OnStatus(1, "NetStream.Play.Start") + fake::ControlMsg(1, wire::Be(size, 4)) +
             wire::Chunks(6, 8, 1, 0, Bytes(300, 1)));
      c.WaitClosed(3000);
    });
    auto session = StartSession(server.TcUrl("vod"));
    EXPECT_TRUE(WaitFor([&] { return session->State() == kSessionFailed; })) << size;
    session->Stop();
  }
}

// Every connection of a recorded stream breaks after some media.
TEST_F(SessionTest, SixthReceiveErrorFailsARecordedStream) {
  std::mutex mu;  // each connection has a thread of its own
  std::vector<Bytes> c1Heads;
  std::vector<double> seeks;
  Server server([&](Conn& c, int index) {
    Message play;
    if (!ServeToPlay(c, play)) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      c1Heads.emplace_back(c.c1.begin(), c.c1.begin() + 8);
    }
    c.Send(fake::UserControl(4, 1) + fake::OnStatus(1, "NetStream.Play.Start"));
    for (std::uint32_t ts = 0; ts < 400; ts += 40) {
      // Each connection goes on where the one before it stopped: the first sends 0 to 360, the
      // second 400 to 760. The resumed streams therefore bring later media instead of repeating
      // the first tags.
      const std::uint32_t t = static_cast<std::uint32_t>(index) * 400 + ts;
      c.Send(wire::Chunks(6, 8, 1, t, Bytes(100, 1)) + wire::Chunks(7, 9, 1, t, Bytes(100, 2)));
    }
    Message m;
    // Reads until the client has been quiet for 100 ms, then returns, and that breaks the
    // connection. A seek is recognized by its size and first letters: 7 bytes of name, 9 of
    // number, 1 of null and 9 of position make 26, with the position starting at 17.
    while (c.Read(m, 100)) {
      if (m.type == 20 && m.body.size() == 26 && m.body[2] == 4 && m.body[3] == 's' && m.body[4] == 'e') {
        std::lock_guard<std::mutex> lock(mu);
        seeks.push_back(NumberAt(m.body, 17));  // "seek", 0, null, the position
      }
    }
  });
  auto session = StartSession(server.TcUrl("vod"));
  ASSERT_TRUE(WaitFor([&] { return session->State() == kSessionFailed; }, 10000));
  session->Stop();
  // StartSession passes a retry count of 1, yet six connections are expected, so that count does
  // not limit how often a broken recorded stream is resumed. Five breaks are counted and survived;
  // the sixth ends the session.
  EXPECT_EQ(server.connections(), 6);
  EXPECT_EQ(session->ErrorCount(), 5u);
  std::lock_guard<std::mutex> lock(mu);
  for (const Bytes& h : c1Heads) EXPECT_EQ(h, Bytes(8, 0));
  ASSERT_FALSE(seeks.empty());
  EXPECT_GT(seeks.back(), 0);
}

// The connection of a recorded stream breaks, and its file cannot be cut
// back to the resume point (a memory file sealed against shrinking): the
// download fails at once and the file keeps what it had, instead of taking
// the resumed tags after its uncut tail.
TEST_F(SessionTest, ResumeThatCannotCutTheFileFails) {
  // Sealing has to be allowed when the memory file is created, or the next call is refused. The
  // shrink seal still lets the file be written and grow, so the download runs normally until the
  // session tries to shorten it for the resume.
  const int memfd = memfd_create("out.flv", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(memfd, 0);
  ASSERT_EQ(fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
  // Opening this path reaches the same memory file by name, which is how a session that takes a
  // path can write to it. The descriptor must stay open until the file has been read back at the
  // end of the test.
  path_ = "/proc/self/fd/" + std::to_string(memfd);
  Bytes sent = Hex("46 4C 56 01 05 00 00 00 09 00 00 00 00");
  for (std::uint32_t ts = 0; ts < 400; ts += 40) sent = sent + Tag(8, ts, Bytes(100, 1)) + Tag(9, ts, Bytes(100, 2));
  Server server([&](Conn& c, int) { PlayTenPairs(c); });  // then the connection breaks
  auto session = StartSession(server.TcUrl("vod"));
  ASSERT_TRUE(WaitFor([&] { return session->State() == kSessionFailed; }, 10000));
  RtmpDownloadStatus st{};
  session->FillStatus(st, 0);
  EXPECT_EQ(st.code, dscFailed);
  // The reason is checked as well as the state, since a session that failed for some other cause
  // would also leave one connection and an untouched file.
  EXPECT_NE(session->Failure().find("could not be cut back"), std::string::npos) << session->Failure();
  session->Stop();
  EXPECT_EQ(server.connections(), 1) << "reconnected over a file that was not cut";
  EXPECT_EQ(ReadFile(path_), sent) << "the file holds a tag twice or lost one";
  close(memfd);
}

TEST_F(SessionTest, CloseAfterCompleteKeepsTheWholeFile) {
  Server server([&](Conn& c, int) {
    if (!PlayTenPairs(c)) return;
    c.Send(fake::DataStatus(1, "NetStream.Play.Complete"));
    Message m;
    while (c.Read(m, 100)) {
    }  // then a clean close
  });
  auto session = StartSession(server.TcUrl("vod"));
  ASSERT_TRUE(WaitFor([&] { return session->State() == kSessionStopped; }));
  RtmpDownloadStatus st{};
  session->FillStatus(st, 0);
  EXPECT_EQ(st.code, dscFinished);
  // A 13-byte file start and twenty tags of 115 bytes give 2313. Together with the single
  // connection this shows that a close after completion is neither counted as a break nor answered
  // with a resume.
  EXPECT_EQ(ReadFile(path_).size(), 13u + 20 * (11 + 100 + 4));
  EXPECT_EQ(server.connections(), 1);
  session->Stop();
}

// A session that fails while its stream downloads reports dscFailed, not dscDownloading.
TEST_F(SessionTest, FailedSessionOverridesTheStreamState) {
  Server server([&](Conn& c, int) {
    Message play;
    if (!ServeToPlay(c, play)) return;
    c.Send(fake::OnStatus(1, "NetStream.Play.Start"));
    for (std::uint32_t ts = 0; ts < 400; ts += 40) c.Send(wire::Chunks(6, 8, 1, ts, Bytes(500, 1)));
    // A status whose values cannot be decoded ends the run.
    c.Send(wire::Chunks(5, 20, 1, 0, wire::Str("onStatus") + wire::Num(0) + Hex("03 00 04 63 6F 64 65 04")));
    c.WaitClosed(3000);
  });
  auto session = StartSession(server.TcUrl("vod"));
  ASSERT_TRUE(WaitFor([&] { return session->State() == kSessionFailed; }));
  // The stream still says it is downloading while the session has failed. FillStatus therefore has
  // to let the session's failure win, or a caller would wait for a download that is over.
  EXPECT_EQ(session->Stream()->State(), kStreamDownloading);
  RtmpDownloadStatus st{};
  session->FillStatus(st, 0);
  EXPECT_EQ(st.code, dscFailed);
  session->Stop();
}

TEST_F(SessionTest, LiveStreamEndsAsFinished) {
  // Variant 0 announces the end twice and then closes. Variant 1 sends just the end-of-stream
  // event and keeps the connection, so the session must finish without help from a close. Neither
  // marks the stream as recorded, so its end must not lead to a resume.
  for (int variant : {0, 1}) {
    Server server([&](Conn& c, int) {
      Message play;
      if (!ServeToPlay(c, play)) return;
      c.Send(fake::OnStatus(1, "NetStream.Play.Start") + wire::Chunks(6, 8, 1, 0, Bytes(100, 1)));
      if (variant == 0) {
        c.Send(fake::UserControl(1, 1) + fake::OnStatus(1, "NetStream.Play.UnpublishNotify"));
        Message m;
        while (c.Read(m, 100)) {
        }  // read what the client sent, so the close that follows is a clean one
      } else {
        c.Send(fake::UserControl(1, 1));  // StreamEOF only; the connection stays
        c.WaitClosed(3000);
      }
    });
    auto session = StartSession(server.TcUrl("live"));
    ASSERT_TRUE(WaitFor([&] {
      RtmpDownloadStatus st{};
      session->FillStatus(st, 0);
      return st.code == dscFinished;
    })) << variant;
    EXPECT_NE(session->State(), kSessionFailed);
    session->Stop();
  }
}

TEST_F(SessionTest, HostileServer) {
  // Measured before the messages are built, so their own few hundred kilobytes count against the
  // limit too, as does everything the three sessions leave behind.
  const long before = loopback::RssKb();
  // Declared lengths of 16 MiB on many chunk streams; deep nesting in a status.
  Bytes huge;
  // Fifty chunk streams each declare 16 MiB but deliver one 4096-byte chunk. Reserving the
  // declared sizes would take about 800 MiB against the 64 MiB limit checked at the end, while the
  // bytes really sent come to about 205 KB.
  for (std::uint8_t csid = 10; csid < 60; ++csid)
    huge = huge + Bytes{csid} + wire::Be(0, 3) + wire::Be(0xFFFFFF, 3) + Hex("09 01 00 00 00") + Bytes(4096, 0);
  Bytes deep = wire::Str("onStatus") + wire::Num(0) + wire::Null();
  // Each four bytes open an object (03) with the one-letter key "k", and its value is the next
  // object. That nests 100000 levels in 400 KB, enough to exhaust the stack of a decoder that
  // recurses without a limit.
  for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), {0x03, 0x00, 0x01, 0x6B});
  const std::vector<Bytes> attacks = {huge, wire::Chunks(5, 20, 1, 0, deep, 4096),
                                      fake::ControlMsg(1, wire::Be(0x7FFFFFFF, 4)) + Bytes{0x06} + wire::Be(0, 3) +
                                          wire::Be(0xFFFFFF, 3) + Hex("08 01 00 00 00") + Bytes(100000, 0)};
  for (std::size_t i = 0; i < attacks.size(); ++i) {
    Server server([&](Conn& c, int) {
      Message play;
      if (!ServeToPlay(c, play, 4096)) return;
      c.Send(fake::OnStatus(1, "NetStream.Play.Start"));
      c.Send(attacks[i]);
      c.WaitClosed(3000);
    });
    auto session = StartSession(server.TcUrl("vod"));
    // The first two messages have to fail the session. The third is legal so far: the largest
    // chunk size that is allowed, and a message that has merely not arrived in full. The session
    // may go on waiting, so the test gives it 300 ms to take the data and then looks at memory
    // alone.
    if (i < 2) {
      EXPECT_TRUE(WaitFor([&] { return session->State() == kSessionFailed; })) << i;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    session->Stop();
  }
  EXPECT_LT(loopback::RssKb() - before, 64 * 1024);
}

// A session against one server, alone in a process of its own so that the
// peak of its resident memory is the session's. The test binary runs itself
// with QW_TP_SESSION_CHILD set (a fresh process: forking a process with
// running threads is not safe under the sanitizers) and reads back what the
// session did and how far the peak rose, in KiB.
struct ChildResult {
  // `reported` is false when no complete result line came back. `ok` means that the session failed
  // by itself, which is the outcome wanted here.
  bool reported = false, ok = false;
  long peakKb = 0;
};

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return 0;
}

// The child's side, before the tests run: "tcUrl output-path".
const bool g_sessionChild = [] {
  const char* spec = std::getenv("QW_TP_SESSION_CHILD");
  if (!spec) return false;
  std::istringstream in(spec);
  std::string tcUrl, path;
  in >> tcUrl >> path;
  // Shorter than the fixture's limits, which do not apply here because no fixture runs in the
  // child.
  GetTimings().startDeadlineMs = 1500;
  GetTimings().receiveTimeoutMs = 600;
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts here
  const long base = StatusKb("VmRSS:");
  bool failed = false;
  {
    auto session = std::make_shared<Session>();
    const RtmpStreamParams p = rtmptest::PlayParams("live", tcUrl, "s");
    const std::uint8_t guid[16] = {3};
    if (session->Start(guid, p, 1, path.c_str()) == 0) {
      // Far longer than the deadlines, far shorter than any server below holds on.
      failed = WaitFor([&] { return session->State() == kSessionFailed; }, 30000, 10);
      session->Stop();
    }
  }
  // One line such as "1 5120": whether the session failed, then how far the peak rose above the
  // starting size. If Start was refused, the first number stays 0. The newline tells the parent
  // that the line is complete.
  std::printf("%d %ld\n", failed ? 1 : 0, StatusKb("VmHWM:") - base);
  std::fflush(stdout);
  _exit(0);
}();

ChildResult SessionInChild(const std::string& tcUrl, const std::string& path, int timeoutMs) {
  ChildResult result;
  // The child splits this at blanks, so neither the URL nor the path may contain one. The string
  // has to live until execve, because the environment list points into it.
  const std::string spec = "QW_TP_SESSION_CHILD=" + tcUrl + " " + path;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(spec.c_str()));
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = fork();
  // The list and the arguments were built before the fork, since a process forked while other
  // threads run must not allocate: a lock may be held by a thread that does not exist in the copy.
  // The child makes just these three system calls. Both pipe ends close on exec, but the copy made
  // as descriptor 1 stays open for the result.
  if (pid == 0) {
    dup2(fds[1], 1);
    execve(self, argv, env.data());
    _exit(127);
  }
  // The parent gives up its own write end; otherwise a child that died without printing would not
  // show up as end of file, and the loop would run to its deadline. The poll waits at most 100 ms
  // so that the deadline is looked at regularly.
  close(fds[1]);
  std::string text;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pid > 0 && text.find('\n') == std::string::npos && Clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  // The kill ends a child that hangs and does no harm to one that has exited but was not yet
  // collected. The check on pid matters: after a failed fork it is -1, and kill(-1) would signal
  // every process the user may signal.
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  int ok = 0;
  long peak = 0;
  if (std::sscanf(text.c_str(), "%d %ld", &ok, &peak) == 2) result = {true, ok != 0, peak};
  return result;
}

// One message on any chunk stream id, in chunks of `chunkSize`.
Bytes OnStream(std::uint32_t csid, std::uint8_t type, const Bytes& body, std::size_t chunkSize) {
  std::vector<std::uint8_t> out;
  WriteMessage(out, csid, type, 0, 0, body.data(), body.size(), chunkSize);
  return out;
}

// Servers that try to hold a download slot or take the machine's memory. Each
// session must fail on its own, with little memory. The servers hold on far
// longer than the child waits for the failure, so only the session's own
// deadlines can end it in time.
TEST_F(SessionTest, HostileServersFailTheSessionCheaply) {
  const Bytes bigChunks = fake::ControlMsg(1, wire::Be(1 << 20, 4));
  constexpr int kHoldMs = 600000;  // the child's end closes the connection long before
  struct Case {
    const char* name;
    std::function<void(Conn&)> script;  // after the handshake
    // In KiB, so 64 MiB unless a case sets its own limit.
    long maxKb = 64 * 1024;
  };
  const std::vector<Case> cases = {
      {"connect answer holding a strict array of 16.7 million nulls",
       [&](Conn& c) {
         Message m;
         if (!c.ReadUntil(m, 20, wire::Str("connect"))) return;
         const Bytes head = wire::Str("_result") + wire::Num(1) + wire::Null();
         // The count is chosen so that the array exactly fills the longest message a 24-bit length
         // allows. The head takes 20 bytes and the array's type and count 5, which leaves 16777190
         // one-byte nulls. If each decoded value took 16 bytes, they would need about 256 MiB,
         // four times the limit.
         const std::uint32_t count = 0xFFFFFF - static_cast<std::uint32_t>(head.size()) - 5;
         Bytes body = head + Bytes{0x0A} + wire::Be(count, 4);
         body.resize(0xFFFFFF, 0x05);
         c.Send(bigChunks + OnStream(3, 20, body, 1 << 20));
         c.WaitClosed(kHoldMs);
       }},
      {"3000 chunk streams with 600 KB messages",
       [&](Conn& c) {
         if (!c.Send(bigChunks)) return;
         const Bytes body(600000, 0x11);
         // Keeping all of these messages would take 1.8 GB. The send fails once the client has
         // closed the connection, and that ends the script.
         for (std::uint32_t csid = 64; csid < 3064; ++csid)
           if (!c.Send(OnStream(csid, 9, body, 1 << 20))) return;
       }},
      // Completed messages are not kept: the streams' buffers stay small.
      {"61 chunk streams with 1040 KB messages, then silence",
       [&](Conn& c) {
         if (!c.Send(bigChunks)) return;
         const Bytes body(1040000, 0x22);
         // Each message fits in one chunk of 1048576 bytes, so it is complete as soon as it is
         // read. Keeping a full-size buffer for each of the 61 streams would take about 62000 KiB,
         // just inside the usual limit, which is why this case sets a lower one.
         for (std::uint32_t csid = 3; csid < 64; ++csid)
           if (!c.Send(OnStream(csid, 9, body, 1 << 20))) return;
         c.WaitClosed(kHoldMs);
       },
       16 * 1024},
      {"silence after the handshake", [](Conn& c) { c.WaitClosed(kHoldMs); }},
      {"one byte now and then",
       [](Conn& c) {
         // A byte arrives every 40 ms, well inside the child's receive timeout of 600 ms, so
         // silence does not end this one. The whole message would take over an hour; the start
         // deadline of 1500 ms has to cut it off.
         const Bytes slow = wire::Chunks(3, 20, 0, 0, Bytes(100000, 0x05));
         for (std::size_t i = 0; i < slow.size() && c.Send(Bytes{slow[i]}); ++i)
           std::this_thread::sleep_for(std::chrono::milliseconds(40));
       }},
      {"a started stream that sends pings but no media",
       [](Conn& c) {
         Message play;
         // The handshake is done: play the usual opening by hand.
         Message m;
         if (!c.ReadUntil(m, 20, wire::Str("connect"))) return;
         c.Send(fake::ConnectResult("NetConnection.Connect.Success"));
         if (!c.ReadUntil(m, 20, wire::Str("createstream"))) return;
         c.Send(fake::CreateStreamResult(NumberAt(m.body, 15), 1));
         if (!c.ReadUntil(play, 20, wire::Str("play"))) return;
         c.Send(fake::OnStatus(1, "NetStream.Play.Start") + wire::Chunks(6, 8, 1, 0, Bytes(100, 1)));
         // Pings come every 50 ms, so the connection is not silent although the media has stopped.
         // The session has to judge a stalled stream by its media and not by received bytes.
         for (int i = 0; i < kHoldMs / 50 && c.Send(fake::UserControl(6, static_cast<std::uint32_t>(i))); ++i)
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
       }},
  };
  for (const Case& k : cases) {
    Server server([&](Conn& c, int) {
      if (c.Handshake()) k.script(c);
    });
    // Twice the 30 seconds that the child waits for the failure, so a session that does not fail
    // still reports that itself instead of being killed without a result.
    const ChildResult r = SessionInChild(server.TcUrl("live"), path_, 60000);
    ASSERT_TRUE(r.reported) << k.name;
    EXPECT_TRUE(r.ok) << k.name;
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own bookkeeping would count here.
    EXPECT_LT(r.peakKb, k.maxKb) << k.name;
#endif
  }
}

TEST_F(SessionTest, StopReturnsQuicklyInEveryState) {
  struct Case {
    const char* name;
    std::function<std::string()> setup;
    int retries;
  };
  // Every wait of the session, and every server below, would outlast the
  // test: a Stop() that returns at all has woken the session.
  constexpr int kHourMs = 3600 * 1000;
  // With the usual short limits, a Stop() that waited for a timeout would look the same as one
  // that woke the session. The backstop is raised as well, so Stop() cannot return by giving up on
  // the thread.
  GetTimings().receiveTimeoutMs = GetTimings().retryPauseMs = GetTimings().startDeadlineMs = kHourMs;
  GetTimings().stopBackstopMs = kHourMs;
  // A server that answers the handshake and then stays silent.
  Server silent([&](Conn& c, int) {
    Message play;
    if (!ServeToPlay(c, play)) return;
    c.Send(fake::OnStatus(1, "NetStream.Play.Start"));
    c.WaitClosed(kHourMs);
  });
  // One that answers connect with 16 MiB of AMF0 to decode.
  Server huge([&](Conn& c, int) {
    Message m;
    if (!c.Handshake() || !c.ReadUntil(m, 20, wire::Str("connect"))) return;
    // The 25 bytes are the name (10), the number (9), the null (1) and the array's type and count
    // (5); the nulls fill the rest.
    Bytes body = wire::Str("_result") + wire::Num(1) + wire::Null() + Bytes{0x0A} + wire::Be(0xFFFFFF - 25, 4);
    body.resize(0xFFFFFF, 0x05);
    c.Send(fake::ControlMsg(1, wire::Be(1 << 20, 4)) + OnStream(3, 20, body, 1 << 20));
    c.WaitClosed(kHourMs);
  });
  Server neverAccepts([](Conn&, int) {}, false);
  int closedPort;
  {
    // Borrows a port from a server that is destroyed at the end of this block. Nothing listens
    // there afterwards, so connecting is refused and the session goes into its pause between
    // attempts.
    Server gone([](Conn&, int) {}, false);
    closedPort = gone.port();
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"receiving", silent.TcUrl("vod")},
      {"decoding", huge.TcUrl("vod")},
      {"handshake", neverAccepts.TcUrl("vod")},
      {"retry pause", "rtmp://127.0.0.1:" + std::to_string(closedPort) + "/vod"},
      {"name lookup", "rtmp://tidepull-test.invalid/vod"},
  };
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    auto session = StartSession(url, "clip", 5);
    // Gives the session time to reach the state the case is named after; stopping at once would
    // test little more than the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    session->Stop();
  }
}

TEST_F(SessionTest, RefusedArguments) {
  RtmpStreamParams p{};
  // The text fields point to empty strings instead of staying null, so the refusals below come
  // from the port and the option count.
  p.pApp = p.pFlashver = p.pswfURL = p.ppageURL = p.pStreamName = "";
  p.ptcURL = "rtmp://127.0.0.1/vod";
  const std::uint8_t guid[16] = {};
  for (std::uint16_t port : {80, 443}) {
    p.nDstPort = port;
    EXPECT_EQ(std::make_shared<Session>()->Start(guid, p, 1, path_.c_str()), 1);
  }
  // The port goes back to an accepted value first; otherwise the last refusal could still be due
  // to 443 and would say nothing about the negative count.
  p.nDstPort = 0;
  p.cbOptionInfo = -1;
  EXPECT_EQ(std::make_shared<Session>()->Start(guid, p, 1, path_.c_str()), 1);
}

// ---- The downloader and its status pass

std::mutex g_mu;
std::vector<RtmpDownloadStatus> g_statuses;
void Collect(const RtmpDownloadStatus* s) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_statuses.push_back(*s);
}
// Parameters that play "clip" from the tcUrl; the text must outlive them.
RtmpStreamParams Params(const std::string& tcUrl) {
  RtmpStreamParams p{};
  p.pApp = p.pFlashver = p.pswfURL = p.ppageURL = "";
  p.pStreamName = "clip";
  p.ptcURL = tcUrl.c_str();
  return p;
}

// Returns a copy made under the lock, so a test can go through it while more statuses arrive.
std::vector<RtmpDownloadStatus> Statuses() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_statuses;
}

TEST_F(SessionTest, DownloaderReportsAndEnds) {
  g_statuses.clear();
  GetTimings().statusPeriodMs = 3600 * 1000;  // passes are run by hand here
  Server silent([&](Conn& c, int) {
    Message m;
    if (!c.Handshake() || !c.ReadUntil(m, 20, wire::Str("connect"))) return;
    c.WaitClosed(5000);
  });
  Downloader d;
  ASSERT_EQ(d.Init(Collect), 0);
  const std::string tc = silent.TcUrl("vod");
  RtmpStreamParams p = Params(tc);
  const std::uint8_t a[16] = {0xA}, b[16] = {0xB}, c[16] = {0xC};
  ASSERT_EQ(d.Start(a, &p, 1, (dir_ + "/a.flv").c_str()), 0);
  ASSERT_EQ(d.Start(b, &p, 1, (dir_ + "/b.flv").c_str()), 0);
  // A guid identifies one download: the second start is refused although its file differs. The
  // refused start with port 443 must leave nothing behind either, so the count stays at 2.
  EXPECT_EQ(d.Start(a, &p, 1, (dir_ + "/a2.flv").c_str()), kTidepullExists);
  p.nDstPort = 443;
  EXPECT_EQ(d.Start(c, &p, 1, (dir_ + "/c.flv").c_str()), kTidepullFailed);
  EXPECT_EQ(d.SessionCount(), 2u);
  ASSERT_TRUE(WaitFor([&] { return silent.connections() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  d.StatusPass();
  d.StatusPass();
  const auto st = Statuses();
  // Two sessions in two passes give four statuses. Each pass goes from the newest session to the
  // oldest, so entries 0 and 2 belong to B, and 1 and 3 to A.
  ASSERT_EQ(st.size(), 4u);
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(st[2 * pass].guid[0], 0xB);
    EXPECT_EQ(st[2 * pass + 1].guid[0], 0xA);
    EXPECT_EQ(st[2 * pass].code, dscWaiting);
  }
  EXPECT_EQ(d.Pause(a, true), kTidepullFailed);  // not downloading
  EXPECT_EQ(d.Pause(a, false), kTidepullFailed);
  EXPECT_EQ(d.Pause(c, true), kTidepullNoSession);
  EXPECT_EQ(d.Seek(c, 1), kTidepullNoSession);
  // The second Stop no longer finds the session, so the first one removed it at once. B is left
  // running on purpose, so that Uninit has something to end.
  EXPECT_EQ(d.Stop(a), 0);
  EXPECT_EQ(d.Stop(a), kTidepullNoSession);
  d.Uninit();
  EXPECT_EQ(d.SessionCount(), 0u);
}

TEST_F(SessionTest, FinalStatusComesOnce) {
  g_statuses.clear();
  Server rejecting([&](Conn& c, int) {
    Message m;
    if (!c.Handshake() || !c.ReadUntil(m, 20, wire::Str("connect"))) return;
    c.Send(fake::ConnectResult("NetConnection.Connect.Rejected", false));
    c.WaitClosed(3000);
  });
  Downloader d;
  ASSERT_EQ(d.Init(Collect), 0);
  const std::string tc = rejecting.TcUrl("vod");
  const RtmpStreamParams p = Params(tc);
  const std::uint8_t a[16] = {0xA};
  ASSERT_EQ(d.Start(a, &p, 1, (dir_ + "/a.flv").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return d.SessionCount() == 0; }));
  // Four more periods of the 50 ms pass, enough for a second final status to turn up if the ended
  // session were still being reported.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int finals = 0;
  for (const auto& s : Statuses()) finals += s.code == dscFailed;
  EXPECT_EQ(finals, 1);
  EXPECT_EQ(d.Stop(a), kTidepullNoSession);
  d.Uninit();
}

// With the periodic pass a minute away, the final status still comes at once.
TEST_F(SessionTest, FinalStatusIsSentAsSoonAsKnown) {
  GetTimings().statusPeriodMs = 60000;
  struct Case {
    const char* name;
    std::function<void(Conn&)> script;
    std::int32_t code;
  };
  const std::vector<Case> cases = {
      {"complete",
       [](Conn& c) {
         Message play;
         if (!ServeToPlay(c, play)) return;
         c.Send(fake::UserControl(4, 1) + fake::OnStatus(1, "NetStream.Play.Start"));
         for (std::uint32_t ts = 0; ts < 400; ts += 40) c.Send(wire::Chunks(6, 8, 1, ts, Bytes(100, 1)));
         c.Send(fake::DataStatus(1, "NetStream.Play.Complete"));
         c.WaitClosed(8000);
       },
       dscFinished},
      {"rejected",
       [](Conn& c) {
         Message m;
         if (!c.Handshake() || !c.ReadUntil(m, 20, wire::Str("connect"))) return;
         c.Send(fake::ConnectResult("NetConnection.Connect.Rejected", false));
         c.WaitClosed(8000);
       },
       dscFailed},
  };
  for (const Case& k : cases) {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_statuses.clear();
    }
    Server server([&](Conn& c, int) { k.script(c); });
    Downloader d;
    ASSERT_EQ(d.Init(Collect), 0);
    const std::string tc = server.TcUrl("vod");
    const RtmpStreamParams p = Params(tc);
    const std::uint8_t a[16] = {0xA};
    ASSERT_EQ(d.Start(a, &p, 1, (dir_ + "/final.flv").c_str()), 0);
    // The statuses are read as soon as the count drops to zero, so the final one has to be
    // delivered before the session leaves the list.
    ASSERT_TRUE(WaitFor([&] { return d.SessionCount() == 0; })) << k.name;
    const auto st = Statuses();
    // The minute-long period keeps ordinary passes out, so the one status here is the final one.
    ASSERT_EQ(st.size(), 1u) << k.name;
    EXPECT_EQ(st[0].code, k.code) << k.name;
    if (k.code == dscFinished) {
      EXPECT_EQ(st[0].bytesWritten, std::filesystem::file_size(dir_ + "/final.flv"));
    }
    d.Uninit();
  }
}

}  // namespace

namespace {

int ConnectLoopback(TcpTransport& t, std::uint16_t port, const StopSignal& stop) {
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  return t.Connect(lo, port, 0, stop);
}

TEST(Transport, TimeOutKeepsTheSocketAndAClosedPeerIsAnError) {
  std::atomic<bool> release{false};
  fake::Server server([&](Conn& c, int) {
    // The receive asks for exactly 3073 bytes, the size of a handshake answer. The first 2073
    // arrive alone, so a receive that returned with whatever was there would give a smaller count.
    c.Send(Bytes(3073 - 1000, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.Send(Bytes(1000, 2));  // the exact count arrives in two pieces
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  StopSignal stop;
  TcpTransport t;
  ASSERT_EQ(ConnectLoopback(t, server.port(), stop), 0);
  IoBuffer buf;
  ASSERT_EQ(buf.Allocate(8192), 0);
  std::size_t got = 0;
  EXPECT_EQ(t.Recv(buf, stop, 3000, 3073, &got), kRecvOk);
  EXPECT_EQ(got, 3073u);
  // Nothing is sent while `release` is false, so this runs into its 50 ms limit. A timeout leaves
  // the socket usable, unlike the error and the stop tested later.
  EXPECT_EQ(t.Recv(buf, stop, 50, 0), kRecvTimeout);
  EXPECT_TRUE(t.IsOpen());
  release = true;
  // The peer goes away: sends fail without a signal, the receive reports it.
  ASSERT_TRUE(WaitFor([&] { return t.Send(Bytes(65536, 0).data(), 65536, stop, 1000) != 0; }));
  EXPECT_EQ(t.Recv(buf, stop, 1000, 0), kRecvError);
  EXPECT_FALSE(t.IsOpen());
}

TEST(Transport, StopEndsAPendingReceive) {
  // Neither the server nor the receive's own limit ends the wait before the test does.
  fake::Server server([&](Conn& c, int) { c.WaitClosed(3600 * 1000); });
  StopSignal stop;
  TcpTransport t;
  ASSERT_EQ(ConnectLoopback(t, server.port(), stop), 0);
  IoBuffer buf;
  ASSERT_EQ(buf.Allocate(1024), 0);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.Signal();
  });
  EXPECT_EQ(t.Recv(buf, stop, 3600 * 1000, 0), kRecvStopped);
  // A stop also closes the transport, so it needs a new Connect before it can be used again.
  EXPECT_FALSE(t.IsOpen());
  stopper.join();
}

TEST(Buffers, AppendAndWindows) {
  IoBuffer b;
  ASSERT_EQ(b.Allocate(16), 0);
  ASSERT_EQ(b.Append("1234567", 7), 0);
  EXPECT_EQ(b.Append("0123456789", 10), 1);  // 9 free: nothing copied
  EXPECT_EQ(b.Unread(), 7u);
  // Five of the seven bytes are consumed, which leaves "67". Compact moves them to the front to
  // win back the space, and must keep both their number and their order.
  b.Consume(5);
  b.Compact();
  EXPECT_EQ(b.Unread(), 2u);
  EXPECT_EQ(std::memcmp(b.ReadPtr(), "67", 2), 0);
}

TEST(Threads, AThreadThatIgnoresTheStopIsLeftAliveNotKilled) {
  Timings saved = GetTimings();
  GetTimings().stopBackstopMs = 50;
  // The thread outlives the Worker and must not touch anything of the block that started it. It
  // therefore holds its own copies of a shared counter and a shared future.
  auto alive = std::make_shared<std::atomic<int>>(0);
  // The thread is held until Stop() has returned: a Stop() that waited for it would never return.
  std::promise<void> release;
  {
    Worker w;
    ASSERT_EQ(w.Start([alive, held = release.get_future().share()](const StopSignal&) {
      held.wait();
      *alive = 1;
    }),
              0);
    // The thread is still blocked after the 50 ms backstop, so Stop gives up on it and says so.
    // The Worker is then destroyed with its thread running, which must not end the process.
    EXPECT_FALSE(w.Stop());
  }
  release.set_value();
  // The counter can reach 1 only if the abandoned thread survived and ran on after its release.
  // The timings are put back by hand because this test has no fixture to do it.
  EXPECT_TRUE(WaitFor([&] { return alive->load() == 1; }, 30000));
  GetTimings() = saved;
}

}  // namespace
