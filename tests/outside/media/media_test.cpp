/*
 * Makes small clips with ffmpeg in a scratch folder and runs the media library over them: opening
 * and describing files, stepping and seeking through pictures, converting them to RGB24 and BGRA,
 * and writing snapshots. The usual path is OpenLocal, then the file moved into a VideoFrameSource,
 * then NextFrame or Seek, and only then GetFrame, which has nothing to give before a picture is
 * decoded. Listener plays the network peer for the tests of allowed protocols and of stalled
 * opens. RedPicture and GuardedBuffer feed the picture converter directly, with no file or decoder
 * between, so that a stray write shows at the byte where it happens.
 */
#include "outside/media/Media.h"
#include "outside/media/MediaImpl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>

#include "tests/outside/media/MediaTestUtil.h"

using namespace mediatest;

namespace {

// A loopback listener on a free port. The kernel completes connections
// without accept(), so a client that connects then waits for ever for an
// answer.
class Listener {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free port at bind and getsockname
  // reads it back. A failed step is recorded with ADD_FAILURE, as the ASSERT macros cannot return
  // from a constructor.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "listener";
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // True when a client connected (the connection is taken and closed).
  bool Connected() {
    // A timeout of 0 makes poll return at once, so the answer covers only connections made before
    // the call. Each call takes at most one connection off the queue, which lets a later call
    // speak for a later open.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    int c = accept(fd_, nullptr, nullptr);
    if (c >= 0) close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::unique_ptr<media::MediaFile> OpenLocal(const fs::path& file, std::string* error = nullptr) {
  return media::MediaFile::Open(media::LocalAddress(file), media::OpenOptions{}, error);
}

// The file's ownership passes to the source. Null comes back when either step fails, so one
// ASSERT_TRUE in the caller covers both.
std::unique_ptr<media::VideoFrameSource> OpenVideo(const fs::path& file) {
  auto f = OpenLocal(file);
  if (!f) return nullptr;
  return media::VideoFrameSource::Open(std::move(f));
}

// Looks at one pixel in the middle of the current picture. The index counts rows of width * 3
// bytes with no padding: at 160x120 it is (60 * 160 + 80) * 3 = 29040, with red there and blue two
// bytes on. The wide limits of 200 and 60 leave room for what lossy coding does to a pure colour.
bool CentreIs(media::VideoFrameSource& src, bool blue) {
  media::VideoFrame f;
  if (!src.GetFrame(media::PixelFormat::RGB24, f)) return false;
  size_t at = (static_cast<size_t>(f.height / 2) * f.width + f.width / 2) * 3;
  int r = f.pixels[at], b = f.pixels[at + 2];
  return blue ? (b > 200 && r < 60) : (r > 200 && b < 60);
}

// `size` bytes that end where a page nobody may touch begins, so a write past
// the end faults at once; what lies before them is marked, to see a write there.
class GuardedBuffer {
 public:
  // Rounds the size up to whole pages and adds one page as the guard. With 4096-byte pages, 720
  // bytes give a mapping of 8192: the data starts at 3376 and ends at 4096, where the guard
  // begins.
  explicit GuardedBuffer(size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    length_ = (size + page - 1) / page * page + page;
    void* map = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
      ADD_FAILURE() << "mmap: " << std::strerror(errno);
      return;
    }
    // Set before mprotect, so the destructor unmaps the memory even if guarding it fails. After a
    // failed mmap it stays null and data() is null too.
    base_ = static_cast<uint8_t*>(map);
    if (mprotect(base_ + length_ - page, page, PROT_NONE) != 0) ADD_FAILURE() << "mprotect: " << std::strerror(errno);
    data_ = base_ + length_ - page - size;
    // Marks what the rounding left in front of the data. A size of exactly whole pages, such as 64
    // BGRA pixels by 240 rows = 61440 bytes, leaves nothing to mark, and FrontUntouched is then
    // true over an empty range.
    std::memset(base_, kMark, static_cast<size_t>(data_ - base_));
  }
  ~GuardedBuffer() {
    if (base_) munmap(base_, length_);
  }
  // A copy would unmap the same pages a second time.
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() const { return data_; }
  bool FrontUntouched() const {
    return std::all_of(base_, data_, [](uint8_t b) { return b == kMark; });
  }

 private:
  static constexpr uint8_t kMark = 0x5a;
  uint8_t* base_ = nullptr;
  size_t length_ = 0;
  // Points into the mapping at base_ and is not freed by itself.
  uint8_t* data_ = nullptr;
};

// A red picture as a decoder hands it on: yuv420p in buffers FFmpeg allocated.
struct RedPicture {
  // Allocated before the constructor's body runs and freed, with its picture buffers, in the
  // destructor.
  AVFrame* frame = av_frame_alloc();
  RedPicture(int width, int height) {
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    // With alignment 0 FFmpeg chooses the line sizes itself, and they may be longer than the
    // picture is wide. The fills below therefore go by linesize and not by width.
    if (av_frame_get_buffer(frame, 0) < 0) {
      ADD_FAILURE() << "no picture buffer";
      return;
    }
    // Chroma has half the rows, rounded up so that the last row of an odd height has its colour
    // too.
    const int chromaHeight = (height + 1) / 2;
    // 81, 90 and 240 are the Y, U and V of pure red in limited-range BT.601.
    std::memset(frame->data[0], 81, static_cast<size_t>(frame->linesize[0]) * height);
    std::memset(frame->data[1], 90, static_cast<size_t>(frame->linesize[1]) * chromaHeight);
    std::memset(frame->data[2], 240, static_cast<size_t>(frame->linesize[2]) * chromaHeight);
  }
  ~RedPicture() { av_frame_free(&frame); }
};

}  // namespace

TEST(MediaInfo, DescribesStreamsOfAClip) {
  ScratchDir dir;
  fs::path clip = dir / "av.mp4";
  ASSERT_TRUE(RunTool({"ffmpeg", "-nostdin", "-v",        "error",
                       "-f",     "lavfi",    "-i",        "color=c=red:s=320x240:r=25:d=2",
                       "-f",     "lavfi",    "-i",        "sine=duration=2:sample_rate=44100",
                       "-c:v",   "libx264",  "-pix_fmt",  "yuv420p",
                       "-c:a",   "aac",      "-shortest", clip.string()}));
  std::string error;
  auto file = OpenLocal(clip, &error);
  ASSERT_TRUE(file) << error;
  const media::MediaInfo& info = file->Info();
  // FFmpeg's demuxer for this family names itself with a comma-separated list, so the test
  // searches the name instead of comparing it whole.
  EXPECT_NE(info.format.find("mp4"), std::string::npos);
  // The tolerance is needed because AAC comes in frames of 1024 samples, about 23 ms at 44100 Hz,
  // and the sound need not end exactly at 2 s.
  EXPECT_NEAR(info.duration, 2.0, 0.1);
  ASSERT_TRUE(info.HasVideo());
  ASSERT_TRUE(info.HasAudio());
  EXPECT_EQ(info.Video()->kind, media::StreamKind::Video);
  EXPECT_EQ(info.Video()->codec, "h264");
  EXPECT_EQ(info.Video()->width, 320);
  EXPECT_EQ(info.Video()->height, 240);
  EXPECT_NEAR(info.Video()->frameRate, 25.0, 0.01);
  EXPECT_EQ(info.Audio()->codec, "aac");
  EXPECT_EQ(info.Audio()->sampleRate, 44100);
  EXPECT_EQ(info.Audio()->channels, 1);

  fs::path audio = dir / "a.flv";
  ASSERT_TRUE(MakeAudioClip(audio));
  file = OpenLocal(audio, &error);
  ASSERT_TRUE(file) << error;
  EXPECT_FALSE(file->Info().HasVideo());
  EXPECT_TRUE(file->Info().HasAudio());
  // The file is given away here, so its Info() is checked before. A file with sound only must be
  // refused with a reason, not yield a source without pictures.
  EXPECT_FALSE(media::VideoFrameSource::Open(std::move(file), {}, &error));
  EXPECT_FALSE(error.empty());
}

// Whatever the bytes, opening and reading ends without a crash.
TEST(MediaFile, BadInputFailsCleanly) {
  ScratchDir dir;
  fs::path good = dir / "good.flv";
  ASSERT_TRUE(MakeColourClip(good, 3, 2));
  fs::path goodMp4 = dir / "good.mp4";
  ASSERT_TRUE(MakeColourClip(goodMp4, 3, 2));
  std::string flv = ReadFile(good), mp4 = ReadFile(goodMp4);

  struct Case {
    std::string name;
    std::string bytes;
    // Set for the inputs that hold no media data at all. A clip that was cut short may open or
    // not, and both are accepted.
    bool mustFail;
  };
  // The 13 bytes of the header case are the 9-byte FLV header and the 4-byte size field after it,
  // so no tag follows. Dropping the first 64 bytes of the MP4 takes away the box at its start.
  std::vector<Case> cases = {
      {"empty", "", true},
      {"text", "this is not a video file at all\n", true},
      {"flv header only", flv.substr(0, 13), true},
      {"flv cut at 200", flv.substr(0, 200), false},
      {"flv cut in half", flv.substr(0, flv.size() / 2), false},
      {"mp4 cut in half", mp4.substr(0, mp4.size() / 2), false},
      {"mp4 without its head", mp4.substr(64), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir / "case.bin";
    WriteFile(p, c.bytes);
    std::string error;
    auto file = OpenLocal(p, &error);
    if (c.mustFail) {
      EXPECT_FALSE(file);
      EXPECT_FALSE(error.empty());
    }
    if (!file) continue;
    auto src = media::VideoFrameSource::Open(std::move(file));
    if (!src) continue;
    // The results of the seeks, the steps and the last GetFrame are ignored: the point is that
    // each call returns on damaged data. The limit of 200 steps ends the loop even if frames kept
    // coming.
    src->Seek(3.0);
    src->Seek(0.0);
    for (int i = 0; i < 200 && src->NextFrame(); ++i) {
    }
    media::VideoFrame f;
    src->GetFrame(media::PixelFormat::RGB24, f);
  }
  std::string error;
  EXPECT_FALSE(OpenLocal(dir / "missing.flv", &error));
  EXPECT_FALSE(error.empty());
  // A folder exists but is no media file, so it takes another way to failure than the missing name
  // above.
  EXPECT_FALSE(OpenLocal(dir.path(), &error));
}

TEST(MediaFile, ProtocolWhitelistHoldsForNestedOpens) {
  ScratchDir dir;
  Listener server;
  fs::path playlist = dir / "list.m3u8";
  // The playlist is a local file, but its only segment lies on the listener. The HLS demuxer opens
  // that address itself, so the protocol list has to reach that inner open as well.
  WriteFile(playlist,
            "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + server.Url("/seg.ts") + "\n#EXT-X-ENDLIST\n");
  std::string error;

  // Local files only: neither the address nor the playlist's entry may reach the network.
  EXPECT_FALSE(media::MediaFile::Open(server.Url("/clip.flv"), {}, &error));
  // Whether the playlist opens is left to the library. If it does, it must show no video, since
  // its segment could not be fetched.
  if (auto f = OpenLocal(playlist)) {
    EXPECT_FALSE(f->Info().HasVideo());
  }
  // One check after both opens is enough, because a connection from either would still be waiting
  // in the queue.
  EXPECT_FALSE(server.Connected());

  media::OpenOptions none;
  none.protocols = "";
  EXPECT_FALSE(media::MediaFile::Open(server.Url("/clip.flv"), none, &error));
  EXPECT_FALSE(server.Connected());

  // The same address with the network allowed does connect.
  media::OpenOptions net;
  net.protocols = "http,tcp";
  // The listener accepts at the kernel's level but never answers, so the open must fail even with
  // the network allowed. The short timeout ends that wait, and the connection made is what counts.
  net.openTimeout = std::chrono::milliseconds(300);
  EXPECT_FALSE(media::MediaFile::Open(server.Url("/clip.flv"), net, &error));
  EXPECT_TRUE(server.Connected());
  // The playlist itself needs file, and its segment needs http and the tcp beneath it. The open's
  // result is dropped, as only the attempt to reach the segment matters.
  net.protocols = "file,http,tcp";
  media::MediaFile::Open(media::LocalAddress(playlist), net, &error);
  EXPECT_TRUE(server.Connected());
}

// A peer that never answers: the deadline or the abort flag ends the open.
TEST(MediaFile, DeadlineAndAbortEndAStalledOpen) {
  for (bool useAbort : {false, true}) {
    SCOPED_TRACE(useAbort ? "abort" : "deadline");
    Listener server;
    media::OpenOptions options;
    options.protocols = "http,tcp";
    std::thread stopper;
    if (useAbort) {
      options.abort = media::MakeAbortFlag();
      // The thread captures its own copy of the flag's handle. The 200 ms give the open time to
      // reach its wait on the silent peer before the flag is raised.
      stopper = std::thread([flag = options.abort] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        flag->store(true);
      });
    } else {
      options.openTimeout = std::chrono::milliseconds(200);
    }
    std::string error;
    EXPECT_FALSE(media::MediaFile::Open(server.Url("/stall.flv"), options, &error));
    EXPECT_EQ(error, "interrupted");
    // Destroying a joinable thread ends the program. The checks above are EXPECTs for that reason
    // too: an ASSERT would leave the test before this join.
    if (stopper.joinable()) stopper.join();
  }
}

TEST(VideoFrameSource, SeeksToTheFrameAtATime) {
  ScratchDir dir;
  struct Case {
    std::string file;
    std::string codec;
  };
  // MPEG-TS clocks start at 1.4 s: times still count from the media's start.
  for (const Case& c : std::vector<Case>{
           {"clip.flv", "libx264"}, {"clip1.flv", "flv1"}, {"clip.mp4", "libx264"}, {"clip.ts", "libx264"}}) {
    SCOPED_TRACE(c.file);
    fs::path clip = dir / c.file;
    // Pictures before 3 s are red and those from 3 s on are blue, so the colour tells which side
    // of the change a seek landed on.
    ASSERT_TRUE(MakeColourClip(clip, 3, 2, c.codec));
    auto src = OpenVideo(clip);
    ASSERT_TRUE(src);
    EXPECT_FALSE(src->HasFrame());
    ASSERT_TRUE(src->NextFrame());
    EXPECT_NEAR(src->FrameTime(), 0.0, 0.001);
    EXPECT_TRUE(CentreIs(*src, false));
    ASSERT_TRUE(src->NextFrame());
    // At 25 frames a second the second frame is 1/25 = 0.04 s in.
    EXPECT_NEAR(src->FrameTime(), 0.04, 0.001);

    // 3.0 is the time of the first blue frame; stopping one frame early, at 2.96, would show red.
    ASSERT_TRUE(src->Seek(3.0));
    EXPECT_NEAR(src->FrameTime(), 3.0, 0.001);
    EXPECT_TRUE(CentreIs(*src, true));

    ASSERT_TRUE(src->Seek(1.02));  // between frames: the next one
    EXPECT_NEAR(src->FrameTime(), 1.04, 0.001);
    EXPECT_TRUE(CentreIs(*src, false));

    // A seek past the end fails, and the seek after it shows that the source can still be used.
    EXPECT_FALSE(src->Seek(7.0));
    ASSERT_TRUE(src->Seek(0.0));
    EXPECT_NEAR(src->FrameTime(), 0.0, 0.001);
  }
}

TEST(VideoFrameSource, FrameLayoutsAndOutputSize) {
  ScratchDir dir;
  fs::path clip = dir / "red.flv";
  ASSERT_TRUE(MakeColourClip(clip, 1, 0));
  auto f = OpenLocal(clip);
  ASSERT_TRUE(f);
  media::VideoSourceOptions options;
  options.width = 80;
  options.height = 60;
  auto src = media::VideoFrameSource::Open(std::move(f), options);
  ASSERT_TRUE(src);
  media::VideoFrame frame;
  EXPECT_FALSE(src->GetFrame(media::PixelFormat::RGB24, frame));  // nothing decoded yet
  ASSERT_TRUE(src->NextFrame());

  ASSERT_TRUE(src->GetFrame(media::PixelFormat::RGB24, frame));
  EXPECT_EQ(frame.width, 80);
  EXPECT_EQ(frame.height, 60);
  // 80 pixels of 3 bytes make rows of 240 bytes with no padding, so the 60 rows take 14400.
  EXPECT_EQ(frame.stride, 240);
  ASSERT_EQ(frame.pixels.size(), 240u * 60);
  EXPECT_GT(frame.pixels[0], 200);  // R first
  EXPECT_LT(frame.pixels[2], 60);

  // The same decoded picture is asked for again in the other layout, with no NextFrame between,
  // and the frame object is reused for it.
  ASSERT_TRUE(src->GetFrame(media::PixelFormat::BGRA, frame));
  EXPECT_EQ(frame.stride, 320);
  EXPECT_LT(frame.pixels[0], 60);  // B first
  EXPECT_GT(frame.pixels[2], 200);
  EXPECT_EQ(frame.pixels[3], 255);
}

// swscale writes whole blocks, past the end of a line whose width is not a
// multiple of its block: the picture handed on ends exactly where it should,
// for every width, scaled or not, in both layouts.
TEST(PictureConverter, WritesNothingPastThePicture) {
  // 1 to 64 meets every remainder of a block of up to 64 pixels; the three larger widths try
  // longer lines.
  std::vector<int> widths;
  for (int w = 1; w <= 64; ++w) widths.push_back(w);
  widths.insert(widths.end(), {426, 360, 1000});
  const int height = 240;
  RedPicture wide(640, 360);
  for (media::PixelFormat format : {media::PixelFormat::RGB24, media::PixelFormat::BGRA}) {
    const int bytesPerPixel = format == media::PixelFormat::BGRA ? 4 : 3;
    // One converter serves all widths of a layout, scaled and unscaled in turn, so whatever it
    // keeps from one call must not spoil the next.
    media::PictureConverter converter;
    for (int width : widths) {
      for (bool scaled : {true, false}) {
        SCOPED_TRACE(std::to_string(width) + (scaled ? " scaled" : " same size") +
                     (bytesPerPixel == 4 ? " BGRA" : " RGB24"));
        RedPicture same(width, height);
        const AVFrame& src = scaled ? *wide.frame : *same.frame;
        // The rows have no slack, so bytes written past the last row's end land on the guard page.
        const int stride = width * bytesPerPixel;
        GuardedBuffer dst(static_cast<size_t>(stride) * height);
        std::string error;
        ASSERT_TRUE(converter.Convert(src, width, height, format, dst.data(), stride, &error)) << error;
        EXPECT_TRUE(dst.FrontUntouched());
        // Red to the last byte: the picture's own rows were all written.
        const uint8_t* last = dst.data() + static_cast<size_t>(stride) * height - bytesPerPixel;
        // BGRA keeps red at byte 2 and blue at byte 0; RGB24 has them the other way round.
        const int red = bytesPerPixel == 4 ? last[2] : last[0];
        const int blue = bytesPerPixel == 4 ? last[0] : last[2];
        EXPECT_GT(red, 200);
        EXPECT_LT(blue, 60);
        if (bytesPerPixel == 4) {
          EXPECT_EQ(last[3], 255);
        }
      }
    }
  }
}

// The frames handed on keep to their stride, whatever the width.
TEST(VideoFrameSource, FramesOfOddWidthsAreWhole) {
  ScratchDir dir;
  fs::path clip = dir / "red.flv";
  ASSERT_TRUE(MakeColourClip(clip, 1, 0));
  for (int width : {1, 7, 13, 426, 1000}) {
    SCOPED_TRACE(width);
    auto f = OpenLocal(clip);
    ASSERT_TRUE(f);
    media::VideoSourceOptions options;
    options.width = width;
    options.height = 240;
    auto src = media::VideoFrameSource::Open(std::move(f), options);
    ASSERT_TRUE(src);
    ASSERT_TRUE(src->NextFrame());
    for (media::PixelFormat format : {media::PixelFormat::RGB24, media::PixelFormat::BGRA}) {
      media::VideoFrame frame;
      ASSERT_TRUE(src->GetFrame(format, frame));
      const int bytesPerPixel = format == media::PixelFormat::BGRA ? 4 : 3;
      EXPECT_EQ(frame.width, width);
      EXPECT_EQ(frame.height, 240);
      // Padding after a row is allowed here, so the last pixel is found through the stride: width
      // 7 in RGB24 with a stride of 21 puts it at 21 * 239 + 18 = 5037.
      ASSERT_GE(frame.stride, width * bytesPerPixel);
      ASSERT_EQ(frame.pixels.size(), static_cast<size_t>(frame.stride) * frame.height);
      const uint8_t* last = frame.pixels.data() + static_cast<size_t>(frame.stride) * (frame.height - 1) +
                            static_cast<size_t>(width - 1) * bytesPerPixel;
      EXPECT_GT(bytesPerPixel == 4 ? last[2] : last[0], 200);
    }
  }
}

// Frames come in the shape they are shown in, as ffmpeg shows them: turned
// upright by the display matrix and drawn with square pixels; a box asked for
// gets the picture fitted inside it in that shape.
TEST(VideoFrameSource, FramesComeTurnedUprightAndInTheirShownShape) {
  ScratchDir dir;
  for (const mediatest::ShownShape& c : mediatest::kShownShapes)
    for (const bool fit : {false, true}) {
      SCOPED_TRACE(mediatest::NameOf(c) + (fit ? " fitted" : ""));
      const fs::path clip = dir / "corner.mp4";
      ASSERT_TRUE(MakeCornerClip(clip, c.rotate, c.sar, c.size));
      auto f = OpenLocal(clip);
      ASSERT_TRUE(f);
      media::VideoSourceOptions options;
      if (fit) {
        options.width = mediatest::kFitBoxWidth;
        options.height = mediatest::kFitBoxHeight;
        options.fitInside = true;
      }
      auto src = media::VideoFrameSource::Open(std::move(f), options);
      ASSERT_TRUE(src);
      const int width = fit ? c.fitWidth : c.width, height = fit ? c.fitHeight : c.height;
      // The size is known from opening alone, before any picture is decoded.
      EXPECT_EQ(src->Width(), width);
      EXPECT_EQ(src->Height(), height);
      ASSERT_TRUE(src->NextFrame());
      for (media::PixelFormat format : {media::PixelFormat::RGB24, media::PixelFormat::BGRA}) {
        media::VideoFrame frame;
        ASSERT_TRUE(src->GetFrame(format, frame));
        EXPECT_EQ(frame.width, width);
        EXPECT_EQ(frame.height, height);
        // The size alone would not show a half turn, which keeps the sides as they were. The
        // corner the red patch ends up in does.
        EXPECT_EQ(RedCorner(frame.pixels.data(), frame.width, frame.height, frame.stride,
                            format == media::PixelFormat::BGRA ? 4 : 3),
                  c.corner);
      }
    }
}

TEST(VideoFrameSource, SnapshotWritesATemporaryFileThenPlacesIt) {
  ScratchDir dir;
  fs::path clip = dir / "clip.flv";
  ASSERT_TRUE(MakeColourClip(clip, 3, 2));
  auto src = OpenVideo(clip);
  ASSERT_TRUE(src);
  ASSERT_TRUE(src->Seek(3.5));
  fs::path image = dir / "shot.jpg";

  // The hook sees a complete picture under another name in the same folder.
  bool sawComplete = false;
  media::SnapshotOptions options;
  // The hook does the placing itself: it checks the finished temporary file while the target does
  // not exist yet, renames it, and returns true to report success.
  options.place = [&](const fs::path& temp, const fs::path& target) {
    Picture p;
    sawComplete =
        temp.parent_path() == dir.path() && temp != target && !fs::exists(target) && ReadJpeg(temp, p) && p.IsBlue();
    fs::rename(temp, target);
    return true;
  };
  std::string error;
  ASSERT_TRUE(src->Snapshot(image, options, &error)) << error;
  EXPECT_TRUE(sawComplete);
  Picture p;
  ASSERT_TRUE(ReadJpeg(image, p));
  EXPECT_EQ(p.width, 160);
  EXPECT_EQ(p.height, 120);
  EXPECT_TRUE(p.IsBlue());
  // OtherFiles leaves out the names given, so an empty list shows that the temporary file is gone.
  EXPECT_EQ(OtherFiles(dir.path(), {"clip.flv", "shot.jpg"}), std::vector<std::string>{});

  // The default replaces an older picture whole.
  WriteFile(image, "old");
  ASSERT_TRUE(src->Snapshot(image, {}, &error)) << error;
  ASSERT_TRUE(ReadJpeg(image, p));

  // Refused placement or an unusable folder: nothing is left behind.
  fs::remove(image);
  // This hook refuses and leaves the temporary file where it is, so removing it falls to Snapshot.
  options.place = [](const fs::path&, const fs::path&) { return false; };
  EXPECT_FALSE(src->Snapshot(image, options, &error));
  EXPECT_FALSE(src->Snapshot(dir / "no-such-folder" / "shot.jpg", {}, &error));
  EXPECT_EQ(OtherFiles(dir.path(), {"clip.flv"}), std::vector<std::string>{});
}
