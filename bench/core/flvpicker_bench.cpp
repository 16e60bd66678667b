// The FLV picker's figures against the outside tools, in one run, medians:
//  - folder scan of 10,000 entries against `find DIR -maxdepth 1 -type f -iname '*.flv'
//    -printf '%s %T@\n'`, which reads each file's size and time as the scan does
//    (find's start-up, timed on an empty folder in the same run, subtracted);
//  - probe of one FLV file against `ffprobe -v error FILE` net of `ffprobe -version`;
//  - copy of a 1 GiB file against `cp` (whole files, no flush on either side).
// Usage: bench_flvpicker [folder for the scratch files]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/FileCopy.h"
#include "core/FlvProbe.h"
#include "core/FlvScan.h"
#include "tests/support/TestSupport.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a program with its output discarded; true on exit code 0.
bool Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Report(const char* what, double ours, double theirs, const char* rule) {
  std::printf("%-34s ours %9.3f ms  peer %9.3f ms  ratio %.2f  (%s)\n", what, ours * 1e3, theirs * 1e3,
              theirs > 0 ? ours / theirs : 0.0, rule);
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::ScratchDir scratch("qw-bench-flv");
  const fs::path root = argc > 1 ? fs::path(argv[1]) : scratch.path();
  const fs::path work = root / "flvbench";
  fs::create_directories(work);
  const int rounds = 9;

  // ---- Scan
  const fs::path many = work / "many", empty = work / "empty";
  fs::create_directories(many);
  fs::create_directories(empty);
  for (int i = 0; i < 10000; ++i) {
    const std::string name = std::to_string(i) + (i % 10 < 6 ? ".flv" : i % 10 < 8 ? ".FLV" : ".txt");
    FILE* f = std::fopen((many / name).c_str(), "wb");
    std::fputs("FLV", f);
    std::fclose(f);
  }
  std::vector<double> ours, find, findStart;
  size_t listed = 0;
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(Seconds([&] { listed = ScanFolderForFlv(many, false).size(); }));
    find.push_back(Seconds([&] {
      Run({"find", many.string(), "-maxdepth", "1", "-type", "f", "-iname", "*.flv", "-printf", "%s %T@\n"});
    }));
    findStart.push_back(Seconds([&] {
      Run({"find", empty.string(), "-maxdepth", "1", "-type", "f", "-iname", "*.flv", "-printf", "%s %T@\n"});
    }));
  }
  std::printf("scan listed %zu of 10000 entries\n", listed);
  Report("scan 10,000 entries (find net)", Median(ours), Median(find) - Median(findStart), "must be <= 2.0");
  Report("scan 10,000 entries (find whole)", Median(ours), Median(find), "for reference");

  // ---- Probe
  const fs::path clip = work / "clip.flv";
  if (!Run({"ffmpeg",    "-nostdin",   "-v",
            "error",     "-y",         "-f",
            "lavfi",     "-i",         "testsrc=s=640x360:r=25:d=10",
            "-f",        "lavfi",      "-i",
            "sine=d=10", "-c:v",       "libx264",
            "-pix_fmt",  "yuv420p",    "-c:a",
            "aac",       clip.string()})) {
    std::fprintf(stderr, "ffmpeg could not make the clip\n");
    return 1;
  }
  std::vector<double> probe, ffprobe, ffprobeStart;
  for (int i = 0; i < rounds; ++i) {
    probe.push_back(Seconds([&] { ProbeFlv(clip.string()); }));
    ffprobe.push_back(Seconds([&] { Run({"ffprobe", "-v", "error", clip.string()}); }));
    ffprobeStart.push_back(Seconds([&] { Run({"ffprobe", "-version"}); }));
  }
  Report("probe one FLV (ffprobe net)", Median(probe), Median(ffprobe) - Median(ffprobeStart), "must be <= 1.5");

  // ---- Copy
  const fs::path big = work / "big.flv";
  {
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + 7);
    FILE* f = std::fopen(big.c_str(), "wb");
    for (int i = 0; i < 1024; ++i) {
      block[0] = char(i);
      std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
  }
  TFileInfoNode node;
  node.FileName = "big.flv";
  node.Folder = work.string() + "/";
  const fs::path outDir = work / "out";
  fs::create_directories(outDir);
  std::vector<double> copy, cp;
  std::atomic<bool> never{false};
  for (int i = 0; i < 5; ++i) {
    copy.push_back(Seconds([&] { CopyBody(node, outDir.string(), "copy", ".flv", never); }));
    fs::remove(outDir / "copy.flv");
    cp.push_back(Seconds([&] { Run({"cp", big.string(), (outDir / "cp.flv").string()}); }));
    fs::remove(outDir / "cp.flv");
  }
  // Speed is the inverse of time: at least 0.9x cp's speed is ours/cp <= 1/0.9.
  Report("copy 1 GiB (time)", Median(copy), Median(cp), "speed = 1/ratio, must be >= 0.9");
  std::printf("copy speed ratio %.2f\n", Median(cp) / Median(copy));
  fs::remove_all(work);
  return 0;
}
