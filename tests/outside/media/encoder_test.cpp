// The media layer's encoder side: every output format of the table from FLV
// and MP4 sources made by ffmpeg, checked with ffprobe and flvmeta; plain
// copies packet for packet; the format table against the linked FFmpeg.
#include "outside/media/Convert.h"
#include "outside/media/EncoderFormats.h"
#include "tests/converter/ToolRun.h"
#include "tests/outside/media/SoundTestUtil.h"
#include "tests/support/TestSupport.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

using convtest::Probe;
namespace fs = std::filesystem;

namespace {

class EncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::ScratchDir("qw-encoder");
    flv_ = (dir_->path() / "clip.flv").string();
    mp4_ = (dir_->path() / "clip.mp4").string();
    flv48_ = (dir_->path() / "clip48.flv").string();
    ASSERT_TRUE(convtest::MakeClip(flv_, 2, "320x240", 15, {"-c:v", "flv1", "-c:a", "libmp3lame"}));
    ASSERT_TRUE(
        convtest::MakeClip(mp4_, 2, "320x240", 25, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}, 48000));
    ASSERT_TRUE(
        convtest::MakeClip(flv48_, 2, "320x240", 25, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}, 48000));
  }
  static void TearDownTestSuite() { delete dir_; }

  // Converts through the media layer; true when the end event said finished.
  static bool Convert(const std::string& src, const fs::path& out, const TEncodeParam& p, std::string* error,
                      bool flvRates = false) {
    const bool copy = p.OutputFourCC == StringToFourCC("COPY");
    auto v = media::VideoStreamSource::Open(src, copy);
    auto a = media::AudioFrameSource::Open(src, copy);
    if (a) a->processing.flvRates = flvRates;
    auto enc = media::Encoder::Create(v, a);
    if (!enc) return false;
    enc->SetOutputFile(out);
    enc->SetEncodeParam(p);
    std::mutex mu;
    std::condition_variable cv;
    int end = -1;
    int r = enc->Start(0.0, 2.0, 0, [&](int channel, int code, const media::EncodeProgress*) {
      if (channel != media::kEncoderChannelEnd) return;
      std::lock_guard lk(mu);
      end = code;
      cv.notify_all();
    });
    if (r != 0) {
      *error = enc->LastError();
      return false;
    }
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return end >= 0; });
    *error = enc->LastError();
    return end == media::kEncoderEndFinished;
  }

  static TEncodeParam Param(FourCC container, FourCC v, FourCC a) {
    TEncodeParam p = MakeZeroed<TEncodeParam>();
    p.OutputFourCC = container;
    p.VFourCC = v;
    p.AFourCC = a;
    p.NoVideo = v ? 0 : -1;
    p.NoAudio = a ? 0 : -1;
    p.BitsPerSample = 16;
    return p;
  }

  void EveryFormat(const std::string& src);

  static testsupport::ScratchDir* dir_;
  static std::string flv_, mp4_, flv48_;
  testsupport::ScratchDir out_{"qw-encoder-out"};
};

testsupport::ScratchDir* EncoderTest::dir_ = nullptr;
std::string EncoderTest::flv_, EncoderTest::mp4_, EncoderTest::flv48_;

// The extension of a container, for the output name.
std::string ExtensionOf(const std::string& container) {
  static const std::map<std::string, std::string> ext = {
      {"flv ", ".flv"}, {"mp4 ", ".mp4"}, {"avi ", ".avi"}, {"3gp ", ".3gp"}, {"mpg1", ".mpg"},
      {"mpg2", ".vob"}, {"wmv ", ".wmv"}, {"mov ", ".mov"}, {"mkv ", ".mkv"}, {"webm", ".webm"},
      {"ogg ", ".ogv"}, {"mp3 ", ".mp3"}, {"wav ", ".wav"}, {"m4a ", ".m4a"}};
  auto it = ext.find(container);
  return it == ext.end() ? ".out" : it->second;
}

TEST(EncoderFormats, TableHoldsItsRules) {
  const EncoderFormatTable& table = media::EncoderFormats();
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(IndexOfFourCC(table, StringToFourCC("flv ")), 0);
  EXPECT_EQ(IndexOfFourCC(table, StringToFourCC("none")), -1);
  EXPECT_GE(IndexOfFourCC(table, StringToFourCC("COPY")), 0);
  std::set<FourCC> seen;
  for (const EncoderFormat& f : table) {
    EXPECT_TRUE(seen.insert(f.fourCC).second) << FourCCToString(f.fourCC);
    for (const auto* list : {&f.audio, &f.video})
      for (const EncoderCodec& c : *list) {
        EXPECT_LE(c.name.size(), 64u);
        EXPECT_NE(media::FFmpegEncoderFor(c.fourCC), nullptr) << FourCCToString(c.fourCC);
      }
    if (f.fourCC != StringToFourCC("COPY")) {
      EXPECT_NE(media::FFmpegMuxerFor(f.fourCC), nullptr);
    }
  }
  // Audio-only formats have no video list; COPY has neither.
  const EncoderFormat& mp3 = table[static_cast<std::size_t>(IndexOfFourCC(table, StringToFourCC("mp3 ")))];
  EXPECT_TRUE(mp3.video.empty());
  EXPECT_FALSE(mp3.audio.empty());
  // Every code is exactly four characters, so padded and packed texts agree.
  int n = 0;
  const media::FormatRow* rows = media::FormatRows(&n);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(std::strlen(rows[i].container), 4u);
    for (const char* const* list : {rows[i].audio, rows[i].video}) {
      for (int j = 0; j < 4 && list[j]; ++j) {
        EXPECT_EQ(std::strlen(list[j]), 4u);
      }
    }
  }
  // This Debian build has every encoder and muxer the rows name.
  int m = 0;
  const media::CodecRow* codecs = media::CodecRows(&m);
  for (int i = 0; i < m; ++i)
    EXPECT_NE(media::FFmpegEncoderFor(StringToFourCC(codecs[i].code)), nullptr) << codecs[i].encoder;
  EXPECT_EQ(media::EncoderFormats().size(), static_cast<std::size_t>(n));
}

// A format that loses every codec of a list it had is dropped whole.
TEST(EncoderFormats, FormatLosingAListIsDroppedWhole) {
  const media::FormatRow rows[] = {
      {"aaaa", "mp4", true, true, {"ZZZZ"}, {"H264"}},          // audio list lost
      {"bbbb", "mp4", true, true, {"AAC ", "ZZZZ"}, {"H264"}},  // one codec lost, kept
      {"cccc", "no-such-muxer", true, true, {"AAC "}, {"H264"}},
      {"dddd", "mp3", true, false, {"MP3 "}, {}},
  };
  EncoderFormatTable t = media::BuildEncoderFormats(rows, 4);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].fourCC, StringToFourCC("bbbb"));
  EXPECT_EQ(t[0].audio.size(), 1u);
  EXPECT_EQ(t[1].fourCC, StringToFourCC("dddd"));
  EXPECT_TRUE(t[1].video.empty());
}

// Every format of the table, with its first codecs, from a source.
void EncoderTest::EveryFormat(const std::string& src) {
  for (const EncoderFormat& f : media::EncoderFormats()) {
    if (f.fourCC == StringToFourCC("COPY")) continue;
    const std::string container = FourCCToString(f.fourCC);
    {
      SCOPED_TRACE(container + " from " + src);
      TEncodeParam p =
          Param(f.fourCC, f.video.empty() ? 0 : f.video[0].fourCC, f.audio.empty() ? 0 : f.audio[0].fourCC);
      p.Width = 176;
      p.Height = 144;
      p.FrameRate = 25.0;
      p.SampleRate = 22050;
      p.Channels = 1;
      p.AudioBitrate = 64000;
      const bool mpeg = container == "mpg1" || container == "mpg2";
      const bool wantRate =
          !(container == "wmv " || mpeg || container == "webm" || container == "ogg " || container == "mkv ");
      const fs::path out = out_.path() / ("out" + ExtensionOf(container));
      std::string error;
      ASSERT_TRUE(Convert(src, out, p, &error)) << error;
      auto video = convtest::ProbeStream(out.string(), "v");
      auto audio = convtest::ProbeStream(out.string(), "a");
      if (!f.video.empty()) {
        EXPECT_EQ(video["width"], "176");
        EXPECT_EQ(video["height"], "144");
        EXPECT_EQ(video["r_frame_rate"], "25/1");
        EXPECT_FALSE(video["codec_name"].empty());
      } else {
        EXPECT_TRUE(video.empty());
      }
      // MPEG-1/2 audio and the fixed-rate codecs snap to the rates they take.
      if (wantRate) {
        EXPECT_EQ(audio["sample_rate"], "22050");
      }
      EXPECT_EQ(audio["channels"], "1");
      if (container == "flv ") {
        EXPECT_EQ(convtest::RunTool({"flvmeta", "--check", out.string()}).code, 0);
        EXPECT_EQ(video["codec_name"], "flv1");
        EXPECT_EQ(audio["codec_name"], "mp3");
      }
      std::error_code ec;
      fs::remove(out, ec);
      EXPECT_TRUE(fs::is_empty(out_.path()));
    }
  }
}

TEST_F(EncoderTest, EveryFormatFromFlvProbesAsAsked) { EveryFormat(flv_); }
TEST_F(EncoderTest, EveryFormatFromMp4ProbesAsAsked) { EveryFormat(mp4_); }

// Video frames of a file as ffprobe decodes them.
int FrameCount(const fs::path& file) {
  auto r = convtest::RunTool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                              "stream=nb_read_frames", "-of", "default=noprint_wrappers=1:nokey=1", file.string()});
  return r.code == 0 ? std::atoi(r.out.c_str()) : -1;
}

using soundtest::JoinParts;

// A picture that changes size (1 s at 320x16, then 2 s at 16x240) or pixel
// layout (4:2:0, then 4:4:4) inside the file: every format of the table, at
// a set size and at the source's, gets every frame through the filters, and
// nothing is written past a buffer (the sanitized copy of this test).
TEST_F(EncoderTest, PictureThatChangesInsideTheFileGoesIntoEveryFormat) {
  const fs::path dir = out_.path();
  const fs::path sizes = dir / "sizes.flv", layouts = dir / "layouts.avi";
  ASSERT_TRUE(convtest::MakeClip((dir / "wide.flv").string(), 1, "320x16", 25, {"-c:v", "flv1", "-c:a", "libmp3lame"}));
  ASSERT_TRUE(convtest::MakeClip((dir / "tall.flv").string(), 2, "16x240", 25, {"-c:v", "flv1", "-c:a", "libmp3lame"}));
  ASSERT_TRUE(JoinParts({dir / "wide.flv", dir / "tall.flv"}, sizes));
  ASSERT_TRUE(convtest::MakeClip((dir / "p420.avi").string(), 1, "64x48", 25,
                                 {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-c:a", "pcm_s16le"}));
  ASSERT_TRUE(convtest::MakeClip((dir / "p444.avi").string(), 2, "64x48", 25,
                                 {"-c:v", "mjpeg", "-pix_fmt", "yuvj444p", "-c:a", "pcm_s16le"}));
  ASSERT_TRUE(JoinParts({dir / "p420.avi", dir / "p444.avi"}, layouts));
  for (const fs::path& src : {sizes, layouts}) {
    // As many frames as ffmpeg gives for the same job.
    const fs::path theirs = dir / "ffmpeg.mkv";
    ASSERT_EQ(convtest::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src.string(), "-vf",
                                 "scale=320:240,fps=25/1", "-c:v", "mpeg4", "-an", theirs.string()})
                  .code,
              0);
    const int frames = FrameCount(theirs);
    for (const EncoderFormat& f : media::EncoderFormats()) {
      if (f.fourCC == StringToFourCC("COPY") || f.video.empty()) continue;
      for (const int width : {320, 0}) {
        const std::string container = FourCCToString(f.fourCC);
        SCOPED_TRACE(container + " at width " + std::to_string(width) + " from " + src.filename().string());
        TEncodeParam p = Param(f.fourCC, f.video[0].fourCC, 0);
        p.Width = width;
        p.Height = width ? 240 : 0;
        p.FrameRate = 25.0;
        const fs::path out = dir / ("out" + ExtensionOf(container));
        std::string error;
        ASSERT_TRUE(Convert(src.string(), out, p, &error)) << error;
        EXPECT_NEAR(FrameCount(out), frames, 1);  // the frame-rate filter may round the join either way
        fs::remove(out);
      }
    }
  }
}

// Sound that changes rate and channels inside the file (four clips joined):
// every format of the table, at a set rate and layout and at the source's,
// gets all of it, in one rate and layout of its own, through a graph built
// again at each change (nothing written past a buffer in the sanitized copy).
TEST_F(EncoderTest, SoundThatChangesInsideTheFileGoesIntoEveryFormat) {
  const fs::path src = out_.path() / "joined.flv";
  std::vector<soundtest::SoundPart> parts;
  ASSERT_TRUE(soundtest::MakeJoinedSoundFlv(src, parts));
  const double seconds = soundtest::TotalSeconds(soundtest::DecodeSound(src));
  for (const EncoderFormat& f : media::EncoderFormats()) {
    if (f.fourCC == StringToFourCC("COPY") || f.audio.empty()) continue;
    for (const bool set : {true, false}) {
      const std::string container = FourCCToString(f.fourCC);
      SCOPED_TRACE(container + (set ? " at 22050 Hz mono" : " at the source's rate and layout"));
      TEncodeParam p = Param(f.fourCC, f.video.empty() ? 0 : f.video[0].fourCC, f.audio[0].fourCC);
      p.Width = 160;
      p.Height = 120;
      p.FrameRate = 25.0;
      p.SampleRate = set ? 22050 : 0;
      p.Channels = set ? 1 : 0;
      const fs::path out = out_.path() / ("out" + ExtensionOf(container));
      std::string error;
      ASSERT_TRUE(Convert(src.string(), out, p, &error)) << error;
      const std::vector<soundtest::SoundPart> sound = soundtest::DecodeSound(out);
      ASSERT_EQ(sound.size(), 1u) << "one rate and layout throughout";
      EXPECT_EQ(std::to_string(sound[0].rate), Probe(out.string(), "a", "sample_rate"));
      if (set) {
        EXPECT_EQ(sound[0].channels, 1);
      }
      // As long as the source's, within a frame (the source's or the
      // output's) of each of its parts.
      double slack = 0.0;
      for (const soundtest::SoundPart& part : parts) slack += std::max(part.longestFrame, sound[0].longestFrame);
      EXPECT_NEAR(sound[0].seconds, seconds, slack);
      fs::remove(out);
    }
  }
}

// Every frame of the source comes out, as many as ffmpeg gives for the same job.
TEST_F(EncoderTest, LastFrameIsKept) {
  const fs::path out = out_.path() / "all.mp4", theirs = out_.path() / "ffmpeg.mp4";
  TEncodeParam p = Param(StringToFourCC("mp4 "), StringToFourCC("H264"), StringToFourCC("AAC "));
  p.FrameRate = 25.0;
  std::string error;
  ASSERT_TRUE(Convert(mp4_, out, p, &error)) << error;
  ASSERT_EQ(convtest::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", mp4_, "-vf", "fps=25/1,format=yuv420p",
                               "-c:v", "libx264", "-c:a", "aac", theirs.string()})
                .code,
            0);
  EXPECT_EQ(FrameCount(theirs), 50);
  EXPECT_EQ(FrameCount(out), FrameCount(theirs));
}

// The flv flag snaps MP3 to the rates FLV takes; H.263 snaps to its sizes.
TEST_F(EncoderTest, CodecConstraintsAreMet) {
  std::string error;
  const fs::path flv = out_.path() / "a.flv";
  TEncodeParam p = Param(StringToFourCC("flv "), StringToFourCC("FLV1"), StringToFourCC("MP3 "));
  ASSERT_TRUE(Convert(flv48_, flv, p, &error, true)) << error;
  EXPECT_EQ(Probe(flv, "a", "sample_rate"), "44100");
  EXPECT_EQ(Probe(flv, "v", "r_frame_rate"), "25/1");
  EXPECT_EQ(convtest::RunTool({"flvmeta", "--check", flv.string()}).code, 0);

  const fs::path gp = out_.path() / "a.3gp";
  p = Param(StringToFourCC("3gp "), StringToFourCC("H263"), StringToFourCC("AAC "));
  p.Width = 320;
  p.Height = 240;
  ASSERT_TRUE(Convert(flv_, gp, p, &error)) << error;
  EXPECT_EQ(Probe(gp, "v", "width"), "352");
  EXPECT_EQ(Probe(gp, "v", "height"), "288");
  // A 15 fps source with no rate asked keeps 15 fps.
  const fs::path mp4 = out_.path() / "a.mp4";
  p = Param(StringToFourCC("mp4 "), StringToFourCC("H264"), StringToFourCC("AAC "));
  ASSERT_TRUE(Convert(flv_, mp4, p, &error)) << error;
  EXPECT_EQ(Probe(mp4, "v", "r_frame_rate"), "15/1");
}

// Where the picture sits inside the black around it, as cropdetect finds it
// over the first frames: "w:h:x:y".
std::string PicturePlace(const fs::path& file) {
  const auto r =
      convtest::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-frames:v", "10", "-vf",
                         "cropdetect=limit=24:round=2:reset=0,metadata=mode=print:file=-", "-f", "null", "-"});
  std::map<std::string, std::string> last;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (const auto eq = line.find('='); line.rfind("lavfi.cropdetect.", 0) == 0 && eq != std::string::npos)
      last[line.substr(17, eq - 17)] = line.substr(eq + 1);
  return last["w"] + ":" + last["h"] + ":" + last["x"] + ":" + last["y"];
}

// Which quarter of a file's first picture, the top or the bottom one, is
// clearly the brighter: "top", "bottom" or "neither".
std::string BrighterQuarter(const fs::path& file) {
  const std::string rows = convtest::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-frames:v",
                                              "1", "-vf", "scale=1:4:flags=area,format=gray", "-f", "rawvideo", "-"})
                               .out;
  if (rows.size() != 4) return "no picture";
  const int top = static_cast<unsigned char>(rows[0]), bottom = static_cast<unsigned char>(rows[3]);
  return bottom > top + 50 ? "bottom" : top > bottom + 50 ? "top" : "neither";
}

// How a file's video is shown: its display aspect, and the turn it is
// flagged with in degrees, if any ("16:9", "9:16 turned 90").
std::string ShownAs(const fs::path& file) {
  std::istringstream in(convtest::RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                           "stream=display_aspect_ratio:stream_side_data=rotation", "-of",
                                           "default=noprint_wrappers=1", file.string()})
                            .out);
  std::string aspect, turn;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("display_aspect_ratio=", 0) == 0) aspect = line.substr(21);
    if (line.rfind("rotation=", 0) == 0) turn = " turned " + line.substr(9);
  }
  return aspect + turn;
}

// Pictures are fitted by the shape they are shown in: wide pixels (sample
// aspect 64:45) and a picture stored turned (the rotate flag, as phones write
// it) are placed as the ffmpeg command places them; a DVD picture is marked
// 16:9 or 4:3 as its picture is.
TEST_F(EncoderTest, PicturesAreFittedByTheShapeTheyAreShownIn) {
  const fs::path dir = out_.path();
  auto make = [&](const std::string& name, const std::string& picture, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", picture};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", (dir / name).string()});
    return convtest::RunTool(args).code == 0;
  };
  ASSERT_TRUE(make("wide.flv", "color=white:s=720x576:r=25:d=0.4", {"-vf", "setsar=64/45"}));
  ASSERT_TRUE(make("hd.flv", "color=white:s=1280x720:r=25:d=0.4"));
  ASSERT_TRUE(make("sd.flv", "color=white:s=640x480:r=25:d=0.4"));
  // Grey with a white band down its left side, stored turned.
  ASSERT_TRUE(make("stored.mp4", "color=gray:s=320x180:r=25:d=0.4,drawbox=x=0:y=0:w=80:h=180:color=white:t=fill"));
  const fs::path turned = dir / "turned.mp4";
  ASSERT_EQ(convtest::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", (dir / "stored.mp4").string(), "-c",
                               "copy", "-metadata:s:v", "rotate=90", turned.string()})
                .code,
            0);
  ASSERT_EQ(ShownAs(turned), "16:9 turned 90");

  const FourCC mp4 = StringToFourCC("mp4 "), h264 = StringToFourCC("H264");
  const FourCC dvd = StringToFourCC("mpg2"), mpeg2 = StringToFourCC("MPG2");
  struct Case {
    std::string what;
    std::string source;
    FourCC container, codec;
    int width, height;
    std::string place;  // w:h:x:y
    std::string shown;  // display aspect
  } cases[] = {
      {"16:9 in wide pixels into 4:3", "wide.flv", mp4, h264, 640, 480, "640:360:0:60", "4:3"},
      {"16:9 in wide pixels, size kept", "wide.flv", mp4, h264, 0, 0, "720:576:0:0", "16:9"},
      {"16:9 in wide pixels to DVD", "wide.flv", dvd, mpeg2, 720, 576, "720:576:0:0", "16:9"},
      {"16:9 in square pixels to DVD", "hd.flv", dvd, mpeg2, 720, 576, "720:576:0:0", "16:9"},
      {"4:3 in square pixels to DVD", "sd.flv", dvd, mpeg2, 720, 576, "720:576:0:0", "4:3"},
      {"turned into 4:3", "turned.mp4", mp4, h264, 640, 480, "270:480:184:0", "4:3"},
      {"turned, size kept", "turned.mp4", mp4, h264, 0, 0, "180:320:0:0", "9:16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TEncodeParam p = Param(c.container, c.codec, 0);
    p.Width = c.width;
    p.Height = c.height;
    p.Zoom = 1;  // as the converter sends every job
    const fs::path out = dir / (c.container == dvd ? "out.vob" : "out.mp4");
    std::string error;
    ASSERT_TRUE(Convert((dir / c.source).string(), out, p, &error)) << error;
    EXPECT_EQ(PicturePlace(out), c.place);
    EXPECT_EQ(ShownAs(out), c.shown);  // turned upright: no longer flagged as turned
  }

  // Upright the way the ffmpeg command turns it by default: the white band
  // ends up where it puts it.
  const fs::path theirs = dir / "ffmpeg.mp4", ours = dir / "ours.mp4";
  ASSERT_EQ(convtest::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", turned.string(), theirs.string()}).code,
            0);
  ASSERT_EQ(PicturePlace(theirs), "180:320:0:0");
  const std::string band = BrighterQuarter(theirs);
  ASSERT_TRUE(band == "top" || band == "bottom") << band;
  std::string error;
  ASSERT_TRUE(Convert(turned.string(), ours, Param(mp4, h264, 0), &error)) << error;
  EXPECT_EQ(BrighterQuarter(ours), band);

  // A copy is still stored turned, so it keeps its flag.
  const fs::path copy = dir / "copy.mp4";
  ASSERT_TRUE(Convert(turned.string(), copy, Param(StringToFourCC("COPY"), StringToFourCC("SCPY"), 0), &error))
      << error;
  EXPECT_EQ(ShownAs(copy), "16:9 turned 90");
}

// A capture that states no duration: the whole source is converted, and
// progress goes by bytes read.
TEST_F(EncoderTest, SourceWithoutDurationConvertsWholeWithProgressByBytes) {
  const fs::path src = out_.path() / "nodur.flv";
  ASSERT_TRUE(convtest::MakeClip(src.string(), 3, "160x120", 25,
                                 {"-c:v", "flv1", "-c:a", "libmp3lame", "-flvflags", "no_duration_filesize"}));
  auto v = media::VideoStreamSource::Open(src, false);
  auto a = media::AudioFrameSource::Open(src, false);
  ASSERT_TRUE(v && a);
  auto enc = media::Encoder::Create(v, a);
  const fs::path out = out_.path() / "out.mp4";
  enc->SetOutputFile(out);
  enc->SetEncodeParam(Param(StringToFourCC("mp4 "), StringToFourCC("H264"), StringToFourCC("AAC ")));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> codes;
  int end = -1;
  // A stated length far too short must not cut the conversion; 0 means "unknown".
  ASSERT_EQ(enc->Start(0.0, 0.0, 0,
                       [&](int channel, int code, const media::EncodeProgress*) {
                         std::lock_guard lk(mu);
                         if (channel == media::kEncoderChannelEnd)
                           end = code;
                         else
                           codes.push_back(code);
                         cv.notify_all();
                       }),
            0);
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return end >= 0; }));
  EXPECT_EQ(end, media::kEncoderEndFinished);
  EXPECT_FALSE(codes.empty());
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  EXPECT_NEAR(std::stod(convtest::RunTool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                           "default=nw=1:nk=1", out.string()})
                            .out),
              3.0, 0.2);
}

// What a task reads from its source: rates, durations, video present.
TEST_F(EncoderTest, MediaInformationTable) {
  struct Case {
    const char* name;
    std::vector<std::string> make;  // ffmpeg codec arguments; empty: a text file
    std::string size;
    int fps;
    bool video;
    double rate;
  };
  const std::string cover = (out_.path() / "cover.png").string();
  ASSERT_EQ(convtest::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=64x64",
                               "-frames:v", "1", cover})
                .code,
            0);
  const Case cases[] = {
      {"r15.flv", {"-c:v", "flv1", "-c:a", "libmp3lame"}, "160x120", 15, true, 15.0},
      {"nodur.flv",
       {"-c:v", "flv1", "-c:a", "libmp3lame", "-flvflags", "no_duration_filesize"},
       "160x120",
       25,
       true,
       25.0},
      {"r2997.mp4",
       {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-r", "30000/1001", "-c:a", "aac"},
       "160x120",
       30,
       true,
       30000.0 / 1001.0},
      {"clip.swf", {"-c:v", "flv1", "-c:a", "libmp3lame", "-ar", "44100", "-f", "swf"}, "160x120", 25, true, 25.0},
      {"notes.flv", {}, "", 0, false, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = out_.path() / c.name;
    if (c.make.empty()) {
      std::ofstream(file) << "not media\n";
    } else {
      ASSERT_TRUE(convtest::MakeClip(file.string(), 2, c.size, c.fps, c.make));
    }
    std::string error;
    auto f = media::OpenLocal(file, &error);
    if (c.make.empty()) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr) << error;
    EXPECT_EQ(f->Info().HasVideo(), c.video);
    EXPECT_NEAR(media::SourceFrameRate(f->Info()), c.rate, 0.01);
    // A capture without a stated duration may read as 0 (progress then goes by bytes) or an estimate.
    const double d = media::SourceDuration(f->Info());
    if (std::string(c.name) == "nodur.flv" || std::string(c.name) == "clip.swf") {
      EXPECT_TRUE(d == 0.0 || std::abs(d - 2.0) < 0.5) << d;
    } else {
      EXPECT_NEAR(d, 2.0, 0.3);
    }
  }
  // Audio with a cover picture has no video.
  const fs::path mp3 = out_.path() / "song.mp3";
  ASSERT_EQ(
      convtest::RunTool(
          {"ffmpeg",       "-nostdin",  "-v", "error", "-y", "-f",   "lavfi",      "-i",   "sine=d=1", "-i",
           cover,          "-map",      "0",  "-map",  "1",  "-c:a", "libmp3lame", "-c:v", "png",      "-disposition:v",
           "attached_pic", mp3.string()})
          .code,
      0);
  auto f = media::OpenLocal(mp3);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->Info().HasVideo());
  EXPECT_EQ(media::SourceFrameRate(f->Info()), 0.0);
  // The SWF source converts like any other.
  std::string error;
  EXPECT_TRUE(Convert((out_.path() / "clip.swf").string(), out_.path() / "from-swf.flv",
                      Param(StringToFourCC("flv "), StringToFourCC("FLV1"), StringToFourCC("MP3 ")), &error))
      << error;
}

// "COPY" keeps every packet: framemd5 of output and source agree.
TEST_F(EncoderTest, CopyKeepsEveryPacket) {
  for (const auto& [src, name] : {std::pair{flv_, std::string("copy.flv")}, std::pair{mp4_, std::string("copy.mkv")}}) {
    SCOPED_TRACE(name);
    const fs::path out = out_.path() / name;
    TEncodeParam p = Param(StringToFourCC("COPY"), StringToFourCC("SCPY"), 0);
    p.NoAudio = -1;
    std::string error;
    ASSERT_TRUE(Convert(src, out, p, &error)) << error;
    // A converted file is the user's to share: the usual mode, not the temporary name's 0600.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(fs::status(out).permissions(), fs::perms(0644 & ~mask));
    auto md5 = [](const std::string& file) {
      std::string text = convtest::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-map", "0", "-c", "copy",
                                            "-f", "framemd5", "-"})
                             .out;
      // Only the hashes and sizes: the time base of the two containers may differ.
      // Stream, size and hash of every packet, in order per stream.
      std::vector<std::string> keep;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
        if (f.size() >= 6) keep.push_back(f[0] + f[4] + f[5]);
      }
      std::stable_sort(keep.begin(), keep.end(),
                       [](const std::string& a, const std::string& b) { return a[0] < b[0]; });
      std::string all;
      for (const auto& k : keep) all += k + "\n";
      return all;
    };
    const std::string a = md5(src), b = md5(out.string());
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
  }
}

// Stop while paused wakes the held run and ends it (a Stop that waited on the
// pause never returns, and the test's time-out says so): nothing is reported
// for it, no event comes after it, nothing is left on disk.
TEST_F(EncoderTest, StopLeavesNothing) {
  auto v = media::VideoStreamSource::Open(mp4_, false);
  auto a = media::AudioFrameSource::Open(mp4_, false);
  auto enc = media::Encoder::Create(v, a);
  enc->SetOutputFile(out_.path() / "stop.avi");
  TEncodeParam p = Param(StringToFourCC("avi "), StringToFourCC("MJPG"), StringToFourCC("PCM "));
  p.Width = 1920;
  p.Height = 1440;
  enc->SetEncodeParam(p);
  std::atomic<int> events{0}, ends{0};
  ASSERT_EQ(enc->Start(0.0, 2.0, 0,
                       [&](int channel, int, const media::EncodeProgress*) {
                         ++events;
                         if (channel == media::kEncoderChannelEnd) ++ends;
                       }),
            0);
  EXPECT_FALSE(enc->TempFile().empty());
  enc->Pause();
  EXPECT_EQ(enc->State(), media::EncoderState::Paused);
  enc->Stop();
  EXPECT_EQ(enc->State(), media::EncoderState::Idle) << "stopped, not run to its end";
  EXPECT_EQ(ends.load(), 0);
  // Whatever thread could still report is joined by the destructor at the
  // latest: an event after Stop shows as a difference here.
  const int afterStop = events.load();
  enc.reset();
  EXPECT_EQ(events.load(), afterStop);
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

// The guarded open: a playlist saved as .flv naming a local file by its
// absolute path is not read as a playlist, and the other file is never opened.
TEST_F(EncoderTest, PlaylistSavedAsFlvNeverOpensTheFileItNames) {
  const fs::path secret = out_.path() / "secret.ts";
  ASSERT_TRUE(convtest::MakeClip(secret.string(), 1, "160x120", 25, {"-c:v", "mpeg2video", "-c:a", "mp2"}));
  const fs::path list = out_.path() / "clip.flv";
  std::ofstream(list) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\n" << secret.string() << "\n#EXT-X-ENDLIST\n";
  convtest::OpenWatch watch(secret);
  std::string error;
  EXPECT_EQ(media::OpenLocal(list, &error), nullptr);
  EXPECT_EQ(media::VideoStreamSource::Open(list, false), nullptr);
  EXPECT_EQ(media::AudioFrameSource::Open(list, false), nullptr);
  EXPECT_FALSE(watch.Opened());
  // The watch does see an open of it.
  EXPECT_NE(media::OpenLocal(secret, &error), nullptr);
  EXPECT_TRUE(watch.Opened());
}

}  // namespace
