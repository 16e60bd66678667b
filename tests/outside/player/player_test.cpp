// The player layer on FLV files made by ffmpeg, offscreen: it plays, its
// position advances, a seek lands on the right picture, the end is signalled.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include "outside/player/AudioOutput.h"
#include "outside/player/Player.h"
#include "outside/player/VideoView.h"
#include "tests/outside/media/MediaTestUtil.h"
#include "tests/outside/media/SoundTestUtil.h"
#include "tests/support/QtTestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::PumpUntil;

// The bound of a wait for something that must happen: a safety net for a
// loaded machine, never a measure.
constexpr int kEventMs = 60000;

QApplication& App() { return testsupport::ProgramApp<QApplication>("player_test"); }

// Red for the first second, blue for the second, with a tone throughout.
bool MakeRedBlueFlv(const fs::path& out) {
  return mediatest::RunTool({"ffmpeg",
                             "-nostdin",
                             "-v",
                             "error",
                             "-y",
                             "-f",
                             "lavfi",
                             "-i",
                             "color=c=red:s=160x120:r=25:d=1",
                             "-f",
                             "lavfi",
                             "-i",
                             "color=c=blue:s=160x120:r=25:d=1",
                             "-f",
                             "lavfi",
                             "-i",
                             "sine=frequency=440:duration=2",
                             "-filter_complex",
                             "[0][1]concat=n=2:v=1:a=0[v]",
                             "-map",
                             "[v]",
                             "-map",
                             "2:a",
                             "-c:v",
                             "libx264",
                             "-pix_fmt",
                             "yuv420p",
                             "-c:a",
                             "aac",
                             "-f",
                             "flv",
                             out.string()});
}

class PlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    App();
    dir_ = new mediatest::ScratchDir();
    clip_ = new fs::path(dir_->path() / "clip.flv");
    ASSERT_TRUE(MakeRedBlueFlv(*clip_));
  }
  static void TearDownTestSuite() {
    delete clip_;
    delete dir_;
  }
  void SetUp() override {
    panel_.resize(320, 240);
    player_.setVideoWidget(&panel_);
    QObject::connect(&player_, &player::Player::positionChanged, [this](double s) { positions_.push_back(s); });
    QObject::connect(&player_, &player::Player::ended, [this] { ++ends_; });
  }

  // The centre pixel of what the panel shows.
  QRgb Centre() const {
    auto* view = panel_.findChild<player::VideoView*>();
    if (!view || view->frame().isNull()) return 0;
    const QImage& f = view->frame();
    return f.pixel(f.width() / 2, f.height() / 2);
  }
  static bool IsBlue(QRgb c) { return c && qBlue(c) > 180 && qRed(c) < 80; }
  static bool IsRed(QRgb c) { return c && qRed(c) > 180 && qBlue(c) < 80; }

  static mediatest::ScratchDir* dir_;
  static fs::path* clip_;
  QWidget panel_;
  player::Player player_;
  std::vector<double> positions_;
  int ends_ = 0;
};

mediatest::ScratchDir* PlayerTest::dir_ = nullptr;
fs::path* PlayerTest::clip_ = nullptr;

TEST_F(PlayerTest, PlaysWithAdvancingPositionAndSignalsTheEnd) {
  QString error;
  ASSERT_TRUE(player_.play(QString::fromStdString(clip_->string()), &error)) << error.toStdString();
  EXPECT_EQ(player_.isActive(), player::Player::kPlaying);
  EXPECT_TRUE(player_.hasVideo());
  EXPECT_TRUE(player_.hasAudio());
  EXPECT_EQ(player_.videoSize(), QSize(160, 120));
  EXPECT_NEAR(player_.duration(), 2.0, 0.2);

  ASSERT_TRUE(PumpUntil([&] { return IsRed(Centre()); }, 3000));
  ASSERT_TRUE(PumpUntil([&] { return ends_ > 0; }, 8000));
  EXPECT_EQ(ends_, 1);
  // The second half was shown before the end.
  EXPECT_TRUE(IsBlue(Centre()));
  ASSERT_GE(positions_.size(), 3u);
  for (size_t i = 1; i < positions_.size(); ++i) EXPECT_GE(positions_[i], positions_[i - 1]);
  EXPECT_GT(positions_.back(), 1.5);
  EXPECT_EQ(player_.isActive(), player::Player::kPaused);
  EXPECT_NEAR(player_.playedTime(), player_.duration(), 0.3);

  // Playing again after the end starts from the beginning.
  EXPECT_TRUE(player_.resume());
  ASSERT_TRUE(PumpUntil([&] { return IsRed(Centre()); }, 3000));
  EXPECT_LT(player_.playedTime(), 1.0);
}

TEST_F(PlayerTest, SeekLandsOnItsPictureWhetherPausedOrPlaying) {
  ASSERT_TRUE(player_.play(QString::fromStdString(clip_->string())));
  ASSERT_TRUE(PumpUntil([&] { return IsRed(Centre()); }, 3000));
  ASSERT_TRUE(player_.pause());
  EXPECT_FALSE(player_.pause());
  EXPECT_EQ(player_.isActive(), player::Player::kPaused);

  struct Case {
    double to;
    bool blue;
  } cases[] = {{1.5, true}, {0.2, false}, {1.2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    positions_.clear();
    ASSERT_TRUE(player_.seek(c.to));
    ASSERT_TRUE(PumpUntil([&] { return c.blue ? IsBlue(Centre()) : IsRed(Centre()); }, 2000));
    EXPECT_EQ(player_.isActive(), player::Player::kPaused);
    EXPECT_NEAR(player_.playedTime(), c.to, 0.01);
    ASSERT_FALSE(positions_.empty());
    EXPECT_DOUBLE_EQ(positions_.front(), c.to);
  }

  // While playing, a seek keeps playing from the target.
  ASSERT_TRUE(player_.resume());
  ASSERT_TRUE(player_.seek(0.1));
  ASSERT_TRUE(PumpUntil([&] { return IsRed(Centre()); }, 2000));
  EXPECT_EQ(player_.isActive(), player::Player::kPlaying);
  ASSERT_TRUE(PumpUntil([&] { return player_.playedTime() > 0.4; }, 2000));
  EXPECT_LT(player_.playedTime(), 1.5);

  // A seek past the end is clamped to it before it is made: the position it
  // announces is the end itself, not the target asked for.
  positions_.clear();
  ASSERT_TRUE(player_.seek(100.0));
  ASSERT_GT(player_.duration(), 0.0);
  ASSERT_FALSE(positions_.empty());
  EXPECT_DOUBLE_EQ(positions_.front(), player_.duration());
  EXPECT_LE(player_.playedTime(), player_.duration());
}

TEST_F(PlayerTest, StopEndsWithoutTheEndSignalAndForgetsTheFile) {
  ASSERT_TRUE(player_.play(QString::fromStdString(clip_->string())));
  ASSERT_TRUE(PumpUntil([&] { return !positions_.empty(); }, 2000));
  player_.stop();
  EXPECT_EQ(player_.isActive(), player::Player::kIdle);
  EXPECT_FALSE(player_.pause());
  EXPECT_FALSE(player_.seek(1.0));
  PumpUntil([] { return false; }, 300);
  EXPECT_EQ(ends_, 0);
}

// A frame that comes later than its length is dropped before it is
// converted and turned, so the picture catches up with the clock the sound
// follows. The clock stands still after the first picture, then jumps 3 s
// on: the pictures between are dropped unconverted, and the one at the
// clock's time is shown.
TEST_F(PlayerTest, LateFramesAreDroppedBeforeTheirConversion) {
  const fs::path clip = dir_->path() / "red4s.mp4";
  ASSERT_TRUE(mediatest::MakeColourClip(clip, 4, 0));  // 25 frames a second
  // Kept by the player too: its threads may read the clock after a failed
  // assertion has left this body.
  auto movedOnNs = std::make_shared<std::atomic<int64_t>>(0);
  player::PlayerOptions options;
  options.audio = false;
  options.clock = [movedOnNs, start = std::chrono::steady_clock::now()] {
    return start + std::chrono::nanoseconds(movedOnNs->load());
  };
  QString error;
  ASSERT_TRUE(player_.play(QString::fromStdString(clip.string()), &error, options)) << error.toStdString();
  ASSERT_TRUE(PumpUntil([&] { return player_.videoCounts().shown == 1; }, kEventMs));
  // The clock stands still: the second frame waits for its turn.
  player::Player::VideoCounts counts = player_.videoCounts();
  EXPECT_EQ(counts.converted, 1);
  EXPECT_EQ(counts.dropped, 0);
  EXPECT_DOUBLE_EQ(counts.pictureTime, 0.0);

  *movedOnNs = 3'010'000'000;
  ASSERT_TRUE(PumpUntil([&] { return player_.videoCounts().pictureTime > 2.99; }, kEventMs));
  counts = player_.videoCounts();
  EXPECT_NEAR(counts.pictureTime, 3.0, 1e-6);
  // Frames 0 to 3.0 s, 76 of them: each converted or dropped, and all but a
  // few of those the jump passed dropped unconverted.
  EXPECT_EQ(counts.converted + counts.dropped, 76);
  EXPECT_GE(counts.dropped, 60);
  player_.stop();
}

// Counts the bytes of sound the player hands on.
class CountingOutput final : public player::AudioOutput {
 public:
  CountingOutput(player::AudioFormatSpec spec, std::atomic<size_t>& bytes) : spec_(spec), bytes_(bytes) {}
  player::AudioFormatSpec format() const override { return spec_; }
  bool isDevice() const override { return false; }
  void start() override {}
  void suspend() override {}
  void resume() override {}
  void stop() override {}
  void setVolume(int) override {}
  void write(const uint8_t*, size_t size) override { bytes_ += size; }
  void clear() override {}
  size_t buffered() const override { return 0; }

 private:
  player::AudioFormatSpec spec_;
  std::atomic<size_t>& bytes_;
};

// Sound that changes rate and channels inside the file (four clips joined)
// plays to its end, all of it, in the output's one format.
TEST_F(PlayerTest, SoundChangingInsideTheFilePlaysWhole) {
  const fs::path joined = dir_->path() / "joined-sound.flv";
  std::vector<soundtest::SoundPart> parts;
  ASSERT_TRUE(soundtest::MakeJoinedSoundFlv(joined, parts));
  const double seconds = soundtest::TotalSeconds(soundtest::DecodeSound(joined));

  std::atomic<size_t> bytes{0};
  player::AudioFormatSpec spec;
  player::PlayerOptions options;
  options.audioOutput = [&](int rate, int channels) {
    spec = {rate, std::clamp(channels, 1, 2)};
    return std::make_unique<CountingOutput>(spec, bytes);
  };
  QString error;
  ASSERT_TRUE(player_.play(QString::fromStdString(joined.string()), &error, options)) << error.toStdString();
  ASSERT_TRUE(PumpUntil([&] { return ends_ > 0; }, 20000));
  player_.stop();
  ASSERT_GT(spec.sampleRate, 0);
  const double played = static_cast<double>(bytes.load()) / (spec.sampleRate * spec.channels * 2);
  double slack = 0.0;
  for (const soundtest::SoundPart& part : parts) slack += part.longestFrame;
  EXPECT_NEAR(played, seconds, slack);
}

// A picture that changes size inside the file (red 320x16, then blue 16x240)
// plays to its end in the size of its first picture; one over 8192 pixels a
// side is refused.
TEST_F(PlayerTest, PictureSizeChangingInsideTheFilePlaysAndTheSizeBoundHolds) {
  const fs::path dir = dir_->path();
  ASSERT_TRUE(mediatest::MakeColourClip(dir / "wide.flv", 1, 0, "flv1", "320x16"));
  ASSERT_TRUE(mediatest::MakeColourClip(dir / "tall.flv", 0, 1, "flv1", "16x240"));
  {
    std::ofstream list(dir / "list.txt");
    list << "file '" << (dir / "wide.flv").string() << "'\nfile '" << (dir / "tall.flv").string() << "'\n";
  }
  ASSERT_TRUE(mediatest::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i",
                                  (dir / "list.txt").string(), "-c", "copy", (dir / "joined.flv").string()}));
  QString error;
  ASSERT_TRUE(player_.play(QString::fromStdString((dir / "joined.flv").string()), &error)) << error.toStdString();
  EXPECT_EQ(player_.videoSize(), QSize(320, 16));
  ASSERT_TRUE(PumpUntil([&] { return ends_ > 0; }, 8000));
  EXPECT_TRUE(IsBlue(Centre()));

  ASSERT_TRUE(mediatest::MakeColourClip(dir / "huge.flv", 0.2, 0, "flv1", "8200x16"));
  EXPECT_FALSE(player_.play(QString::fromStdString((dir / "huge.flv").string()), &error));
  EXPECT_TRUE(error.contains("8200x16"));
}

// A phone's video flagged to be turned plays upright, and wide pixels play
// wide: the panel gets the picture in the shape it is shown in. Turning it
// takes no filter library: a player that only shows pictures does not load
// libavfilter and all Debian's build of it brings.
TEST_F(PlayerTest, TurnedAndWidePixelPicturesPlayInTheirShownShape) {
  for (const mediatest::ShownShape& c : mediatest::kShownShapes) {
    SCOPED_TRACE(mediatest::NameOf(c));
    const fs::path clip = dir_->path() / "phone.mp4";
    ASSERT_TRUE(mediatest::MakeCornerClip(clip, c.rotate, c.sar, c.size));
    QString error;
    ASSERT_TRUE(player_.play(QString::fromStdString(clip.string()), &error)) << error.toStdString();
    EXPECT_EQ(player_.videoSize(), QSize(c.width, c.height));
    auto* view = panel_.findChild<player::VideoView*>();
    ASSERT_TRUE(view);
    ASSERT_TRUE(PumpUntil([&] { return !view->frame().isNull(); }, kEventMs));
    const QImage frame = view->frame().convertToFormat(QImage::Format_RGB888);
    EXPECT_EQ(frame.size(), QSize(c.width, c.height));
    EXPECT_EQ(mediatest::RedCorner(frame.constBits(), frame.width(), frame.height(),
                                   static_cast<int>(frame.bytesPerLine()), 3),
              c.corner);
    player_.stop();
  }
  const std::string maps = mediatest::ReadFile("/proc/self/maps");
  ASSERT_NE(maps.find("libavcodec"), std::string::npos);
  EXPECT_EQ(maps.find("libavfilter"), std::string::npos);
}

TEST_F(PlayerTest, RefusesWhatCannotBePlayedAndPlaysSoundAlone) {
  const fs::path dir = dir_->path();
  mediatest::WriteFile(dir / "noise.flv", std::string(4096, '\x5a'));
  mediatest::WriteFile(dir / "empty.flv", "");
  mediatest::WriteFile(dir / "header.flv", std::string("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13));
  ASSERT_EQ(mkfifo((dir / "fifo.flv").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.flv");
  // The FIFO never gets a writer: a play() that opened it would never return.
  for (const char* name : {"missing.flv", "noise.flv", "empty.flv", "header.flv", "fifo.flv", "folder.flv"}) {
    SCOPED_TRACE(name);
    QString error;
    EXPECT_FALSE(player_.play(QString::fromStdString((dir / name).string()), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(player_.isActive(), player::Player::kIdle);
  }

  ASSERT_TRUE(mediatest::MakeAudioClip(dir / "tone.m4a"));
  ASSERT_TRUE(player_.play(QString::fromStdString((dir / "tone.m4a").string())));
  EXPECT_FALSE(player_.hasVideo());
  EXPECT_TRUE(player_.hasAudio());
  ASSERT_TRUE(player_.seek(1.5));
  ASSERT_TRUE(PumpUntil([&] { return ends_ > 0; }, 4000));
}

}  // namespace
