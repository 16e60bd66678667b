// The process-wide log: one whole, flushed UTF-8 line per call, from any thread.
#include "outside/log/PZLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/WideFileUtils.h"
#include "outside/log/PZLogInternal.h"
#include "platform/Fd.h"
#include "platform/Paths.h"

namespace {

// Read-write lock that lets a waiting writer in even while lines keep coming
// (glibc's default would let a steady stream of readers starve PZLogInit).
class FdLock {
 public:
  FdLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  FdLock(const FdLock&) = delete;
  FdLock& operator=(const FdLock&) = delete;
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

struct LogState {
  // Held shared while a line is written, exclusively while the file changes.
  FdLock fdLock;
  int fd = -1;           // -1: lines go to stderr
  bool regular = false;  // fd is a regular file
  // Serialises lines to stderr, pipes and terminals, and guards `held`.
  std::mutex slow;
  // Lines written before the log is open, kept while the program decides which
  // log to open (see PZLogHold); bounded, so a loop cannot grow it.
  bool holding = false;
  std::string held;
};

constexpr size_t kHeldMax = 64 * 1024;

// Never destroyed: threads and static destructors of other modules may still log at exit.
LogState& State() {
  static LogState* s = new LogState;
  return *s;
}

void AppendNumber(std::string& out, unsigned long v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n < width) buf[n++] = '0';
  while (n > 0) out += buf[--n];
}

// "YYYY-MM-DD hh:mm:ss.mmm [tid] " in local time. The seconds part is cached per
// thread, so the calendar conversion runs once a second, not once a line.
void AppendPrefix(std::string& out) {
  thread_local time_t cachedSec = -1;
  thread_local char cached[20];
  thread_local unsigned long tid = static_cast<unsigned long>(::syscall(SYS_gettid));
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != cachedSec) {
    tm t{};
    ::localtime_r(&ts.tv_sec, &t);
    std::string s;
    AppendNumber(s, static_cast<unsigned long>(t.tm_year + 1900), 4);
    s += '-';
    AppendNumber(s, static_cast<unsigned long>(t.tm_mon + 1), 2);
    s += '-';
    AppendNumber(s, static_cast<unsigned long>(t.tm_mday), 2);
    s += ' ';
    AppendNumber(s, static_cast<unsigned long>(t.tm_hour), 2);
    s += ':';
    AppendNumber(s, static_cast<unsigned long>(t.tm_min), 2);
    s += ':';
    AppendNumber(s, static_cast<unsigned long>(t.tm_sec), 2);
    std::memcpy(cached, s.data(), 19);
    cached[19] = 0;
    cachedSec = ts.tv_sec;
  }
  out.append(cached, 19);
  out += '.';
  AppendNumber(out, static_cast<unsigned long>(ts.tv_nsec / 1000000), 3);
  out += " [";
  AppendNumber(out, tid, 1);
  out += "] ";
}

// A line break inside a logged text would forge a second line; it becomes a blank.
void AppendOneLine(std::string& out, std::string_view text) {
  size_t start = out.size();
  out.append(text);
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\n' || out[i] == '\r') out[i] = ' ';
  }
}

void Emit(std::string& line) {
  line += '\n';
  LogState& s = State();
  std::shared_lock<FdLock> fdLock(s.fdLock);
  // Linux writes to a regular file under the file's own lock and O_APPEND puts
  // each write at the end, so one write() per line never interleaves with
  // another: no lock of ours is needed on this path.
  if (s.fd >= 0 && s.regular && platform::WriteWhole(s.fd, line.data(), line.size())) return;
  std::lock_guard<std::mutex> lock(s.slow);
  if (s.fd >= 0 && !s.regular && platform::WriteWhole(s.fd, line.data(), line.size())) return;
  if (s.fd < 0 && s.holding) {
    if (s.held.size() + line.size() <= kHeldMax) s.held += line;
    return;
  }
  platform::WriteWhole(STDERR_FILENO, line.data(), line.size());
}

// Writes the held lines where lines now go; called with fdLock held exclusively.
void ReleaseHeld(LogState& s) {
  std::lock_guard<std::mutex> lock(s.slow);
  s.holding = false;
  if (!s.held.empty()) platform::WriteWhole(s.fd >= 0 ? s.fd : STDERR_FILENO, s.held.data(), s.held.size());
  s.held.clear();
  s.held.shrink_to_fit();
}

void LogUtf8(std::string_view text) {
  thread_local std::string line;
  line.clear();
  AppendPrefix(line);
  AppendOneLine(line, text);
  Emit(line);
}

void LogUtf16(std::u16string_view text) { LogUtf8(WideToUtf8(text)); }

}  // namespace

namespace pzlog {

// The host program's folders, not this library's: the log and settings sit
// beside whatever program loaded us, or in the folder that takes everything
// it writes when QW_APP_FOLDER_FOR_TESTING names one.
std::string ProgramPath() { return platform::ProgramPath(); }

std::string AppFolder() { return platform::AppFolder(); }

std::string ResolvePath(std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  return AppFolder() + std::string(name);
}

}  // namespace pzlog

namespace {

std::string LogPath(std::string_view name) {
  if (!name.empty()) return pzlog::ResolvePath(name);
  std::string exe = pzlog::ProgramPath();
  std::string base = exe.substr(exe.rfind('/') + 1);
  return pzlog::AppFolder() + (base.empty() ? std::string("program") : base) + ".log";
}

// The log file at `path`, opened for appending; -1 and `failure` when it
// cannot be. With `rotate` the one before it is kept as "<path>.1".
int OpenLogFile(const std::string& path, bool rotate, std::string& failure) {
  // Keep one previous log, so logs do not grow without bound across starts.
  std::string old = path + ".1";
  if (rotate && ::rename(path.c_str(), old.c_str()) != 0 && errno != ENOENT) {
    failure = "cannot rotate " + path + ": " + std::strerror(errno);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) failure = "cannot open log " + path + ": " + std::strerror(errno);
  return fd;
}

void OpenLog(std::string_view name, bool rotate) {
  const std::string path = LogPath(name);
  LogState& s = State();
  std::string failure;
  {
    std::unique_lock<FdLock> lock(s.fdLock);
    if (s.fd >= 0) {
      ::close(s.fd);
      s.fd = -1;
    }
    s.fd = OpenLogFile(path, rotate, failure);
    struct stat st;
    s.regular = s.fd >= 0 && ::fstat(s.fd, &st) == 0 && S_ISREG(st.st_mode);
    ReleaseHeld(s);
  }
  if (!failure.empty()) LogUtf8(failure);
}

}  // namespace

void PZLogInit(std::string_view name, int, int, int) { OpenLog(name, true); }

void PZLogAppend(std::string_view name) { OpenLog(name, false); }

int PZLogOpenForChild(std::string_view name, bool rotate) {
  std::string failure;
  const int fd = OpenLogFile(LogPath(name), rotate, failure);
  if (!failure.empty()) LogUtf8(failure);
  return fd;
}

void PZLogLineTo(int fd, std::string_view utf8Line) {
  if (fd < 0) return;
  std::string line;
  AppendPrefix(line);
  AppendOneLine(line, utf8Line);
  line += '\n';
  platform::WriteWhole(fd, line.data(), line.size());
}

void PZLogHold() {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.slow);
  s.holding = true;
}

void PZLog(std::u16string_view line) { LogUtf16(line); }
void PZLog(std::string_view utf8Line) { LogUtf8(utf8Line); }
extern "C" void PZLogUtf16(const char16_t* line, std::size_t length) {
  if (line) LogUtf16(std::u16string_view(line, length));
}
void PZOutput(std::u16string_view line) { LogUtf16(line); }
void PZOutput(std::string_view utf8Line) { LogUtf8(utf8Line); }

void PZLogUninit() {
  LogState& s = State();
  std::unique_lock<FdLock> lock(s.fdLock);
  if (s.fd >= 0) {
    ::close(s.fd);
    s.fd = -1;
  }
  ReleaseHeld(s);
}
