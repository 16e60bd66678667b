// The turn of a shown picture by an angle that is not a quarter (a phone
// video flagged 30°), on a 1080p BGRA picture as the player turns it, against
// ffmpeg's rotate filter turning the same picture: on one thread each, and
// each with the threads it takes by itself. Medians and their ratios.
#include <benchmark/benchmark.h>

#include "outside/media/MediaImpl.h"
#include "outside/media/VideoPlan.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
}

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr double kClockwise = 30.0;
AVFrame* g_picture = nullptr;

media::UprightTurn Turn() {
  media::UprightTurn turn;
  turn.clockwise = kClockwise;
  return turn;
}

// A picture with detail everywhere, so no sampler gets an easy one.
AVFrame* MakePicture() {
  AVFrame* f = av_frame_alloc();
  f->width = kW;
  f->height = kH;
  f->format = AV_PIX_FMT_BGRA;
  if (av_frame_get_buffer(f, 0) < 0) return nullptr;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = f->data[0] + y * f->linesize[0] + x * 4;
      p[0] = static_cast<uint8_t>(x * 7 + y);
      p[1] = static_cast<uint8_t>((x ^ y) * 3);
      p[2] = static_cast<uint8_t>(y * 5 - x);
      p[3] = 255;
    }
  return f;
}

// threads: 1, or 0 for as many as the turn takes by itself.
void BM_OurTurn(benchmark::State& state) {
  const media::UprightTurn turn = Turn();
  std::vector<uint8_t> out(static_cast<size_t>(kW) * kH * 4);
  for (auto _ : state) {
    media::TurnPixels(g_picture->data[0], g_picture->linesize[0], kW, kH, 4, turn, out.data(), kW * 4,
                      static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(out.data());
  }
}

// threads: the filter graph's, 0 letting FFmpeg choose as the ffmpeg command does.
void BM_FfmpegRotate(benchmark::State& state) {
  AVFilterGraph* graph = avfilter_graph_alloc();
  graph->nb_threads = static_cast<int>(state.range(0));
  AVFilterContext *src = nullptr, *sink = nullptr, *rotate = nullptr;
  const std::string args =
      "video_size=" + std::to_string(kW) + "x" + std::to_string(kH) + ":pix_fmt=bgra:time_base=1/30:pixel_aspect=1/1";
  const std::string angle = "angle=" + std::to_string(kClockwise) + "*PI/180";
  if (avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr, graph) < 0 ||
      avfilter_graph_create_filter(&rotate, avfilter_get_by_name("rotate"), "rotate", angle.c_str(), nullptr, graph) <
          0 ||
      avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph) < 0 ||
      avfilter_link(src, 0, rotate, 0) < 0 || avfilter_link(rotate, 0, sink, 0) < 0 ||
      avfilter_graph_config(graph, nullptr) < 0) {
    state.SkipWithError("no rotate filter");
    avfilter_graph_free(&graph);
    return;
  }
  AVFrame* out = av_frame_alloc();
  int64_t pts = 0;
  for (auto _ : state) {
    g_picture->pts = pts++;
    if (av_buffersrc_add_frame_flags(src, g_picture, AV_BUFFERSRC_FLAG_KEEP_REF) < 0 ||
        av_buffersink_get_frame(sink, out) < 0) {
      state.SkipWithError("rotate failed");
      break;
    }
    av_frame_unref(out);
  }
  av_frame_free(&out);
  avfilter_graph_free(&graph);
}

constexpr int kRuns = 15;
BENCHMARK(BM_OurTurn)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(kRuns)->UseRealTime();
BENCHMARK(BM_FfmpegRotate)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(kRuns)->UseRealTime();

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;  // by "name/threads"
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.aggregate_name == "median")
        medians[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  g_picture = MakePicture();
  if (!g_picture) return 1;
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* threads : {"1", "0"}) {
    const double ours = reporter.medians[std::string("BM_OurTurn/") + threads];
    const double theirs = reporter.medians[std::string("BM_FfmpegRotate/") + threads];
    if (ours > 0 && theirs > 0)
      std::printf("1080p BGRA turned %.0f deg, %s: ours %.1f ms, ffmpeg rotate %.1f ms, ratio %.2f\n", kClockwise,
                  threads[0] == '1' ? "one thread each" : "threads as each takes them", ours, theirs, ours / theirs);
  }
  benchmark::Shutdown();
  av_frame_free(&g_picture);
  return 0;
}
