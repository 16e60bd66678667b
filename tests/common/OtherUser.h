// Acting as user ids that have no account, for tests of what one local user
// can do to another (needs root; callers skip otherwise).
#pragma once

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace othertest {

// `count` user ids from `from` on with neither an account nor a group of the
// same number. Tests that may run at once start from different numbers.
inline std::vector<uid_t> FreeUids(std::size_t count, uid_t from) {
  std::vector<uid_t> found;
  for (uid_t uid = from; uid < from + 1000 && found.size() < count; ++uid)
    if (!::getpwuid(uid) && !::getgrgid(uid)) found.push_back(uid);
  return found;
}

// Runs `body` in a forked child that has become `uid` (group the same, no
// supplementary groups) and gives its exit code; -1 when it did not end in
// `limit` (it is then killed).
inline int AsUser(uid_t uid, const std::function<int()>& body,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(120);
    ::_exit(body());
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace othertest
