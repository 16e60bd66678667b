/*
 * Starts programs with posix_spawn and follows each one through a handle that owns its pid and,
 * where the kernel gives one, a pidfd. Spawn fills the handle; after that waitFor does all the
 * reaping, and running, waitOrKill and the destructor go through it. A set exitCode_ marks the
 * child as reaped, after which the pid is no longer waited on or signalled. A handle dropped while
 * its child still runs leaves the reaping to a detached thread.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/Fd.h"

extern char** environ;

namespace platform {
namespace {

// Gives -1 when the system call is not known at build time or fails; waitFor then sleeps in short
// steps instead of polling.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // always close-on-exec
#else
  (void)pid;
  return -1;
#endif
}

// A child ended by SIGKILL (9) gives 137; a status that is neither an exit nor a death by signal
// gives nullopt.
std::optional<int> DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

// Reaps a child that outlives its handle, so it leaves no zombie behind.
void ReapLater(pid_t pid, int pidfd) {
  // Captures plain values, since the handle is gone by the time the child ends; the thread owns
  // pidfd and closes it.
  std::thread([pid, pidfd] {
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
  }).detach();
}

// Destroyed on every return from Spawn, the early failures included.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attributes {
  posix_spawnattr_t attr;
  Attributes() { posix_spawnattr_init(&attr); }
  ~Attributes() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

// The source is left with pid -1, so its destructor neither waits nor closes anything.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      exitCode_(std::exchange(o.exitCode_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // Takes over the child held so far; its destructor, at the end of this block, reaps that child
    // or passes it to ReapLater.
    ChildProcess old(std::move(*this));
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    exitCode_ = std::exchange(o.exitCode_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exitCode_ && !waitFor(std::chrono::milliseconds(0))) {
    ReapLater(pid_, pidfd_);
    // The reaping thread closes it now; closing it here too could hit a reused number.
    pidfd_ = -1;
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pid_ = -1;
  pidfd_ = -1;
}

bool ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return false;
  if (exitCode_) return true;
  // The child is checked before the deadline, so a zero timeout still makes one full check without
  // blocking.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exitCode_ = DecodeStatus(status);
      // Must end up set even without a decodable status, or a later call would wait on a pid
      // already reaped.
      if (!exitCode_) exitCode_ = -1;
      return true;
    }
    if (r < 0 && errno != EINTR) {
      exitCode_ = -1;  // reaped elsewhere: ended, code unknown
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

bool ChildProcess::running() { return pid_ > 0 && !waitFor(std::chrono::milliseconds(0)); }

void ChildProcess::kill(int sig) {
  if (pid_ <= 0 || exitCode_) return;  // not reaped yet, so the pid is still ours
#ifdef SYS_pidfd_send_signal
  if (pidfd_ >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0) return;
#endif
  ::kill(pid_, sig);
}

std::optional<int> ChildProcess::waitOrKill(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (!waitFor(timeout)) {
    kill(SIGKILL);
    // Bounded as well: a child that has not gone by then leaves the result empty.
    waitFor(std::chrono::seconds(30));
  }
  return exitCode_;
}

std::optional<ChildProcess> Spawn(const SpawnOptions& o, std::string* error) {
  auto fail = [error](const std::string& why) -> std::optional<ChildProcess> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (o.program.empty()) return fail("no program given");
  if (o.passFd >= 0 && o.passFdAs < 0) return fail("bad descriptor number for the child");

  // Filled completely before argv takes pointers into it, as later growth could move the strings.
  // "/usr/bin/tool" gives "tool" as argv[0].
  std::vector<std::string> strings;
  auto slash = o.program.rfind('/');
  strings.push_back(slash == std::string::npos ? o.program : o.program.substr(slash + 1));
  strings.insert(strings.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The child carries out these actions in the order they are added, which the descriptor steps
  // below rely on.
  FileActions fa;
  if (o.stdinFromNull) posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  if (o.stdoutToNull) posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  // A given standard error is copied out of the way of the numbers below first.
  UniqueFd stderrCopy;
  if (o.stderrFd >= 0) {
    // Without the copy, a stderrFd of 1 would already point to /dev/null when stdoutToNull is set.
    // With passFdAs 5 the copy is numbered 6 or higher.
    stderrCopy.reset(::fcntl(o.stderrFd, F_DUPFD_CLOEXEC, std::max(o.passFdAs + 1, 3)));
    if (!stderrCopy) return fail(std::string("cannot copy the standard error descriptor: ") + std::strerror(errno));
    posix_spawn_file_actions_adddup2(&fa.fa, stderrCopy.get(), 2);
  } else if (o.stderrToNull) {
    posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  }

  // The passed descriptor is first copied above every number the child will
  // use, so that dup2 always makes a fresh, inheritable copy at passFdAs.
  UniqueFd passCopy;
  int closeFrom = 3;
  if (o.passFd >= 0) {
    passCopy.reset(::fcntl(o.passFd, F_DUPFD_CLOEXEC, std::max(o.passFdAs + 1, 3)));
    if (!passCopy) return fail(std::string("cannot copy the passed descriptor: ") + std::strerror(errno));
    posix_spawn_file_actions_adddup2(&fa.fa, passCopy.get(), o.passFdAs);
    // With passFdAs 5 this closes 3 and 4, and closeFrom becomes 6, so only 0 to 2 and 5 stay
    // open.
    for (int fd = 3; fd < o.passFdAs; ++fd) posix_spawn_file_actions_addclose(&fa.fa, fd);
    closeFrom = std::max(3, o.passFdAs + 1);
  }
  // Descriptors opened elsewhere without close-on-exec must not reach the child either.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, closeFrom);
  // Happens before the program is executed, so a relative program path containing a slash is
  // resolved from workingDir.
  if (!o.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&fa.fa, o.workingDir.c_str());

  Attributes at;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A spawned child otherwise inherits the calling thread's blocked signals.
  posix_spawnattr_setsigmask(&at.attr, &none);
  posix_spawnattr_setsigdefault(&at.attr, &all);  // ignored signals (SIGPIPE) are not inherited
  posix_spawnattr_setflags(&at.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = o.program.find('/') != std::string::npos
               ? ::posix_spawn(&pid, o.program.c_str(), &fa.fa, &at.attr, argv.data(), environ)
               : ::posix_spawnp(&pid, o.program.c_str(), &fa.fa, &at.attr, argv.data(), environ);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return fail("cannot start " + o.program + ": " + std::strerror(rc));

  ChildProcess child;
  child.pid_ = pid;
  // The pid cannot pass to another process before the child is reaped, so this still reaches the
  // right one.
  child.pidfd_ = PidfdOpen(pid);
  return child;
}

}  // namespace platform
