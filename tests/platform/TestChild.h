// Helpers for tests that run real child processes: a close-on-exec pipe the
// child writes lines to (passed as its descriptor 3), and bounded reads.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/Fd.h"
#include "platform/Process.h"

namespace testing_child {

struct LinePipe {
  platform::UniqueFd read, write;
  LinePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
  // Next line without its '\n'; empty on time-out or end.
  std::string line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{read.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[4096];
      ssize_t n = ::read(read.get(), buf, sizeof buf);
      if (n <= 0) return {};
      pending.append(buf, static_cast<size_t>(n));
    }
  }
  std::string pending;
};

// Starts `program` with `args`; the write end of `pipe` (if any) becomes fd 3.
inline platform::ChildProcess Start(const std::string& program, std::vector<std::string> args,
                                    LinePipe* pipe = nullptr) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  if (pipe) o.passFd = pipe->write.get();
  std::string error;
  auto child = platform::Spawn(o, &error);
  if (!child) throw std::runtime_error(error);
  if (pipe) pipe->write.reset();  // only the child writes now, so its end reads as end of file
  return std::move(*child);
}

}  // namespace testing_child
