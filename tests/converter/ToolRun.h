// Runs the outside tools the converter's tests check against (ffmpeg,
// ffprobe, flvmeta) with an argument vector, capturing their output.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/TestSupport.h"

extern char** environ;

namespace convtest {

using testsupport::RunTool;
using testsupport::ToolResult;

// A test clip made by ffmpeg: `seconds` of a moving picture and a tone.
inline bool MakeClip(const std::string& out, double seconds, const std::string& size, int fps,
                     const std::vector<std::string>& codecArgs, int sampleRate = 44100) {
  std::vector<std::string> args = {
      "ffmpeg",
      "-nostdin",
      "-v",
      "error",
      "-y",
      "-f",
      "lavfi",
      "-i",
      "testsrc=size=" + size + ":rate=" + std::to_string(fps) + ":duration=" + std::to_string(seconds),
      "-f",
      "lavfi",
      "-i",
      "sine=frequency=440:sample_rate=" + std::to_string(sampleRate) + ":duration=" + std::to_string(seconds)};
  args.insert(args.end(), codecArgs.begin(), codecArgs.end());
  args.push_back(out);
  return RunTool(args).code == 0;
}

// One ffprobe value of the first stream of a kind ("v" or "a").
inline std::string Probe(const std::string& file, const std::string& kind, const std::string& entry) {
  ToolResult r = RunTool({"ffprobe", "-v", "error", "-select_streams", kind + ":0", "-show_entries", "stream=" + entry,
                          "-of", "default=noprint_wrappers=1:nokey=1", file});
  std::string v = r.out;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

// Several values of one stream in one ffprobe run, keyed by entry name.
inline std::map<std::string, std::string> ProbeStream(const std::string& file, const std::string& kind) {
  ToolResult r = RunTool({"ffprobe", "-v", "error", "-select_streams", kind + ":0", "-show_entries",
                          "stream=codec_name,width,height,r_frame_rate,sample_rate,channels", "-of",
                          "default=noprint_wrappers=1", file});
  std::map<std::string, std::string> values;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    std::size_t end = r.out.find('\n', pos);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(pos, end - pos);
    std::size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
  return values;
}

inline std::string ProbeFormat(const std::string& file) {
  ToolResult r = RunTool({"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of",
                          "default=noprint_wrappers=1:nokey=1", file});
  std::string v = r.out;
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

// Tells whether a file was opened since the watch began.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  bool Opened() {
    alignas(inotify_event) char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) seen_ = true;
    return seen_;
  }

 private:
  int fd_;
  bool seen_ = false;
};

}  // namespace convtest
