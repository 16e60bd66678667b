// Thumbnail of a 720p clip against the ffmpeg command taking the same frame
// (`ffmpeg -ss 3 -i clip -frames:v 1 out.jpg`), median of each, and the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "core/ThumbnailMaker.h"
#include "tests/outside/media/MediaTestUtil.h"

namespace {

mediatest::ScratchDir* g_dir = nullptr;
std::filesystem::path g_clip;

void BM_Thumbnail(benchmark::State& state) {
  auto image = *g_dir / "ours.jpg";
  for (auto _ : state) {
    std::filesystem::remove(image);
    if (!MakeThumbnail(g_clip, image)) state.SkipWithError("no thumbnail");
  }
}

void BM_FfmpegCommand(benchmark::State& state) {
  auto image = (*g_dir / "ffmpeg.jpg").string();
  for (auto _ : state) {
    if (!mediatest::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", "3", "-i", g_clip.string(),
                             "-frames:v", "1", image}))
      state.SkipWithError("ffmpeg failed");
  }
}

constexpr int kRuns = 21;
BENCHMARK(BM_Thumbnail)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRuns)->UseRealTime();
BENCHMARK(BM_FfmpegCommand)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRuns)->UseRealTime();

// Keeps the medians for the closing line.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.aggregate_name == "median") medians[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  mediatest::ScratchDir dir;
  g_dir = &dir;
  g_clip = dir / "clip720.flv";
  if (!mediatest::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                           "testsrc2=size=1280x720:rate=25:duration=10", "-f", "lavfi", "-i",
                           "sine=duration=10", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                           "-shortest", g_clip.string()})) {
    std::fprintf(stderr, "cannot make the clip with ffmpeg\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ours = reporter.medians["BM_Thumbnail"];
  double theirs = reporter.medians["BM_FfmpegCommand"];
  if (ours > 0 && theirs > 0)
    std::printf("720p thumbnail median %.1f ms (goal < 150 ms), ffmpeg command %.1f ms, ratio %.2f\n", ours,
                theirs, ours / theirs);
  benchmark::Shutdown();
  return 0;
}
