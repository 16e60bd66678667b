#include "shell/downloads/Repair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "outside/log/PZLog.h"
#include "platform/Process.h"
#include "platform/RegularFile.h"

namespace {

// "<folder>/.<name>.repair-XXXXXX.flv", created empty with O_EXCL.
std::string MakeOutputName(const std::string& file) {
  const auto slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  std::string pattern = folder + "." + name.substr(0, 80) + ".repair-XXXXXX.flv";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const int fd = ::mkstemps(buf.data(), 4);
  if (fd < 0) return {};
  ::close(fd);
  return std::string(buf.data());
}

}  // namespace

RepairResult RepairDownload(const std::string& tool, const std::string& file, int timeoutMs) {
  if (::access(tool.c_str(), X_OK) != 0 || !platform::IsRegularFile(file)) return RepairResult::NotStarted;
  const std::string output = MakeOutputName(file);
  if (output.empty()) {
    PZLog("Repair: cannot create an output file beside " + file);
    return RepairResult::NotStarted;
  }
  platform::SpawnOptions options;
  options.program = tool;
  options.args = {file, output};
  options.stdoutToNull = true;
  options.stderrToNull = true;
  std::string why;
  std::optional<platform::ChildProcess> child = platform::Spawn(options, &why);
  if (!child) {
    PZLog("Repair: cannot start " + tool + ": " + why);
    ::unlink(output.c_str());
    return RepairResult::NotStarted;
  }
  const bool ended = child->waitFor(std::chrono::milliseconds(timeoutMs));
  if (!ended) {
    child->kill(9);
    child->waitFor(std::chrono::milliseconds(5000));
    ::unlink(output.c_str());
    PZLog("Repair: " + tool + " did not end in time and was stopped");
    return RepairResult::TimedOut;
  }
  const std::optional<int> code = child->exitCode();
  struct stat st {};
  if (!code || *code != 0 || ::stat(output.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    ::unlink(output.c_str());
    return RepairResult::ToolFailed;
  }
  // The copy keeps the download's permissions (mkstemps made it private).
  struct stat orig {};
  if (::stat(file.c_str(), &orig) == 0) ::chmod(output.c_str(), orig.st_mode & 07777);
  if (::rename(output.c_str(), file.c_str()) != 0) {
    ::unlink(output.c_str());
    return RepairResult::NotReplaced;
  }
  return RepairResult::Replaced;
}
