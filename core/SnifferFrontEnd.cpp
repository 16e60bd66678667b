#include "core/SnifferFrontEnd.h"

#include <QString>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "outside/log/PZLog.h"
#include "platform/Fd.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ReportChannel.h"
#include "platform/Socket.h"
#include "platform/UiPost.h"

using Clock = std::chrono::steady_clock;

// State shared by the manager and its watchdog thread. The thread keeps it
// alive, so a watchdog that outlives the destructor's wait never touches
// freed memory.
struct TManagerSnifferUrl::Shared {
  std::mutex lock;  // queue and receiver
  std::deque<TSnifferReport> queue;
  QObject* receiver = nullptr;

  std::atomic<bool> accept{true};
  std::atomic<bool> stopWatch{false};  // no more restarts
  std::atomic<bool> quit{false};       // the thread ends
  std::atomic<int> pid{-1};
  platform::Waker waker;

  // Used by the starting thread, then only by the watchdog.
  std::string program;
  std::vector<std::string> args;
  std::optional<platform::ChildProcess> child;
  platform::UniqueFd sock;

  bool Start();
  void ReadReports(bool hangUp);
  void Watch();
};

namespace {

std::string ProgramPathFor(const std::string& file) {
  if (file.find('/') != std::string::npos) return file;
  std::string name = file;
  // The name the other platform knew it by.
  if (name.size() > 4 && QString::fromStdString(name.substr(name.size() - 4)).compare(".exe", Qt::CaseInsensitive) == 0)
    name.resize(name.size() - 4);
  return SnifferProgramPath(name);
}

// Root's, and writable by no one else.
bool RootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

bool TManagerSnifferUrl::TakeMessage(const void* data, std::size_t size, bool truncated, TSnifferReport& out) {
  if (!data || truncated || size != sizeof(TSnifferReport)) return false;
  std::memcpy(&out, data, sizeof out);
  TerminateFields(out);
  std::string proto(TrimBlanks(FieldView(out.szProtocol)));
  for (char& c : proto) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return proto == "HTTP" || proto == "RTMP";
}

bool TManagerSnifferUrl::Shared::Start() {
  auto channel = platform::MakeReportChannel();
  if (!channel) return false;
  platform::SpawnOptions o;
  o.program = program;
  o.args = args;
  o.passFd = channel->theirs.get();
  o.passFdAs = platform::kReportChannelFd;
  o.stdoutToNull = true;
  o.stderrToNull = true;
  auto c = platform::Spawn(o);
  if (!c) return false;
  child = std::move(*c);
  pid = child->pid();
  sock = std::move(channel->ours);
  return true;
}

void TManagerSnifferUrl::Shared::ReadReports(bool hangUp) {
  // One byte more than a report, so a longer message shows as truncated.
  alignas(TSnifferReport) unsigned char buf[sizeof(TSnifferReport) + 1];
  for (;;) {
    const platform::Received got = platform::ReceiveMessage(sock.get(), buf, sizeof buf);
    if (got.kind == platform::Received::kNone) return;
    if (got.kind == platform::Received::kError) {
      sock.reset();
      return;
    }
    if (got.kind == platform::Received::kEmpty) {
      if (hangUp) {
        sock.reset();  // the program's end is closed
        return;
      }
      continue;  // an empty message
    }
    TSnifferReport report;
    if (!accept || !TakeMessage(buf, got.size, got.truncated, report)) continue;
    std::lock_guard<std::mutex> g(lock);
    queue.push_back(report);
    platform::PostMessageTo(receiver, WM_SNIFFER_REPORT);
  }
}

void TManagerSnifferUrl::Shared::Watch() {
  bool pending = false;  // ended, start again at restartAt
  Clock::time_point restartAt{};
  while (!quit) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {waker.fd(), POLLIN, 0};
    int sockIndex = -1, pidIndex = -1;
    if (sock) {
      sockIndex = static_cast<int>(n);
      fds[n++] = {sock.get(), POLLIN, 0};
    }
    int timeout = -1;
    if (child && child->pidfd() >= 0) {
      pidIndex = static_cast<int>(n);
      fds[n++] = {child->pidfd(), POLLIN, 0};
    } else if (child) {
      timeout = 200;  // no pidfd: look now and then
    }
    if (pending) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(restartAt - Clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(0, left));
    }
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) continue;
    if (fds[0].revents) waker.drain();
    if (quit) break;
    if (sockIndex >= 0 && fds[sockIndex].revents)
      ReadReports((fds[sockIndex].revents & (POLLHUP | POLLERR)) != 0);
    if (child && ((pidIndex >= 0 && fds[pidIndex].revents) || pidIndex < 0) && child->waitFor(std::chrono::milliseconds(0))) {
      // Read what it sent before it ended.
      if (sock) ReadReports(false);
      child.reset();
      pid = -1;
      pending = true;
      restartAt = Clock::now() + std::chrono::milliseconds(kRestartDelayMs);
    }
    if (pending && Clock::now() >= restartAt) {
      if (stopWatch) {
        pending = false;
        continue;
      }
      sock.reset();
      if (Start()) pending = false;
      else restartAt = Clock::now() + std::chrono::milliseconds(kRetryPauseMs + kRestartDelayMs);
    }
  }
}

std::string SnifferProgramPath(const std::string& name, const std::string& installFolder) {
  struct stat folder{};
  struct stat program{};
  const std::string installed = installFolder + name;
  if (::lstat(installFolder.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && RootOnly(folder) &&
      ::lstat(installed.c_str(), &program) == 0 && S_ISREG(program.st_mode) && RootOnly(program) &&
      (program.st_mode & S_IXUSR) != 0)
    return installed;
  return platform::ProgramFolder() + name;
}

TManagerSnifferUrl::TManagerSnifferUrl(const std::string& programFile, bool /*flag*/, const std::string& lockName)
    : shared_(std::make_shared<Shared>()) {
  program_ = ProgramPathFor(programFile);
  args_ = {"3", "1", lockName};
  shared_->receiver = this;
  shared_->program = program_;
  shared_->args = args_;
  if (!shared_->waker.valid() || !shared_->Start()) return;  // no detection this run
  watchdog_.Start([s = shared_] { s->Watch(); });
}

TManagerSnifferUrl::~TManagerSnifferUrl() {
  {
    std::lock_guard<std::mutex> g(shared_->lock);
    shared_->receiver = nullptr;
    shared_->queue.clear();
  }
  shared_->stopWatch = true;
  shared_->quit = true;
  shared_->waker.wake();
  // Past the wait it keeps its state alive and ends on its own.
  watchdog_.Stop(std::chrono::milliseconds(kWatchdogWaitMs), "sniffer watchdog",
                 [](const std::string& line) { PZLog(std::string_view(line)); });
}

void TManagerSnifferUrl::SetAccept(bool accept) { shared_->accept = accept; }
bool TManagerSnifferUrl::Accept() const { return shared_->accept; }

void TManagerSnifferUrl::StopWatchdog() {
  shared_->stopWatch = true;
  shared_->waker.wake();
}

bool TManagerSnifferUrl::Watching() const { return watchdog_.Running() && !shared_->stopWatch; }
int TManagerSnifferUrl::SnifferPid() const { return shared_->pid; }

bool TManagerSnifferUrl::event(QEvent* e) {
  if (e->type() == platform::MessageEvent::eventType() &&
      static_cast<platform::MessageEvent*>(e)->message == WM_SNIFFER_REPORT) {
    DrainReports();
    return true;
  }
  return QObject::event(e);
}

void TManagerSnifferUrl::DrainReports() {
  std::deque<TSnifferReport> drain;
  {
    std::lock_guard<std::mutex> g(shared_->lock);
    drain.swap(shared_->queue);
  }
  for (const TSnifferReport& r : drain)
    if (OnReport) OnReport(r);
}

// Kept in this object, so that only users of this unit link what it needs.
#include "moc_SnifferFrontEnd.cpp"
