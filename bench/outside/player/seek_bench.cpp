// Seek in the preview: from seek() on a paused player to the new picture in
// its widget (offscreen), on a 360p FLV with a key frame every 10 s, against
// the ffmpeg command that seeks the same places and decodes one frame
// (`ffmpeg -ss T -i clip -frames:v 1 -f null -`). Goal: under 300 ms.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <map>

#include "outside/player/Player.h"
#include "outside/player/VideoView.h"
#include "tests/outside/media/MediaTestUtil.h"
#include "tests/support/QtTestSupport.h"

namespace {

// Set by main before the benchmarks run, as both of them read it.
std::filesystem::path g_clip;
// Places spread over the clip, most of them far from a key frame.
constexpr double kTargets[] = {9.6, 2.0, 27.3, 14.9, 5.5, 19.8, 0.4, 24.1};

// Opening the clip, showing its first picture and pausing all come before the timed loop, so the
// figure holds only the seek and the wait for its picture.
void BM_PreviewSeek(benchmark::State& state) {
  // Declared before the player, so the player is destroyed first, while its video widget still
  // exists.
  QWidget panel;
  panel.resize(330, 196);
  player::Player player;
  player.setVideoWidget(&panel);
  QString error;
  if (!player.play(QString::fromStdString(g_clip.string()), &error)) {
    state.SkipWithError(error.toStdString().c_str());
    return;
  }
  auto* view = panel.findChild<player::VideoView*>();
  testsupport::PumpUntil([&] { return view && !view->frame().isNull(); }, 5000);
  player.pause();
  size_t i = 0;
  for (auto _ : state) {
    // Qt gives changed image contents a new cache key, so a different key means a new picture. It
    // must be read before seek(), or a quick picture could be missed.
    const qint64 before = view->frame().cacheKey();
    player.seek(kTargets[i++ % std::size(kTargets)]);
    if (!testsupport::PumpUntil([&] { return view->frame().cacheKey() != before; }, 5000))
      state.SkipWithError("no picture after the seek");
  }
  player.stop();
}

void BM_FfmpegSeek(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    char at[32];
    std::snprintf(at, sizeof at, "%.1f", kTargets[i++ % std::size(kTargets)]);
    // With -ss ahead of -i, ffmpeg seeks in the input and then decodes up to the target. The time
    // includes starting the process.
    if (!mediatest::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-ss", at, "-i", g_clip.string(), "-frames:v", "1",
                             "-f", "null", "-"}))
      state.SkipWithError("ffmpeg failed");
  }
}

constexpr int kRuns = 24;
// One iteration per repetition makes each seek a sample of its own, so the median is over 24
// single seeks, not over averages.
BENCHMARK(BM_PreviewSeek)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRuns)->UseRealTime();
BENCHMARK(BM_FfmpegSeek)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRuns)->UseRealTime();

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    // Repetitions also yield aggregate runs; the median is kept in the benchmark's own unit, here
    // milliseconds.
    for (const Run& r : runs)
      if (r.aggregate_name == "median") medians[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform when the application object is made, so this comes first.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  testsupport::ProgramApp<QApplication>("seek_bench");
  mediatest::ScratchDir dir;
  g_clip = dir / "clip360.flv";
  // At 25 frames a second, -g 250 allows 10 s between key frames; reaching 9.6 s can mean decoding
  // some 240 frames.
  if (!mediatest::RunTool({"ffmpeg",    "-nostdin", "-v",   "error",
                           "-f",        "lavfi",    "-i",   "testsrc2=size=640x360:rate=25:duration=30",
                           "-f",        "lavfi",    "-i",   "sine=duration=30",
                           "-c:v",      "libx264",  "-g",   "250",
                           "-pix_fmt",  "yuv420p",  "-c:a", "aac",
                           "-shortest", "-f",       "flv",  g_clip.string()})) {
    std::fprintf(stderr, "cannot make the clip with ffmpeg\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.medians["BM_PreviewSeek"];
  const double theirs = reporter.medians["BM_FfmpegSeek"];
  // A benchmark filtered out or failed leaves 0 here, which would make the ratio meaningless.
  if (ours > 0 && theirs > 0)
    std::printf("preview seek median %.1f ms (goal < 300 ms, %.2f of it), ffmpeg seek command %.1f ms, ratio %.2f\n",
                ours, ours / 300.0, theirs, ours / theirs);
  benchmark::Shutdown();
  return 0;
}
