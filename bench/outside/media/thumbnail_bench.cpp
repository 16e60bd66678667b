// Thumbnail of a 720p clip against the ffmpeg command taking the same frame
// (`ffmpeg -ss 3 -i clip -frames:v 1 out.jpg`), median of each, and the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include <sys/resource.h>

#include "core/ThumbnailMaker.h"
#include "tests/outside/media/MediaTestUtil.h"

namespace {

// Points at a local of main, which sets it before the benchmarks run and outlives them.
mediatest::ScratchDir* g_dir = nullptr;

// CPU seconds (user + system) of this process or of its waited-for children:
// the wall time alone says more about the machine's load than about the work.
double CpuMs(int who) {
  rusage u{};
  getrusage(who, &u);
  // Both parts are brought to milliseconds: 1 s and 250000 us give 1000 + 250 = 1250.
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}
std::filesystem::path g_clip;

void BM_Thumbnail(benchmark::State& state) {
  auto image = *g_dir / "ours.jpg";
  double cpu = CpuMs(RUSAGE_SELF);
  for (auto _ : state) {
    // Takes away the image of the previous repetition, so each one has to write its own; a missing
    // file is no error here.
    std::filesystem::remove(image);
    if (!MakeThumbnail(g_clip, image)) state.SkipWithError("no thumbnail");
  }
  // With one iteration per repetition, the difference is the CPU time of a single thumbnail,
  // including any threads of this process.
  state.counters["cpu_ms"] = CpuMs(RUSAGE_SELF) - cpu;
}

void BM_FfmpegCommand(benchmark::State& state) {
  auto image = (*g_dir / "ffmpeg.jpg").string();
  // The system adds a child's time to this figure only once the child has ended and been waited
  // for, so the second reading must come after the tool has finished.
  double cpu = CpuMs(RUSAGE_CHILDREN);
  for (auto _ : state) {
    if (!mediatest::RunTool(
            {"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", "3", "-i", g_clip.string(), "-frames:v", "1", image}))
      state.SkipWithError("ffmpeg failed");
  }
  state.counters["cpu_ms"] = CpuMs(RUSAGE_CHILDREN) - cpu;
}

// An odd number, so the median is a time that was really measured: the 11th of 21 in order.
constexpr int kRuns = 21;
// Repetitions, not iterations, give the library separate samples to take a median from; many
// iterations in one run would yield only their average.
BENCHMARK(BM_Thumbnail)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRuns)->UseRealTime();
BENCHMARK(BM_FfmpegCommand)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRuns)->UseRealTime();

// Keeps the medians for the closing line.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;
  std::map<std::string, double> cpuMedians;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // The library reports the single repetitions and other aggregates such as the mean through
      // this method too; only the median is kept.
      if (r.aggregate_name != "median") continue;
      // The function name carries no settings after it, so main can look it up as plain
      // "BM_Thumbnail". The time comes in the benchmark's unit, milliseconds here.
      medians[r.run_name.function_name] = r.GetAdjustedRealTime();
      auto cpu = r.counters.find("cpu_ms");
      if (cpu != r.counters.end()) cpuMedians[r.run_name.function_name] = cpu->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  mediatest::ScratchDir dir;
  g_dir = &dir;
  g_clip = dir / "clip720.flv";
  // Made once, before any timing. Ten seconds of video leave the frame at 3 s well inside the
  // clip.
  if (!mediatest::RunTool({"ffmpeg", "-nostdin", "-v",        "error",
                           "-f",     "lavfi",    "-i",        "testsrc2=size=1280x720:rate=25:duration=10",
                           "-f",     "lavfi",    "-i",        "sine=duration=10",
                           "-c:v",   "libx264",  "-pix_fmt",  "yuv420p",
                           "-c:a",   "aac",      "-shortest", g_clip.string()})) {
    std::fprintf(stderr, "cannot make the clip with ffmpeg\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Looking up a missing name yields 0, so when either benchmark was filtered out the closing
  // lines are skipped.
  double ours = reporter.medians["BM_Thumbnail"];
  double theirs = reporter.medians["BM_FfmpegCommand"];
  if (ours > 0 && theirs > 0) {
    std::printf("720p thumbnail median %.1f ms (goal < 150 ms), ffmpeg command %.1f ms, ratio %.2f\n", ours, theirs,
                ours / theirs);
    double ourCpu = reporter.cpuMedians["BM_Thumbnail"], theirCpu = reporter.cpuMedians["BM_FfmpegCommand"];
    // Guards the division when no CPU time was recorded for the command.
    if (theirCpu > 0)
      std::printf("CPU per thumbnail median %.1f ms, ffmpeg command %.1f ms, ratio %.2f\n", ourCpu, theirCpu,
                  ourCpu / theirCpu);
  }
  benchmark::Shutdown();
  return 0;
}
