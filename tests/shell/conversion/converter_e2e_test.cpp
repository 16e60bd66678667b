// A finished download converted through the converter list and the real
// converter program, the output checked with ffprobe.
#include <gtest/gtest.h>

#include <filesystem>

#include "conversion/ConversionJob.h"
#include "outside/media/EncoderFormats.h"
#include "shell/conversion/ConverterList.h"
#include "tests/converter/ConverterHarness.h"
#include "tests/converter/ToolRun.h"
#include "tests/shell/ShellTestEnv.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

TEST(ConverterEndToEnd, FinishedDownloadBecomesAnMp4) {
  shelltest::App();
  testsupport::ScratchDir dir("qw-convlist");
  ASSERT_FALSE(dir.path().empty());
  const testsupport::OwnRuntimeFolder runtime;  // the converters of other tests must not meet ours
  ASSERT_FALSE(runtime.path().empty());
  const testsupport::OwnAppFolder app(dir.path());  // the converter's log goes there, not beside the program
  const std::string flv = (dir.path() / "clip.flv").string();
  ASSERT_TRUE(convtest::MakeClip(flv, 2, "320x240", 25, {"-c:v", "flv1", "-c:a", "libmp3lame", "-ar", "44100"}));
  fs::create_directory(dir.path() / "Output");
  const std::string out = (dir.path() / "Output" / "clip.mp4").string();

  TConverterList list;
  // The factory and the check must be in place before AddConverterItems, which starts the job at
  // once.
  list.SetLauncherFactory(ConverterProgramLaunchers(convtest::TessalyPath()));
  list.Hooks().checkBeforeSend = [](const TConverterRow& row) {
    const JobRefusal why = CheckJobBeforeSend(row, media::EncoderFormats());
    return QString::fromStdString(why.key);
  };
  std::vector<int> progress;
  // Every data change adds an entry, so values may repeat; the test only asks that there was at
  // least one. The row count is checked before Row(0) is read.
  QObject::connect(list.Model(), &QAbstractItemModel::dataChanged, [&] {
    if (list.Model()->rowCount()) progress.push_back(list.Model()->Row(0).Progress);
  });

  // No download runs here: the item is filled in by hand as a finished one, pointing at the clip
  // made above.
  TConverterItem item;
  item.Download.State = dscFinished;
  taskrec::SetFileName(item.Download.Task, flv);
  // Taken from the file itself, so the record agrees with what is on disk.
  item.Download.Task.TotalSize = static_cast<std::int64_t>(fs::file_size(flv));
  SetJobPaths(item, Utf8ToWide(flv), Utf8ToWide(out));
  SetProfileName(item, u"MP4 Video (H.264)");
  // Size and frame rate repeat those of the source clip. The format codes are four characters
  // long, so shorter ones are padded with a space.
  item.Job.EncodeParam = convtest::MakeParam("mp4 ", "H264", "AAC ", 320, 240, 25.0, 400000, 44100, 2, 96000);
  list.AddConverterItems({item});
  // No events have run since the item was added, so the start happens inside that call. The wait
  // below depends on this state, as it would end at once for a job that never started.
  ASSERT_EQ(list.Model()->Row(0).State, cisConverting);
  // Leaving cisConverting for any other state ends the wait, so a failed job does not use up the
  // 60 seconds; the next line tells success from failure.
  ASSERT_TRUE(shelltest::PumpUntil([&] { return list.Model()->Row(0).State != cisConverting; }, 60000));
  EXPECT_EQ(list.Model()->Row(0).State, cisDone);
  EXPECT_EQ(list.CurrentLauncher(), nullptr) << "the finished job's launcher is freed";
  EXPECT_FALSE(progress.empty());

  // ffprobe names this container with a comma-separated list of formats, hence a search rather
  // than a comparison for equality.
  EXPECT_NE(convtest::ProbeFormat(out).find("mp4"), std::string::npos);
  EXPECT_EQ(convtest::Probe(out, "v", "codec_name"), "h264");
  EXPECT_EQ(convtest::Probe(out, "a", "codec_name"), "aac");
  EXPECT_EQ(convtest::Probe(out, "v", "width"), "320");
}

}  // namespace
