// The converter against the ffmpeg command, whole processes on both sides,
// medians of several runs, ratios printed:
//   - transcode of a 720p FLV to three profiles: wall time and CPU per MB;
//   - "COPY" throughput against ffmpeg -c copy;
//   - start to READY, CLOSE to exit;
//   - peak memory against ffmpeg's, and at twice the input length.
// Usage: converter_bench [seconds of source, default 30]
#include "tests/converter/ConverterHarness.h"
#include "tests/converter/ToolRun.h"
#include "tests/support/TestSupport.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 3;

struct Sample {
  double wall = 0;    // s
  double cpu = 0;     // s
  double peakMb = 0;  // MiB
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Sample MedianOf(const std::vector<Sample>& s) {
  std::vector<double> w, c, m;
  for (const auto& x : s) {
    w.push_back(x.wall);
    c.push_back(x.cpu);
    m.push_back(x.peakMb);
  }
  return {Median(w), Median(c), Median(m)};
}

// ffmpeg as a whole process: wall, CPU and peak memory from wait4.
Sample RunFfmpeg(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Sample s;
  s.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  s.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  s.peakMb = ru.ru_maxrss / 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "ffmpeg failed\n");
  return s;
}

// CPU seconds and peak memory of a live process.
void ReadProc(pid_t pid, double* cpu, double* peakMb) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string x; in >> x;) f.push_back(x);
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  *cpu = (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) *peakMb = std::stod(line.substr(6)) / 1024.0;
}

// The converter as Quarrow runs it: start, READY, job, ALLDONE, CLOSE, exit.
Sample RunTessaly(const TConvertElement& job) {
  convtest::ConverterRun run;
  const auto t0 = Clock::now();
  Sample s;
  if (!run.Start() || !run.WaitFor(CVM_READY, 10s) || !run.SendJobs({job}) || !run.WaitFor(CVM_ALLDONE, 600s)) {
    std::fprintf(stderr, "converter run failed\n");
    return s;
  }
  ReadProc(run.Child().pid(), &s.cpu, &s.peakMb);
  run.Control(CVM_CLOSE);
  run.Child().waitFor(5s);
  s.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const auto& m : run.Messages())
    if (m.Code == CVM_TASKFAILED) std::fprintf(stderr, "converter job failed\n");
  return s;
}

struct Profile {
  const char* name;
  const char* ext;
  std::vector<std::string> ffmpegCodecs;
  TEncodeParam param;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  testsupport::ScratchDir dir("qw-convbench");
  ::mkdir((dir.path() / "run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
  const std::string src = (dir.path() / "src.flv").string();
  const std::string src2 = (dir.path() / "src2.flv").string();
  std::printf("making a %d s 1280x720 FLV source (and one twice as long) ...\n", seconds);
  for (auto [file, len] : {std::pair{src, seconds}, std::pair{src2, 2 * seconds}}) {
    if (!convtest::MakeClip(file, len, "1280x720", 25,
                            {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "2500k", "-pix_fmt", "yuv420p", "-c:a",
                             "aac", "-ar", "44100", "-ac", "2"})) {
      std::fprintf(stderr, "cannot make the source\n");
      return 1;
    }
  }
  const double mb = static_cast<double>(std::filesystem::file_size(src)) / (1024.0 * 1024.0);

  const Profile profiles[] = {
      {"FLV1/MP3 FLV",
       ".flv",
       {"-c:v", "flv1", "-b:v", "1500k", "-c:a", "libmp3lame", "-b:a", "128k"},
       convtest::MakeParam("flv ", "FLV1", "MP3 ", 1280, 720, 25.0, 1500000, 44100, 2, 128000)},
      {"H.264/AAC MP4",
       ".mp4",
       {"-c:v", "libx264", "-b:v", "1500k", "-c:a", "aac", "-b:a", "128k"},
       convtest::MakeParam("mp4 ", "H264", "AAC ", 1280, 720, 25.0, 1500000, 44100, 2, 128000)},
      {"MPEG-4/MP3 AVI",
       ".avi",
       {"-c:v", "mpeg4", "-b:v", "1500k", "-c:a", "libmp3lame", "-b:a", "128k"},
       convtest::MakeParam("avi ", "FMP4", "MP3 ", 1280, 720, 25.0, 1500000, 44100, 2, 128000)},
  };
  std::printf("\nsource %.1f MB; medians of %d runs; whole processes on both sides\n", mb, kRuns);
  std::printf("%-16s %9s %9s %7s %11s %11s %7s %9s %9s\n", "profile", "ffmpeg s", "conv s", "wall x", "ffmpeg cpu/MB",
              "conv cpu/MB", "cpu x", "ffmpeg MB", "conv MB");
  double convPeakShort = 0;
  for (const Profile& p : profiles) {
    std::vector<Sample> f, t;
    for (int i = 0; i < kRuns; ++i) {
      const std::string fout = (dir.path() / (std::string("ff") + p.ext)).string();
      std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v",       "error", "-y",    "-i",  src, "-r",
                                       "25",     "-s",       "1280x720", "-ar",   "44100", "-ac", "2"};
      args.insert(args.end(), p.ffmpegCodecs.begin(), p.ffmpegCodecs.end());
      args.push_back(fout);
      f.push_back(RunFfmpeg(args));
      const std::string tout = (dir.path() / (std::string("conv") + p.ext)).string();
      t.push_back(RunTessaly(convtest::MakeElement(1, src, tout, p.param)));
    }
    Sample fm = MedianOf(f), tm = MedianOf(t);
    convPeakShort = std::max(convPeakShort, tm.peakMb);
    std::printf("%-16s %9.2f %9.2f %7.3f %13.3f %11.3f %7.3f %9.1f %9.1f\n", p.name, fm.wall, tm.wall,
                tm.wall / fm.wall, fm.cpu / mb, tm.cpu / mb, tm.cpu / fm.cpu, fm.peakMb, tm.peakMb);
  }

  // Plain copy.
  {
    std::vector<Sample> f, t;
    for (int i = 0; i < kRuns; ++i) {
      f.push_back(RunFfmpeg(
          {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src, "-c", "copy", (dir.path() / "ffcopy.mkv").string()}));
      t.push_back(RunTessaly(
          convtest::MakeElement(1, src, (dir.path() / "copy.mkv").string(), convtest::MakeParam("COPY", "", ""))));
    }
    Sample fm = MedianOf(f), tm = MedianOf(t);
    std::printf("\nCOPY: ffmpeg %.1f MB/s, converter %.1f MB/s, throughput ratio %.3f (target >= 0.8)\n", mb / fm.wall,
                mb / tm.wall, fm.wall / tm.wall);
  }

  // Memory as the input grows (FLV1/MP3 profile).
  {
    Sample f2 = RunFfmpeg({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src2, "-c:v", "flv1", "-b:v", "1500k",
                           "-c:a", "libmp3lame", (dir.path() / "ff2.flv").string()});
    Sample t2 = RunTessaly(convtest::MakeElement(1, src2, (dir.path() / "conv2.flv").string(), profiles[0].param));
    Sample t1 = RunTessaly(convtest::MakeElement(1, src, (dir.path() / "conv1.flv").string(), profiles[0].param));
    std::printf(
        "peak memory, FLV1/MP3: converter %.1f MB at 1x input, %.1f MB at 2x; ffmpeg %.1f MB at 2x; "
        "excess over ffmpeg %.1f MB (target <= 20)\n",
        t1.peakMb, t2.peakMb, f2.peakMb, t2.peakMb - f2.peakMb);
  }

  // Start to READY, CLOSE to exit (mid-run).
  {
    std::vector<double> ready, close;
    for (int i = 0; i < 9; ++i) {
      convtest::ConverterRun run;
      run.Start();
      if (!run.WaitFor(CVM_READY, 10s)) continue;
      ready.push_back(std::chrono::duration<double, std::milli>(Clock::now() - run.StartedAt()).count());
      run.SendJobs({convtest::MakeElement(1, src, (dir.path() / "close.mp4").string(), profiles[1].param)});
      run.WaitFor(CVM_PROGRESS, 30s);
      const auto t0 = Clock::now();
      run.Control(CVM_CLOSE);
      run.Child().waitFor(5s);
      close.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // ffprobe on the same file, for scale.
    const auto p0 = Clock::now();
    convtest::RunTool({"ffprobe", "-v", "error", src});
    const double probe = std::chrono::duration<double, std::milli>(Clock::now() - p0).count();
    std::printf(
        "start to READY: median %.0f ms (target < 300); CLOSE mid-run to exit: median %.0f ms (target < 500);"
        " ffprobe of the source %.0f ms\n",
        Median(ready), Median(close), probe);
  }
  return 0;
}
