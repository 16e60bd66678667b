// The converter against the ffmpeg command, like for like: each shipped
// profile's own settings (from Format.dat), ffmpeg given the same filter
// chain (scale with letterbox, frame rate, resample), whole processes on both
// sides with CPU and peak memory read at exit (wait4), runs interleaved,
// medians printed with their ratios:
//   - transcode of a noisy 1280x720 H.264/AAC FLV through each profile;
//   - the copy profile against ffmpeg -c copy;
//   - peak memory at twice the input length; start to READY, CLOSE to exit.
// Usage: converter_bench [seconds of source, default 5] [runs, default 3] [only this profile ID]
#include "conversion/ConversionJob.h"
#include "outside/media/EncoderFormats.h"
#include "tests/converter/ConverterHarness.h"
#include "tests/converter/ToolRun.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Sample {
  double wall = 0;    // s
  double cpu = 0;     // s, user + system
  double peakMb = 0;  // MiB
  bool ok = false;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Failed runs are left out, so a crash at start cannot pass for a fast run. With no good run at
// all the figures are 0 and ok is false. Wall time, CPU and memory are each ranked on their own.
Sample MedianOf(const std::vector<Sample>& s) {
  std::vector<double> w, c, m;
  for (const auto& x : s) {
    if (!x.ok) continue;
    w.push_back(x.wall);
    c.push_back(x.cpu);
    m.push_back(x.peakMb);
  }
  return {Median(w), Median(c), Median(m), !w.empty()};
}

// Builds the argument list before the fork, so the child has only system calls left to make. Only
// standard output is discarded; error messages still reach the terminal. If the program cannot be
// started the child exits with 127, which Reap reports as a failed run.
pid_t SpawnQuiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must stay unchanged until the fork is done.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Reaps `pid` within `limit` (killed after it); the whole process's figures.
Sample Reap(pid_t pid, Clock::time_point t0, std::chrono::seconds limit) {
  Sample s;
  int status = 0;
  rusage ru{};
  // The limit runs from this call while the wall time runs from t0. RunTessaly calls this after
  // the job has finished, so its 30 s cover just the converter's way out.
  const auto end = Clock::now() + limit;
  pid_t r;
  while ((r = ::wait4(pid, &status, WNOHANG, &ru)) == 0 && Clock::now() < end) std::this_thread::sleep_for(1ms);
  // A result still 0 means the time ran out. The second wait4 blocks until the killed process is
  // reaped and leaves `r` at 0, so the run is marked as not ok below.
  if (r == 0) {
    ::kill(pid, SIGKILL);
    ::wait4(pid, &status, 0, &ru);
  }
  s.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  s.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  // Linux gives ru_maxrss in KiB: 51200 becomes 50 MiB.
  s.peakMb = ru.ru_maxrss / 1024.0;
  s.ok = r != 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return s;
}

// t0 is taken before the fork, so the start of the process is part of the wall time. The -y option
// matters because repeated runs write to the same output path, and ffmpeg would otherwise refuse
// to overwrite it.
Sample RunFfmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  const auto t0 = Clock::now();
  Sample s = Reap(SpawnQuiet(args), t0, 600s);
  if (!s.ok) std::fprintf(stderr, "ffmpeg failed\n");
  return s;
}

// The converter as Quarrow runs it: start, READY, job, ALLDONE, CLOSE, exit.
Sample RunTessaly(const TConvertElement& job) {
  convtest::ConverterRun run;  // the three servers; the process is ours, for wait4
  std::vector<std::string> args = ConverterArguments(run.Pipes(), 930);
  args.insert(args.begin(), convtest::TessalyPath());
  const auto t0 = Clock::now();
  const pid_t pid = SpawnQuiet(args);
  // The steps stop at the first one that fails, so jobs are sent only to a converter that has
  // reported READY.
  bool ok = run.WaitFor(CVM_READY, 10s) && run.SendJobs({job}) && run.WaitFor(CVM_ALLDONE, 600s);
  // Sent even after a failed step, to give the converter a chance to exit before Reap kills it.
  run.Control(CVM_CLOSE);
  Sample s = Reap(pid, t0, 30s);
  // A CVM_TASKFAILED message marks the run as failed even when the other steps succeeded and the
  // process exited with 0.
  for (const auto& m : run.Messages())
    if (m.Code == CVM_TASKFAILED) ok = false;
  s.ok = s.ok && ok;
  if (!s.ok) std::fprintf(stderr, "converter run failed\n");
  return s;
}

// %g drops trailing zeros, so 25 becomes "25" and 29.97 stays "29.97", where std::to_string would
// write "25.000000".
std::string Num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

// The video chain the converter builds for a profile: letterbox into the
// profile's size when the shape differs, plain scale when it does not, then
// the frame rate.
std::string VideoChain(int srcW, int srcH, const TEncodeParam& p) {
  std::string chain;
  // A profile without a size, or with the source's own size, gets no scaling at all, only the
  // frame rate filter.
  if (p.Width > 0 && p.Height > 0 && (p.Width != srcW || p.Height != srcH)) {
    const std::string w = std::to_string(p.Width), h = std::to_string(p.Height);
    // Compares the shapes by cross-multiplying, in 64 bits, with the longer source side as
    // tolerance. From 1280x720 to 854x480 the products are 614400 and 614880; the difference of
    // 480 is within 1280, so it is a plain scale. To 640x480 they are 614400 and 460800, too far
    // apart, so the picture becomes 640x360 with 60 black lines above and below.
    const bool sameShape = std::llabs(static_cast<long long>(srcW) * p.Height -
                                      static_cast<long long>(srcH) * p.Width) <= std::max(srcW, srcH);
    if (sameShape)
      chain = "scale=" + w + ":" + h + ":flags=bilinear,";
    else
      chain = "scale=" + w + ":" + h +
              ":flags=bilinear:force_original_aspect_ratio=decrease:force_divisible_by=2,pad=" + w + ":" + h +
              ":-1:-1:black,";
    // The scale filter adjusts the pixel aspect ratio to keep the display shape, so a size such as
    // 854x480 would end up with pixels not quite square; this sets them back to square.
    chain += "setsar=1,";
  }
  return chain + "fps=" + Num(p.FrameRate > 0 ? p.FrameRate : 25.0);
}

struct Profile {
  const char* id;
  const char* name;
  const char* ext;
  const char* vcodec;  // ffmpeg's encoder of the profile's codec
  const char* acodec;
};

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so such an argument, like zero or a negative one,
  // ends up as 1.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  auto wanted = [&](const char* id) { return only.empty() || only == id; };
  // The environment is changed here, before the first converter is started, because child
  // processes take over the settings as they are at their start.
  testsupport::ScratchDir dir("qw-convbench");
  ::mkdir((dir.path() / "run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
  // The converter's log goes there too.
  ::setenv("QW_APP_FOLDER_FOR_TESTING", dir.path().c_str(), 1);
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("load average at start: %.2f %.2f %.2f on %ld cores\n", load[0], load[1], load[2],
              ::sysconf(_SC_NPROCESSORS_ONLN));

  // A source that does not compress away: moving test picture with temporal
  // noise, and pink noise for sound.
  const std::string src = (dir.path() / "src.flv").string();
  // The longer source serves only the memory comparison near the end; the profile runs all read
  // the shorter one.
  const std::string src2 = (dir.path() / "src2.flv").string();
  std::printf("making a %d s 1280x720 noisy H.264/AAC FLV source (and one twice as long) ...\n", seconds);
  for (auto [file, len] : {std::pair{src, seconds}, std::pair{src2, 2 * seconds}}) {
    const auto r =
        convtest::RunTool({"ffmpeg",
                           "-nostdin",
                           "-v",
                           "error",
                           "-y",
                           "-f",
                           "lavfi",
                           "-i",
                           "testsrc2=size=1280x720:rate=25:duration=" + std::to_string(len) + ",noise=alls=25:allf=t+u",
                           "-f",
                           "lavfi",
                           "-i",
                           "anoisesrc=color=pink:sample_rate=44100:amplitude=0.3:duration=" + std::to_string(len),
                           "-ac",
                           "2",
                           "-c:v",
                           "libx264",
                           "-preset",
                           "veryfast",
                           "-b:v",
                           "2500k",
                           "-pix_fmt",
                           "yuv420p",
                           "-c:a",
                           "aac",
                           "-b:a",
                           "128k",
                           file});
    if (r.code != 0) {
      std::fprintf(stderr, "cannot make the source\n");
      return 1;
    }
  }
  const double mb = static_cast<double>(std::filesystem::file_size(src)) / (1024.0 * 1024.0);

  // The user's profiles in the scratch folder: a run writes nothing into the build tree.
  TXMLProductionFormat store(std::string(QW_BIN_DIR) + "/", dir.path().string() + "/");
  if (!store.IsOpen()) {
    std::fprintf(stderr, "no Format.dat in %s\n", QW_BIN_DIR);
    return 1;
  }
  // The extension decides the container on the ffmpeg side, which derives it from the output name.
  // The IDs are looked up in the store through StringToFourCC.
  const Profile profiles[] = {
      {"1005", "1005 H.264 MP4", ".mp4", "libx264", "aac"},
      {"1009", "1009 FLV1 FLV", ".flv", "flv", "libmp3lame"},
      {"1008", "1008 MPEG-4 AVI", ".avi", "mpeg4", "libmp3lame"},
      {"1015", "1015 VP8 WebM", ".webm", "libvpx", "libvorbis"},
  };
  std::printf("\nsource %.1f MB, %d s; medians of %d interleaved runs; whole processes, figures at exit\n", mb, seconds,
              runs);
  std::printf("%-16s %8s %8s %7s %8s %8s %7s %8s %8s %7s\n", "profile", "ffm s", "conv s", "wall x", "ffm cpu",
              "conv cpu", "cpu x", "ffm MB", "conv MB", "+MB");
  for (const Profile& p : profiles) {
    if (!wanted(p.id)) continue;
    TEncodeParam param;
    // A profile that cannot be read is skipped with a message and the remaining ones still run.
    if (BuildEncodeParam(store, media::EncoderFormats(), StringToFourCC(p.id), param) != ProfileResult::Ok) {
      std::fprintf(stderr, "profile %s cannot be read\n", p.id);
      continue;
    }
    TConvertElement job = convtest::MakeElement(1, src, (dir.path() / (std::string("conv") + p.ext)).string(), param);
    // The sizes, rates and bitrates come from the same `param` that the converter's job carries,
    // so both sides aim at the same output settings.
    const std::vector<std::string> ff = {"-i",
                                         src,
                                         "-vf",
                                         VideoChain(1280, 720, param),
                                         "-af",
                                         "aresample=" + std::to_string(param.SampleRate),
                                         "-ac",
                                         std::to_string(param.Channels),
                                         "-c:v",
                                         p.vcodec,
                                         "-b:v",
                                         std::to_string(param.VideoBitrate),
                                         "-c:a",
                                         p.acodec,
                                         "-b:a",
                                         std::to_string(param.AudioBitrate),
                                         (dir.path() / (std::string("ff") + p.ext)).string()};
    std::vector<Sample> f, t;
    // With three runs the order is ffmpeg, converter; converter, ffmpeg; ffmpeg, converter.
    for (int i = 0; i < runs; ++i) {
      // Alternating which side goes first evens out drifts of the load.
      if (i % 2 == 0) f.push_back(RunFfmpeg(ff));
      t.push_back(RunTessaly(job));
      if (i % 2 == 1) f.push_back(RunFfmpeg(ff));
    }
    const Sample fm = MedianOf(f), tm = MedianOf(t);
    // The "x" columns are converter divided by ffmpeg, so a value above 1 means the converter
    // needed more. The last column is a difference in MiB, where a negative number means it used
    // less memory.
    std::printf("%-16s %8.2f %8.2f %7.3f %8.2f %8.2f %7.3f %8.1f %8.1f %+7.1f\n", p.name, fm.wall, tm.wall,
                tm.wall / fm.wall, fm.cpu, tm.cpu, tm.cpu / fm.cpu, fm.peakMb, tm.peakMb, tm.peakMb - fm.peakMb);
  }

  // The copy profile against ffmpeg -c copy into the same container.
  if (wanted("1022")) {
    TEncodeParam param;
    if (BuildEncodeParam(store, media::EncoderFormats(), StringToFourCC("1022"), param) == ProfileResult::Ok) {
      std::vector<Sample> f, t;
      // At least 7 runs whatever was asked for: the default of 3 becomes 7, while 9 stays 9.
      const int copyRuns = std::max(runs, 7);
      for (int i = 0; i < copyRuns; ++i) {
        if (i % 2 == 0) f.push_back(RunFfmpeg({"-i", src, "-c", "copy", (dir.path() / "ffcopy.mkv").string()}));
        t.push_back(RunTessaly(convtest::MakeElement(1, src, (dir.path() / "copy.mkv").string(), param)));
        if (i % 2 == 1) f.push_back(RunFfmpeg({"-i", src, "-c", "copy", (dir.path() / "ffcopy.mkv").string()}));
      }
      const Sample fm = MedianOf(f), tm = MedianOf(t);
      std::printf(
          "%-16s %8.3f %8.3f %7.3f %8.3f %8.3f %7.3f %8.1f %8.1f %+7.1f  (wall target <= 1.05; medians of %d)\n",
          "1022 COPY MKV", fm.wall, tm.wall, tm.wall / fm.wall, fm.cpu, tm.cpu, tm.cpu / fm.cpu, fm.peakMb, tm.peakMb,
          tm.peakMb - fm.peakMb, copyRuns);
    }
  }

  // With a single profile requested the memory and start-up figures below are left out, and so is
  // the closing load average.
  if (!only.empty()) return 0;

  // Memory as the input grows (profile 1009).
  {
    TEncodeParam param;
    BuildEncodeParam(store, media::EncoderFormats(), StringToFourCC("1009"), param);
    // The memory figures come from one run each, not from medians.
    const Sample f2 =
        RunFfmpeg({"-i", src2, "-vf", VideoChain(1280, 720, param), "-af",
                   "aresample=" + std::to_string(param.SampleRate), "-c:v", "flv", "-b:v",
                   std::to_string(param.VideoBitrate), "-c:a", "libmp3lame", (dir.path() / "ff2.flv").string()});
    const Sample t2 = RunTessaly(convtest::MakeElement(1, src2, (dir.path() / "conv2.flv").string(), param));
    // The same profile on the single-length source: set beside t2 it shows whether the converter's
    // peak grows with the length of the input.
    const Sample t1 = RunTessaly(convtest::MakeElement(1, src, (dir.path() / "conv1.flv").string(), param));
    std::printf(
        "\npeak memory, profile 1009: converter %.1f MB at 1x input, %.1f MB at 2x; ffmpeg %.1f MB at 2x; "
        "excess over ffmpeg %.1f MB (target <= 20)\n",
        t1.peakMb, t2.peakMb, f2.peakMb, t2.peakMb - f2.peakMb);
  }

  // Start to READY, CLOSE to exit (mid-run).
  {
    TEncodeParam param;
    BuildEncodeParam(store, media::EncoderFormats(), StringToFourCC("1005"), param);
    std::vector<double> ready, close;
    for (int i = 0; i < 7; ++i) {
      convtest::ConverterRun run;
      // Here the harness starts the process itself, unlike in RunTessaly, because only times are
      // needed and no resource usage from wait4.
      run.Start();
      // A round without READY adds to neither list, so the medians cover just the rounds that came
      // up.
      if (!run.WaitFor(CVM_READY, 10s)) continue;
      ready.push_back(std::chrono::duration<double, std::milli>(Clock::now() - run.StartedAt()).count());
      run.SendJobs({convtest::MakeElement(1, src, (dir.path() / "close.mp4").string(), param)});
      // Waiting for the first progress message puts the CLOSE in the middle of a running
      // conversion instead of before its start.
      run.WaitFor(CVM_PROGRESS, 30s);
      const auto t0 = Clock::now();
      run.Control(CVM_CLOSE);
      // The wait is bounded, so a converter that does not react shows up as a time of about 5000
      // ms and does not hang the bench.
      run.Child().waitFor(5s);
      close.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const auto p0 = Clock::now();
    // A single ffprobe run on the same source, timed from start to end, printed as a yardstick
    // beside the start to READY.
    convtest::RunTool({"ffprobe", "-v", "error", src});
    const double probe = std::chrono::duration<double, std::milli>(Clock::now() - p0).count();
    std::printf(
        "start to READY: median %.0f ms (target < 300); CLOSE mid-run to exit: median %.0f ms (target < 500);"
        " ffprobe of the source %.0f ms\n",
        Median(ready), Median(close), probe);
  }
  ::getloadavg(load, 3);
  std::printf("load average at end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
