// Child program for the platform tests. It reports on descriptor 3.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/InstanceLock.h"
#include "platform/NamedEvent.h"

namespace {

// The line and its newline go out in one write, so short lines from different threads cannot mix
// in the pipe. If descriptor 3 is not open, the process ends with code 90.
void Report(const std::string& line) {
  std::string l = line + "\n";
  if (::write(3, l.data(), l.size()) < 0) std::_Exit(90);
}

// The sleep is bounded, so a helper whose test has gone away still ends by itself.
void Linger() { std::this_thread::sleep_for(std::chrono::seconds(60)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  std::string arg = argc > 2 ? argv[2] : "";
  if (mode == "args") {  // argv, working folder and open descriptors
    for (int i = 2; i < argc; ++i) Report("ARG:" + std::string(argv[i]));
    char cwd[4096];
    Report(std::string("CWD:") + (::getcwd(cwd, sizeof cwd) ? cwd : "?"));
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 3;
    while (dirent* e = ::readdir(d)) {
      // Besides the dot entries, this skips the descriptor that opendir itself opened, which was
      // not inherited.
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
      Report(std::string("FD:") + e->d_name);
    }
    ::closedir(d);
    Report("END");
    return 0;
  }
  if (mode == "exit") return std::atoi(arg.c_str());
  if (mode == "stderr") {  // a line on standard error, then END on descriptor 3
    const std::string line = arg + "\n";
    if (::write(2, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
    Report("END");
    return 0;
  }
  if (mode == "sleep") {
    Linger();
    return 0;
  }
  if (mode == "lock") {
    auto lock = platform::InstanceLock::TryAcquire(arg);
    if (!lock) {
      Report("busy");
      return 1;
    }
    // The handler is in place before "held" is reported, because the test may send its request as
    // soon as it reads that line.
    lock->setActivateHandler([] { Report("activate"); });
    Report("held");
    Linger();
    return 0;
  }
  // 10 and 11 differ from this program's failure codes, so a broken run cannot pass for an answer.
  if (mode == "probe") return platform::InstanceLock::IsHeld(arg) ? 10 : 11;
  if (mode == "activate") return platform::InstanceLock::RequestActivate(arg) ? 0 : 1;
  if (mode == "event") {
    bool existed = false;
    auto ev = platform::NamedEvent::Create(arg, &existed);
    if (!ev) return 1;
    // Watching starts before the report, so a set that follows the line is not missed. `_Exit`
    // ends the process even while main sleeps.
    ev->watch([] {
      Report("set");
      std::_Exit(42);
    });
    Report(existed ? "existed" : "new");
    Linger();
    return 0;
  }
  return 2;
}
