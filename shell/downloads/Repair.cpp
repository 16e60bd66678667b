/*
 * Runs an outside repair program on a download and puts the result in the download's place.
 * RepairDownload creates an empty output file, starts the tool, waits for it, checks what it left,
 * copies the permission bits and renames the output over the original. Each failure after the
 * output exists removes it again. RepairToolFailure turns the tool's printed text into the
 * sentence for the user. The calling thread is blocked until the tool ends or the time-out has
 * passed.
 */
#include "shell/downloads/Repair.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "outside/log/PZLog.h"
#include "platform/Fd.h"
#include "platform/Process.h"
#include "platform/RegularFile.h"

namespace {

// "<folder>/.<name>.repair-XXXXXX.flv", created empty with O_EXCL.
std::string MakeOutputName(const std::string& file) {
  // The output shares the download's folder, and so its file system, which the final rename needs.
  // "/v/clip.flv" gives "/v/.clip.flv.repair-XXXXXX.flv"; a bare name gives a path under "./".
  const auto slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  // Cutting the name to 80 bytes bounds the new one at 1 + 80 + 18 = 99 bytes, however long the
  // original is.
  std::string pattern = folder + "." + name.substr(0, 80) + ".repair-XXXXXX.flv";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // The 4 is the length of ".flv" after the X's. The call writes the chosen letters into the
  // buffer, hence the writable, null-terminated copy.
  const int fd = ::mkstemps(buf.data(), 4);
  if (fd < 0) return {};
  ::close(fd);
  return std::string(buf.data());
}

// What the tool printed, at most the first 4 KB (its messages are a few lines).
std::string ReadPrinted(int fd) {
  std::string text(4096, '\0');
  // The tool shares this descriptor's file offset, which its writing has moved to the end; reading
  // at offset 0 ignores that.
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

}  // namespace

std::string RepairToolFailure(const std::string& toolOutput, int exitCode) {
  // The tool's own lines for the faults a user can act on, in words of ours.
  static const std::pair<const char*, const char*> kKnown[] = {
      {"It isn't a FLV file.", "It is not an FLV file: only FLV files can be repaired."},
      {"No audio or video tag in the file.", "It is an FLV file without any audio or video in it."},
      {"Read error in the input file.", "The file could not be read."},
  };
  for (const auto& [line, sentence] : kKnown)
    if (toolOutput.find(line) != std::string::npos) return sentence;
  // Any other message of the tool as it printed it, less its banner (the
  // first line) and the closing line that only names the file again.
  std::string said;
  // "Banner\nBad tag\r\nFailed to repair flv file: x\n" yields "The repair tool said: Bad tag".
  // Without any line break the loop is skipped and the exit code is reported.
  std::size_t at = toolOutput.find('\n');
  while (at != std::string::npos && at + 1 < toolOutput.size()) {
    const std::size_t end = toolOutput.find('\n', at + 1);
    std::string line = toolOutput.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && line.rfind("Failed to repair flv file:", 0) != 0) said += (said.empty() ? "" : " ") + line;
    at = end;
  }
  if (!said.empty()) return "The repair tool said: " + said;
  return "The repair tool ended with exit code " + std::to_string(exitCode) + ".";
}

RepairResult RepairDownload(const std::string& tool, const std::string& file, int timeoutMs, std::string* why) {
  const auto fail = [why](RepairResult result, std::string reason) {
    if (why) *why = std::move(reason);
    return result;
  };
  if (::access(tool.c_str(), X_OK) != 0) return fail(RepairResult::NotStarted, "The repair tool is missing.");
  if (!platform::IsRegularFile(file)) return fail(RepairResult::NotStarted, "The downloaded file is missing.");
  const std::string output = MakeOutputName(file);
  if (output.empty()) {
    // The error text is taken before logging, which could overwrite errno.
    const std::string error = std::strerror(errno);
    PZLog("Repair: cannot create an output file beside " + file);
    return fail(RepairResult::NotStarted, "No repaired copy could be made in the download's folder: " + error + ".");
  }
  // The tool's messages go to a file in memory, read when it has ended.
  platform::UniqueFd printed(::memfd_create("repair-output", MFD_CLOEXEC));
  platform::SpawnOptions options;
  options.program = tool;
  options.args = {file, output};
  if (printed) {
    options.passFd = printed.get();
    // Descriptor 1 is the tool's standard output. If the memory file could not be made, the output
    // is discarded and a failure is explained by the exit code alone.
    options.passFdAs = 1;
  } else {
    options.stdoutToNull = true;
  }
  options.stderrToNull = true;
  std::string error;
  std::optional<platform::ChildProcess> child = platform::Spawn(options, &error);
  if (!child) {
    PZLog("Repair: cannot start " + tool + ": " + error);
    ::unlink(output.c_str());
    return fail(RepairResult::NotStarted, "The repair tool could not be started: " + error + ".");
  }
  const bool ended = child->waitFor(std::chrono::milliseconds(timeoutMs));
  if (!ended) {
    child->kill(9);
    // Signal 9 only ends the tool; this second wait collects it, for at most 5 seconds.
    child->waitFor(std::chrono::milliseconds(5000));
    ::unlink(output.c_str());
    PZLog("Repair: " + tool + " did not end in time and was stopped");
    return fail(RepairResult::TimedOut, "The repair tool did not finish in time and was stopped.");
  }
  const std::optional<int> code = child->exitCode();
  struct stat st {};
  // Exit code 0 is not enough: the output was created empty, so size 0 means the tool wrote
  // nothing and must not replace the download.
  if (!code || *code != 0 || ::stat(output.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    ::unlink(output.c_str());
    const std::string reason = RepairToolFailure(printed ? ReadPrinted(printed.get()) : "", code.value_or(-1));
    PZLog("Repair: " + tool + " failed on " + file + ": " + reason);
    return fail(RepairResult::ToolFailed, reason);
  }
  // The copy keeps the download's permissions (mkstemps made it private).
  struct stat orig {};
  // If this stat fails, the copy keeps its private mode and still replaces the download.
  if (::stat(file.c_str(), &orig) == 0) ::chmod(output.c_str(), orig.st_mode & 07777);
  // The rename swaps the file in one step, so the path names either the old file or the complete
  // new one.
  if (::rename(output.c_str(), file.c_str()) != 0) {
    const std::string error2 = std::strerror(errno);
    ::unlink(output.c_str());
    return fail(RepairResult::NotReplaced, "The repaired copy could not take the download's place: " + error2 + ".");
  }
  return RepairResult::Replaced;
}
