// Shared helpers of the repair tests: scratch folders, child processes,
// FLV fixtures made with ffmpeg, and a small FLV tag walker.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace repair_test {

namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path& path) { return testsupport::ReadFile(path); }

inline void WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A folder of its own per test, removed afterwards.
struct ScratchDir : testsupport::ScratchDir {
  ScratchDir() : testsupport::ScratchDir("mendwell-test") {
    if (path().empty()) ADD_FAILURE() << "mkdtemp failed";
  }
};

struct RunResult {
  int exitCode = -1;
  std::string output;
};

// In a forked child: becomes the program, or ends with 127.
[[noreturn]] inline void ExecOrExit(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Runs a program with arguments (no shell), stdout and stderr captured
// together. extraEnv entries are NAME=VALUE.
// A non-zero fileSizeLimit caps the size of every file the program writes.
inline RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
                     const fs::path& workDir = {}, rlim_t fileSizeLimit = 0) {
  RunResult result;
  int pipeFd[2];
  if (pipe(pipeFd) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFd[1], 1);
    dup2(pipeFd[1], 2);
    close(pipeFd[0]);
    close(pipeFd[1]);
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    if (fileSizeLimit) {
      // Writes beyond the limit then fail with EFBIG instead of a signal.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{fileSizeLimit, fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    for (const std::string& e : extraEnv) putenv(const_cast<char*>(e.c_str()));
    ExecOrExit(argv);
  }
  close(pipeFd[1]);
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeFd[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(got));
  close(pipeFd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// FLV fixtures, made by ffmpeg from its test sources: short and small.
enum class Fixture { H264Aac, Flv1Mp3, AudioOnly, VideoOnly };

inline fs::path MakeFixture(const fs::path& dir, Fixture kind) {
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10"};
  const std::vector<std::string> audio = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050"};
  std::string name;
  auto add = [&args](const std::vector<std::string>& more) { args.insert(args.end(), more.begin(), more.end()); };
  switch (kind) {
    case Fixture::H264Aac:
      add(video), add(audio);
      add({"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-b:a", "24k"});
      name = "h264aac.flv";
      break;
    case Fixture::Flv1Mp3:
      add(video), add(audio);
      add({"-c:v", "flv1", "-c:a", "libmp3lame", "-b:a", "32k"});
      name = "flv1mp3.flv";
      break;
    case Fixture::AudioOnly:
      add(audio);
      add({"-c:a", "libmp3lame", "-b:a", "32k"});
      name = "audio.flv";
      break;
    case Fixture::VideoOnly:
      add(video);
      add({"-c:v", "flv1"});
      name = "video.flv";
      break;
  }
  const fs::path out = dir / name;
  add({"-t", "1.5", "-f", "flv", out.string()});
  const RunResult r = Run(args);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return out;
}

inline uint32_t Be(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b.at(at + static_cast<size_t>(i)));
  return v;
}

struct Tag {
  size_t offset;
  uint8_t type;
  uint32_t dataSize;
  uint32_t timestamp;
  size_t end() const { return offset + 11 + dataSize; }  // before the previous-tag size
};

// Every complete tag of an FLV file.
inline std::vector<Tag> ParseTags(const std::string& b) {
  std::vector<Tag> tags;
  size_t at = Be(b, 5, 4) + 4;
  while (at + 11 <= b.size()) {
    Tag t{at, static_cast<uint8_t>(b[at]), Be(b, at + 1, 3),
          Be(b, at + 4, 3) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 7])) << 24)};
    if (t.end() > b.size()) break;
    tags.push_back(t);
    at = t.end() + 4;
  }
  return tags;
}

// Hand-built FLV files for the byte-level rules.
struct SynthTag {
  uint8_t type;
  std::string data;
  uint32_t timestamp = 0;
};

inline std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string TagBytes(const SynthTag& t) {
  std::string b;
  b += static_cast<char>(t.type);
  b += Be32(static_cast<uint32_t>(t.data.size())).substr(1);
  b += Be32(t.timestamp).substr(1);
  b += static_cast<char>(t.timestamp >> 24);
  b += std::string(3, '\0');
  b += t.data;
  b += Be32(static_cast<uint32_t>(11 + t.data.size()));
  return b;
}

inline std::string SynthFlv(const std::vector<SynthTag>& tags, uint32_t headerSize = 9) {
  std::string b = "FLV\x01\x05";
  b += Be32(headerSize);
  b += std::string(headerSize > 9 ? headerSize - 9 : 0, '\x7E');
  b += Be32(0);
  for (const SynthTag& t : tags) b += TagBytes(t);
  return b;
}

inline bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// flvmeta's check only, besides real faults, that the metadata has no
// width and height, which this tool does not write.
inline std::vector<std::string> CheckErrors(const fs::path& file) {
  const RunResult r = repair_test::Run({"flvmeta", "--check", "--level=error", file.string()});
  std::vector<std::string> errors;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if ((Contains(line, " error ") || Contains(line, " fatal ")) && !Contains(line, "E60077") &&
        !Contains(line, "E60078"))
      errors.push_back(line);
  }
  if (r.exitCode != 0 && r.exitCode != 9 && r.exitCode != 10)
    errors.push_back("flvmeta exit " + std::to_string(r.exitCode) + ": " + r.output);
  return errors;
}

// The codes of every error flvmeta's check reports, sorted.
inline std::vector<std::string> CheckCodes(const fs::path& file) {
  const RunResult r = repair_test::Run({"flvmeta", "--check", "--level=error", file.string()});
  std::vector<std::string> codes;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(" E");
    if ((Contains(line, " error ") || Contains(line, " fatal ")) && at != std::string::npos)
      codes.push_back(line.substr(at + 1, 6));
  }
  std::sort(codes.begin(), codes.end());
  return codes;
}

}  // namespace repair_test
