// Detection timings on loopback:
//  - a report taken in until its prompt is on screen (goal: under 50 ms);
//  - the prompt preview's first frame against `ffmpeg -frames:v 1` on the
//    same address (goal: within 100 ms of it; the ffmpeg figure includes
//    starting its process);
//  - a page address handed to the hidden browser until the page's media
//    request reaches the server (goal: under 3 s).
#include <benchmark/benchmark.h>

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "common/OwnTraffic.h"
#include "core/SettingsKeys.h"
#include "core/SnifferFrontEnd.h"
#include "shell/detection/PageBrowser.h"
#include "shell/detection/PromptForm.h"
#include "shell/detection/PromptManager.h"
#include "tests/shell/detection/DetectionTestApp.h"

using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A folder served over HTTP on loopback, with an FLV and an MP4 and a page.
struct Server {
  // Members are destroyed in reverse order, so the folder must stay declared before the server
  // that is built on it.
  coretest::TempDir dir;
  // Optional because the server is built only once the constructor has made the folder and run
  // ffmpeg for both clips.
  std::optional<dettest::FolderServer> http;
  std::string base;
  Server() {
    std::filesystem::create_directories(dir / "www");
    dettest::RunQuiet("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-t", "10", "-c:v",
                                 "flv", "-f", "flv", dir / "www/clip.flv"});
    dettest::RunQuiet(
        "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15", "-t", "3", "-pix_fmt", "yuv420p",
                   "-c:v", "libx264", "-movflags", "+faststart", dir / "www/clip.mp4"});
    http.emplace(dir / "www", dir.path());
    base = http->base();
  }
  // Counts the requests for one path by searching the text of the server's log, which is fetched
  // afresh on every call. The space after the path ends the match, so "/clip.mp4?v=1" does not
  // also count "/clip.mp4?v=10". Moving pos one past each hit keeps the search from finding the
  // same line again.
  size_t Hits(const std::string& path) const {
    const std::string log = http->log();
    size_t n = 0, pos = 0;
    while ((pos = log.find("GET " + path + " ", pos)) != std::string::npos) ++n, ++pos;
    return n;
  }
};

// Built on the first call, which also runs the two ffmpeg encodes. A benchmark must therefore call
// it, directly or through Report, before it starts its clock, or the encoding counts as detection
// time.
Server& TheServer() {
  static Server s;
  return s;
}

dettest::AppFolder& TheApp() {
  static dettest::AppFolder app(false);
  return app;
}

TSnifferReport Report(const std::string& url) {
  auto r = MakeZeroed<TSnifferReport>();
  SetField(r.szProtocol, "HTTP");
  SetField(r.szProcoHead, "http://");
  SetField(r.szHost, TheServer().base.substr(7));
  SetField(r.szUrl, url);
  SetField(r.szFileExt, ".flv");
  return r;
}

void BM_ReportToPromptShown(benchmark::State& state) {
  dettest::App();
  TheApp();
  PZSetConfigInt(settings::AutoSound, 0);
  const TSnifferReport report = Report("/none.flv");  // no preview traffic
  double worst = 0;
  for (auto _ : state) {
    // A new manager each time makes Prompt(0) the prompt of this iteration. It is constructed
    // before the clock starts and destroyed after the time is stored, so neither counts.
    TManagerPromptFrm manager;
    const auto t0 = Clock::now();
    TSnifferReport taken;
    TManagerSnifferUrl::TakeMessage(&report, sizeof report, false, taken);
    manager.ShowPrompt(taken, "none");
    TFrmPrompt* p = manager.Prompt(0);
    dettest::Pump([&] { return p && p->isVisible(); }, 5000);
    const double ms = Ms(Clock::now() - t0);
    // The library reports an average over the iterations, which can hide one slow prompt, so the
    // worst is kept beside it.
    worst = std::max(worst, ms);
    // SetIterationTime takes seconds, and UseManualTime below makes it the only time reported: 42
    // ms goes in as 0.042.
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["worst_ms"] = worst;
  state.counters["goal_ms"] = 50;
}
BENCHMARK(BM_ReportToPromptShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PreviewFirstFrameVsFfmpeg(benchmark::State& state) {
  dettest::App();
  TheApp();
  const std::string address = TheServer().base + "/clip.flv";
  double ffmpegMs = 0, previewMs = 0;
  int n = 0;
  for (auto _ : state) {
    // Both sides are timed in the same iteration, one after the other, so a change in the
    // machine's load touches both sums.
    auto t0 = Clock::now();
    dettest::RunQuiet("ffmpeg", {"-v", "error", "-headers", std::string(OwnTrafficHeader) + "\r\n", "-i", address,
                                 "-frames:v", "1", "-f", "null", "-"});
    ffmpegMs += Ms(Clock::now() - t0);

    TManagerPromptFrm manager;
    // The clock restarts here, after the manager is constructed, so the preview figure starts with
    // the prompt being shown.
    t0 = Clock::now();
    manager.ShowPrompt(Report("/clip.flv"), "clip");
    TFrmPrompt* p = manager.Prompt(0);
    dettest::Pump([&] { return p->PreviewStarted(); }, 20000);
    const double ms = Ms(Clock::now() - t0);
    previewMs += ms;
    ++n;
    // Only the preview feeds the benchmark's own time; the ffmpeg figure appears in the counters
    // alone.
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["ffmpeg_ms"] = ffmpegMs / n;
  state.counters["preview_ms"] = previewMs / n;
  // The difference of the two averages, positive when the preview is slower: sums of 1500 and 1200
  // ms over 10 iterations give 30 ms.
  state.counters["preview_minus_ffmpeg_ms"] = (previewMs - ffmpegMs) / n;
}
BENCHMARK(BM_PreviewFirstFrameVsFfmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PageAddressToMediaRequest(benchmark::State& state) {
  dettest::App();
  TheApp();
  // Negative means no visit has been timed yet, since a real time cannot be below zero.
  double first = -1;
  int visit = 0;
  for (auto _ : state) {
    // A page and a media address of their own each time, so no cache answers.
    const std::string n = std::to_string(visit++);
    // The page is written before the clock starts. Its relative video address resolves to
    // /clip.mp4?v=N on the same server, which is the exact path Hits looks for below, so a request
    // left over from an earlier visit cannot end this one.
    coretest::WriteFile(TheServer().dir / ("www/page" + n + ".html"), "<html><body><video src=\"clip.mp4?v=" + n +
                                                                          "\" preload=\"auto\" autoplay muted></video>"
                                                                          "</body></html>");
    const auto t0 = Clock::now();
    BrowseForSniffer(nullptr, QString::fromStdString(TheServer().base + "/page" + n + ".html"), [] { return true; });
    // The end is read from the server's log and not from the browser, so the time covers the whole
    // way to the request's arrival.
    dettest::Pump([&] { return TheServer().Hits("/clip.mp4?v=" + n) > 0; }, 30000);
    const double ms = Ms(Clock::now() - t0);
    if (first < 0) first = ms;  // includes the browser's start
    state.SetIterationTime(ms / 1000.0);
    // Ends this visit before the next page is written; the time is already stored, so this and the
    // pause are not measured.
    EndBrowseForSniffer(true);
    dettest::Idle(200);
  }
  state.counters["first_visit_ms"] = first;
  state.counters["goal_ms"] = 3000;
}
BENCHMARK(BM_PageAddressToMediaRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // The last argument 0 keeps a value the caller has already set. Qt reads the platform name when
  // the application object is created, so this must come before the benchmarks run.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("QW_BIN_DIR", QW_BIN_DIR, 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Done while main is still running, because the server and application folder are function
  // statics that are destroyed only after it returns.
  DestroyWebBrowser();
  benchmark::Shutdown();
  return 0;
}
