#include "core/ThumbnailMaker.h"

#include <csignal>
#include <future>
#include <thread>

#include <sys/stat.h>

#include "tests/outside/media/MediaTestUtil.h"

using namespace mediatest;

namespace {

// A named pipe that stands for a video file whose data stops coming.
class StalledPipe {
 public:
  explicit StalledPipe(fs::path path) : path_(std::move(path)) {
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
  }
  ~StalledPipe() { Close(); }
  const fs::path& path() const { return path_; }
  // Waits for the reader (bounded), then sends `bytes` and keeps the pipe open.
  void OpenAndSend(const std::string& bytes) {
    for (int i = 0; i < 500 && fd_ < 0; ++i) {
      fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fd_, 0) << "nobody opened the pipe";
    fcntl(fd_, F_SETFL, 0);
    Send(bytes);
  }
  void Send(const std::string& bytes) { EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // True once no reader holds the pipe any more (bounded wait).
  bool ReaderGone() const {
    for (int i = 0; i < 500; ++i) {
      int probe = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      if (probe < 0 && errno == ENXIO) return true;
      if (probe >= 0) close(probe);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

constexpr size_t kFlvHeader = 13;  // signature, flags, header size, first tag size

}  // namespace

TEST(Thumbnail, TakesTheFrameAtThreeSecondsElseTheFirst) {
  ScratchDir dir;
  struct Case {
    std::string clip;
    double red, blue;
    std::string codec;
    bool wantBlue;
  };
  for (const Case& c : std::vector<Case>{{"long.flv", 3, 2, "libx264", true},
                                         {"long1.flv", 3, 2, "flv1", true},
                                         {"long.mp4", 3, 2, "libx264", true},
                                         {"short.flv", 2, 0, "libx264", false},
                                         {"short.mp4", 2, 0, "libx264", false}}) {
    SCOPED_TRACE(c.clip);
    fs::path video = dir / c.clip;
    ASSERT_TRUE(MakeColourClip(video, c.red, c.blue, c.codec));
    fs::path image = dir / (c.clip + ".jpg");
    ASSERT_TRUE(MakeThumbnail(video, image));
    Picture p;
    ASSERT_TRUE(ReadJpeg(image, p));
    EXPECT_EQ(p.width, 160);
    EXPECT_EQ(p.height, 120);
    EXPECT_EQ(p.IsBlue(), c.wantBlue) << p.R() << "," << p.G() << "," << p.B();
    EXPECT_EQ(p.IsRed(), !c.wantBlue);
    EXPECT_EQ(OtherFiles(dir.path(), {c.clip, c.clip + ".jpg"}), std::vector<std::string>{});
    fs::remove(video);
    fs::remove(image);
  }
}

// Success means a picture on disk, nothing less.
TEST(Thumbnail, NoPictureNoSuccess) {
  ScratchDir dir;
  fs::path audio = dir / "audio.flv";
  ASSERT_TRUE(MakeAudioClip(audio));
  fs::path video = dir / "video.flv";
  ASSERT_TRUE(MakeColourClip(video, 1, 0));
  WriteFile(dir / "notes.flv", "no video in here\n");
  WriteFile(dir / "empty.flv", "");
  fs::create_directory(dir / "folder.flv");
  std::string flv = ReadFile(video);
  WriteFile(dir / "header.flv", flv.substr(0, kFlvHeader));
  std::vector<std::string> inputs = {"audio.flv", "video.flv", "notes.flv", "empty.flv", "folder.flv", "header.flv"};

  struct Case {
    fs::path video, image;
  };
  for (const Case& c : std::vector<Case>{{audio, dir / "a.jpg"},
                                         {dir / "missing.flv", dir / "a.jpg"},
                                         {dir / "notes.flv", dir / "a.jpg"},
                                         {dir / "empty.flv", dir / "a.jpg"},
                                         {dir / "folder.flv", dir / "a.jpg"},
                                         {dir / "header.flv", dir / "a.jpg"},
                                         {video, dir / "no-such-folder" / "a.jpg"}}) {
    SCOPED_TRACE(c.video.filename().string() + " -> " + c.image.string());
    EXPECT_FALSE(MakeThumbnail(c.video, c.image));
    EXPECT_FALSE(fs::exists(c.image));
    EXPECT_EQ(OtherFiles(dir.path(), inputs), std::vector<std::string>{});
  }
}

// A download in progress or broken off: never a crash, and a true result
// always means a readable picture.
TEST(Thumbnail, TruncatedFiles) {
  ScratchDir dir;
  fs::path flvClip = dir / "clip.flv";
  fs::path mp4Clip = dir / "clip.mp4";
  ASSERT_TRUE(MakeColourClip(flvClip, 3, 2));
  ASSERT_TRUE(MakeColourClip(mp4Clip, 3, 2));
  std::string flv = ReadFile(flvClip), mp4 = ReadFile(mp4Clip);
  for (size_t cut : {size_t{100}, flv.size() / 3, flv.size() / 2, flv.size() - 7}) {
    for (const auto& [name, bytes] :
         {std::pair{"part.flv", flv.substr(0, cut)}, std::pair{"part.mp4", mp4.substr(0, cut)}}) {
      SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut));
      fs::path video = dir / name;
      WriteFile(video, bytes);
      fs::path image = dir / "part.jpg";
      Picture p;
      bool made = MakeThumbnail(video, image);
      EXPECT_EQ(made, ReadJpeg(image, p));
      fs::remove(image);
    }
  }
  EXPECT_EQ(OtherFiles(dir.path(), {"clip.flv", "clip.mp4", "part.flv", "part.mp4"}), std::vector<std::string>{});
}

// What a download holds when the engine asks for its picture: the first
// 102,400 bytes. In these FLV files the audio comes first and the first video
// frame a few milliseconds after the start; the bytes hold about half a
// second of video, so the picture is the first frame.
TEST(Thumbnail, StartOfADownloadedFlv) {
  ScratchDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> codecs;
  };
  for (const Case& c : std::vector<Case>{
           {"flv1-mp3.flv", {"-c:v", "flv1", "-g", "1", "-q:v", "1", "-c:a", "libmp3lame", "-ar", "44100"}},
           {"flv1-aac.flv", {"-c:v", "flv1", "-g", "1", "-q:v", "1", "-c:a", "aac"}}}) {
    SCOPED_TRACE(c.name);
    fs::path whole = dir / c.name;
    std::vector<std::string> args = {"ffmpeg",
                                     "-nostdin",
                                     "-v",
                                     "error",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "color=c=red:s=640x480:r=25:d=3",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "color=c=blue:s=640x480:r=25:d=2",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "sine=frequency=440:duration=5",
                                     "-filter_complex",
                                     "[0][1]concat=n=2:v=1:a=0[v]",
                                     "-map",
                                     "[v]",
                                     "-map",
                                     "2"};
    args.insert(args.end(), c.codecs.begin(), c.codecs.end());
    args.push_back(whole.string());
    ASSERT_TRUE(RunTool(args));
    const std::string flv = ReadFile(whole);
    ASSERT_GT(flv.size(), 4 * 102400u) << "the start must not hold the frame at 3 s";
    fs::path part = dir / ("part-" + c.name);
    WriteFile(part, flv.substr(0, 102400));
    fs::path image = dir / (c.name + ".jpg");
    ASSERT_TRUE(MakeThumbnail(part, image));
    Picture p;
    ASSERT_TRUE(ReadJpeg(image, p));
    EXPECT_TRUE(p.IsRed()) << p.R() << "," << p.G() << "," << p.B();
  }
}

TEST(Thumbnail, ExistingPictureIsKept) {
  ScratchDir dir;
  fs::path video = dir / "clip.flv";
  ASSERT_TRUE(MakeColourClip(video, 1, 0));
  fs::path image = dir / "clip.jpg";
  WriteFile(image, "an older picture");
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(image, old);
  EXPECT_FALSE(MakeThumbnail(video, image));
  EXPECT_EQ(ReadFile(image), "an older picture");
  EXPECT_EQ(fs::last_write_time(image), old);
}

// The data stops after the FLV header; the rest arrives only after the
// caller gave up.
class StalledThumbnail : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path clip = dir / "clip.flv";
    ASSERT_TRUE(MakeColourClip(clip, 3, 2));
    flv = ReadFile(clip);
  }
  void SendHeader() { pipe.OpenAndSend(flv.substr(0, kFlvHeader)); }
  void SendRestAndClose() {
    pipe.Send(flv.substr(kFlvHeader));
    pipe.Close();
  }
  void ExpectNothingWritten() {
    EXPECT_FALSE(fs::exists(image));
    EXPECT_EQ(OtherFiles(dir.path(), {"clip.flv", "stall.flv"}), std::vector<std::string>{});
  }

  ScratchDir dir;
  std::string flv;
  fs::path image = dir / "stall.jpg";
  StalledPipe pipe{dir / "stall.flv"};
};

// A video file swapped for a FIFO is refused at once: the worker never waits
// for a writer, holds no reader on the pipe and writes nothing.
TEST_F(StalledThumbnail, FifoIsRefusedWithoutWaitingForAWriter) {
  TGetThumbnailThd thread(pipe.path(), image);
  EXPECT_TRUE(thread.wait(TGetThumbnailThd::kWaitMs));
  EXPECT_FALSE(thread.written());
  EXPECT_FALSE(MakeThumbnail(pipe.path(), image));
  ASSERT_TRUE(pipe.ReaderGone());
  ExpectNothingWritten();
}

// A picture that changes size inside the file (320x16, then 16x240 from 1 s)
// gives the frame at 3 s; a source over 8192 pixels a side gives none.
TEST(Thumbnail, PictureSizeChangesAndTheSizeBound) {
  ScratchDir dir;
  ASSERT_TRUE(MakeColourClip(dir / "wide.flv", 1, 0, "flv1", "320x16"));
  ASSERT_TRUE(MakeColourClip(dir / "tall.flv", 0, 3, "flv1", "16x240"));
  {
    std::ofstream list(dir / "list.txt");
    list << "file '" << (dir / "wide.flv").string() << "'\nfile '" << (dir / "tall.flv").string() << "'\n";
  }
  ASSERT_TRUE(RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i",
                       (dir / "list.txt").string(), "-c", "copy", (dir / "joined.flv").string()}));
  ASSERT_TRUE(MakeThumbnail(dir / "joined.flv", dir / "joined.jpg"));
  Picture p;
  ASSERT_TRUE(ReadJpeg(dir / "joined.jpg", p));
  EXPECT_EQ(p.width, 320);
  EXPECT_TRUE(p.IsBlue());

  ASSERT_TRUE(MakeColourClip(dir / "huge.flv", 0.2, 0, "flv1", "8200x16"));
  EXPECT_FALSE(MakeThumbnail(dir / "huge.flv", dir / "huge.jpg"));
  EXPECT_FALSE(fs::exists(dir / "huge.jpg"));
}

// A thumbnail shows the picture as it is shown: a phone's video flagged to be
// turned comes upright, wide pixels come wide.
TEST(Thumbnail, TurnedAndWidePixelPicturesComeInTheirShownShape) {
  ScratchDir dir;
  for (const mediatest::ShownShape& c : mediatest::kShownShapes) {
    SCOPED_TRACE(mediatest::NameOf(c));
    const fs::path video = dir / "phone.mp4", image = dir / "phone.jpg";
    ASSERT_TRUE(MakeCornerClip(video, c.rotate, c.sar, c.size));
    ASSERT_TRUE(MakeThumbnail(video, image));
    Picture p;
    ASSERT_TRUE(ReadJpeg(image, p));
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
    EXPECT_EQ(RedCorner(p.rgb.data(), p.width, p.height, p.width * 3, 3), c.corner);
    fs::remove(image);
  }
}
