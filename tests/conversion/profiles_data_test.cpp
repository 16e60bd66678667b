// Every shipped profile through the real converter, from the job Quarrow
// builds for it to the file ffprobe reads: the output has the container,
// codecs and picture size that the profile's own description names, and the
// bit rates the profile sets.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/WideFileUtils.h"
#include "conversion/ConversionJob.h"
#include "outside/media/EncoderFormats.h"
#include "tests/converter/ConverterHarness.h"
#include "tests/converter/ToolRun.h"
#include "tests/support/QtAppEnvironment.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

[[maybe_unused]] ::testing::Environment* const g_qtApp =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtAppEnvironment<QCoreApplication>("profiles_data_test"));

const char kShipped[] = QW_SOURCE_DIR "/data/Format.dat";

struct Shipped {
  std::string id, description;
  double videoBitrate = 0, audioBitrate = 0;  // bits per second
};

// The shipped profiles that can be chosen (separators left out).
std::vector<Shipped> ShippedProfiles() {
  std::vector<Shipped> out;
  pugi::xml_document doc;
  if (!doc.load_file(kShipped)) return out;
  for (pugi::xml_node fi : doc.child("Product").children("FormatInfo")) {
    const std::string desc = fi.child_value("Description");
    const pugi::xml_node enc = fi.child("EncParam");
    if (desc.find("------") == std::string::npos)
      out.push_back({fi.attribute("ID").value(), desc, enc.child("VideoBitrate").text().as_double(),
                     enc.child("AudioBitrate").text().as_double()});
  }
  return out;
}

void PrintTo(const Shipped& p, std::ostream* os) { *os << p.id << " " << p.description; }

struct Source {
  const char* name;
  std::vector<std::string> codecArgs;
  const char* video;
  const char* audio;
};
void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }
const Source kSources[] = {
    {"flv1_mp3", {"-c:v", "flv", "-c:a", "libmp3lame", "-ar", "44100"}, "flv1", "mp3"},
    {"h264_aac", {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"}, "h264", "aac"},
};
constexpr int kSourceW = 160, kSourceH = 120;

// What a description names, read the way a user reads it.
struct Expected {
  std::string container;  // a name of ffprobe's format_name
  std::string brand;      // the ISO file's major brand, or the Matroska DocType
  std::string video, audio;
  int width = 0, height = 0;
  bool copy = false;
};

bool Has(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

Expected FromDescription(const std::string& d) {
  Expected e;
  struct Name {
    const char* word;
    const char* container;
    const char* brand;
  };
  // Longer names before the shorter ones they contain.
  const Name containers[] = {
      {"3GP", "3gp", "3gp"},    {"M4A", "m4a", "M4A"}, {"MP4", "mp4", "isom"}, {"MOV", "mov", "qt"},
      {"AVI", "avi", ""},       {"FLV", "flv", ""},    {"WMV", "asf", ""},     {"MKV", "matroska", "matroska"},
      {"WebM", "webm", "webm"}, {"Ogg", "ogg", ""},    {"MPEG-1", "mpeg", ""}, {"MPEG-2", "mpeg", ""},
      {"MP3", "mp3", ""},       {"WAV", "wav", ""}};
  for (const Name& n : containers) {
    if (Has(d, n.word)) {
      e.container = n.container;
      e.brand = n.brand;
      break;
    }
  }
  const std::pair<const char*, const char*> videos[] = {
      {"Sorenson H.263", "flv1"}, {"H.263", "h263"},        {"H.264", "h264"},
      {"MPEG-4", "mpeg4"},        {"MPEG-1", "mpeg1video"}, {"MPEG-2", "mpeg2video"},
      {"Windows Media", "wmv2"},  {"VP8", "vp8"},           {"Theora", "theora"}};
  for (const auto& [word, codec] : videos) {
    if (Has(d, word)) {
      e.video = codec;
      break;
    }
  }
  if (Has(d, "audio")) {
    const std::pair<const char*, const char*> audios[] = {{"MP3", "mp3"}, {"PCM", "pcm_s16le"}, {"AAC", "aac"}};
    for (const auto& [word, codec] : audios) {
      if (Has(d, word)) {
        e.audio = codec;
        break;
      }
    }
  }
  std::smatch m;
  if (std::regex_search(d, m, std::regex(R"(\((\d+)x(\d+)\))"))) {
    e.width = std::stoi(m[1]);
    e.height = std::stoi(m[2]);
  }
  e.copy = Has(d, "copied");
  return e;
}

std::string MajorBrand(const std::string& file) {
  testsupport::ToolResult r =
      testsupport::RunTool({"ffprobe", "-v", "error", "-show_entries", "format_tags=major_brand", "-of",
                            "default=noprint_wrappers=1:nokey=1", file});
  std::string v = r.out;
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

// The Matroska DocType sits in the EBML header at the file's start.
std::string DocType(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(64, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (Has(head, "webm")) return "webm";
  if (Has(head, "matroska")) return "matroska";
  return {};
}

class ProfileRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A runtime folder of this test's own: converters of other tests are not ours.
    fs::create_directory(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    fs::create_directory(dir / "app");
    fs::copy_file(kShipped, dir / "app" / "Format.dat");
  }

  // Converts `clip` with the shipped profile `id` through the real converter,
  // the job exactly as the conversion options dialog builds it; `out` is the
  // output, which exists.
  void Convert(const std::string& id, const std::string& clip, std::string& out) {
    TXMLProductionFormat store((dir / "app").string() + "/");
    TDownloadNodeData row;
    taskrec::SetFileName(row.Task, clip);
    TConverterArray items = MakeConverterArray({row});
    ASSERT_EQ(ApplyFormatToItems(store, media::EncoderFormats(), StringToFourCC(id), Utf8ToWide((dir / "out").string()),
                                 items),
              ProfileResult::Ok);
    const JobRefusal refusal = CheckJobBeforeSend(items[0], media::EncoderFormats());
    ASSERT_TRUE(refusal.ok()) << refusal.key;
    items[0].Job.Id = 1;

    convtest::ConverterRun run;
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.WaitFor(CVM_READY, 10s));
    ASSERT_TRUE(run.SendJobs({items[0].Job}));
    ASSERT_TRUE(run.WaitFor(CVM_ALLDONE, 90s));
    EXPECT_EQ(run.Codes(), (std::vector<std::int32_t>{CVM_STARTED, CVM_ALLDONE}));
    run.Control(CVM_CLOSE);
    EXPECT_TRUE(run.Child().waitFor(15s));

    out = WideToUtf8(items[0].OutputPath);
    ASSERT_TRUE(fs::exists(out)) << out;
    EXPECT_EQ(fs::path(out).extension().string(), std::string(items[0].OutputExt));
  }

  testsupport::ScratchDir dir{"qw-profiles"};
  // The converter's log goes here too, not beside the program.
  testsupport::OwnAppFolder app{dir.path() / "app"};
};

class ProfileData : public ProfileRun, public ::testing::WithParamInterface<std::tuple<Shipped, Source>> {};

TEST_P(ProfileData, OutputIsWhatTheDescriptionNames) {
  const auto& [profile, source] = GetParam();
  const Expected want = FromDescription(profile.description);
  ASSERT_FALSE(want.container.empty()) << profile.description;
  ASSERT_TRUE(want.copy || !want.video.empty() || !want.audio.empty()) << profile.description;

  const std::string clip = (dir / "clip.flv").string();
  ASSERT_TRUE(
      convtest::MakeClip(clip, 2.0, std::to_string(kSourceW) + "x" + std::to_string(kSourceH), 25, source.codecArgs));
  std::string out;
  ASSERT_NO_FATAL_FAILURE(Convert(profile.id, clip, out));
  EXPECT_TRUE(Has(convtest::ProbeFormat(out), want.container.c_str())) << convtest::ProbeFormat(out);
  if (want.brand == "webm" || want.brand == "matroska") {
    EXPECT_EQ(DocType(out), want.brand);
  } else if (!want.brand.empty()) {
    EXPECT_EQ(MajorBrand(out).substr(0, want.brand.size()), want.brand);
  }

  const auto v = convtest::ProbeStream(out, "v");
  const auto a = convtest::ProbeStream(out, "a");
  if (want.copy) {
    EXPECT_EQ(v.count("codec_name") ? v.at("codec_name") : "", source.video);
    EXPECT_EQ(a.count("codec_name") ? a.at("codec_name") : "", source.audio);
    EXPECT_EQ(v.count("width") ? v.at("width") : "", std::to_string(kSourceW));
    EXPECT_EQ(v.count("height") ? v.at("height") : "", std::to_string(kSourceH));
  } else if (!want.video.empty()) {
    EXPECT_EQ(v.count("codec_name") ? v.at("codec_name") : "", want.video);
    EXPECT_EQ(v.count("width") ? v.at("width") : "", std::to_string(want.width));
    EXPECT_EQ(v.count("height") ? v.at("height") : "", std::to_string(want.height));
    EXPECT_TRUE(a.count("codec_name")) << "the sound is kept";
  } else {
    EXPECT_TRUE(v.empty()) << "an audio profile writes no picture";
    EXPECT_EQ(a.count("codec_name") ? a.at("codec_name") : "", want.audio);
  }
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Shipped, Source>>& info) {
  return "P" + std::get<0>(info.param).id + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Shipped, ProfileData,
                         ::testing::Combine(::testing::ValuesIn(ShippedProfiles()), ::testing::ValuesIn(kSources)),
                         CaseName);

// Bits per second of a stream's packets over the time they span; 0 when it
// has none.
double MeasuredBitRate(const std::string& file, const std::string& kind) {
  const testsupport::ToolResult r =
      testsupport::RunTool({"ffprobe", "-v", "error", "-select_streams", kind + ":0", "-show_entries",
                            "packet=pts_time,duration_time,size", "-of", "csv=p=0", file});
  double bytes = 0, first = 0, end = 0;
  bool any = false;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    double pts = 0, duration = 0, size = 0;
    if (std::sscanf(line.c_str(), "%lf,%lf,%lf", &pts, &duration, &size) != 3) continue;
    first = any ? std::min(first, pts) : pts;
    end = any ? std::max(end, pts + duration) : pts + duration;
    bytes += size;
    any = true;
  }
  return end > first ? bytes * 8 / (end - first) : 0.0;
}

// The profiles with a picture in H.264 and AAC sound, at rates that differ
// from each other and from what the encoders do when no rate is set.
std::vector<Shipped> RateProfiles() {
  std::vector<Shipped> out;
  for (const Shipped& p : ShippedProfiles())
    if (p.id == "1002" || p.id == "1005") out.push_back(p);
  return out;
}

class ProfileRates : public ProfileRun, public ::testing::WithParamInterface<Shipped> {};

// The output's bit rates, measured from its packets, are the profile's. The
// source's noise, in picture and sound, fills any budget, so what comes out is
// what the rate control was asked for, to within what it keeps to over four
// seconds.
TEST_P(ProfileRates, OutputHasTheProfilesBitRates) {
  const Shipped& profile = GetParam();
  ASSERT_GT(profile.videoBitrate, 0);
  ASSERT_GT(profile.audioBitrate, 0);
  const std::string clip = (dir / "noise.flv").string();
  ASSERT_TRUE(
      convtest::MakeClip(clip, 4, "320x240", 25,
                         {"-vf", "noise=alls=6:allf=t+u", "-af", "aeval=random(0)-0.5:c=same", "-c:v", "libx264",
                          "-preset", "ultrafast", "-qp", "4", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "320k"},
                         48000));
  std::string out;
  ASSERT_NO_FATAL_FAILURE(Convert(profile.id, clip, out));
  EXPECT_NEAR(MeasuredBitRate(out, "v"), profile.videoBitrate, profile.videoBitrate * 0.2);
  EXPECT_NEAR(MeasuredBitRate(out, "a"), profile.audioBitrate, profile.audioBitrate * 0.2);
}

INSTANTIATE_TEST_SUITE_P(Shipped, ProfileRates, ::testing::ValuesIn(RateProfiles()),
                         [](const ::testing::TestParamInfo<Shipped>& info) { return "P" + info.param.id; });

}  // namespace
