// Child processes: started with an argument vector (never a shell), every
// other descriptor closed in the child, watched through a pidfd.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct SpawnOptions {
  std::string program;            // absolute path, or a name looked up in PATH
  std::vector<std::string> args;  // argv[1..]; argv[0] is the program's file name
  int passFd = -1;                // descriptor handed to the child ...
  int passFdAs = 3;               // ... under this number
  bool stdoutToNull = false;
  bool stderrToNull = false;
  int stderrFd = -1;  // the child's standard error when given (stderrToNull is then not looked at)
  bool stdinFromNull = true;
  std::string workingDir;  // empty: inherit
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // reaps the child if it ended; never kills it

  bool valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Readable (poll POLLIN) once the child has ended; -1 if not available.
  int pidfd() const { return pidfd_; }

  // Waits up to `timeout` for the end; true when it ended (and was reaped).
  bool waitFor(std::chrono::milliseconds timeout);
  bool running();
  // Exit code once ended: the code for a normal exit, 128+signal for a kill.
  std::optional<int> exitCode() const { return exitCode_; }
  void kill(int sig = 9);
  // waitFor(timeout), else SIGKILL and reap. Returns the exit code.
  std::optional<int> waitOrKill(std::chrono::milliseconds timeout);

 private:
  friend std::optional<ChildProcess> Spawn(const SpawnOptions&, std::string*);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> exitCode_;
};

// Starts the child. On failure gives nullopt and, when `error` is set, a reason.
std::optional<ChildProcess> Spawn(const SpawnOptions& options, std::string* error = nullptr);

}  // namespace platform
