#include "core/SnifferFrontEnd.h"

#include <QRegularExpression>
#include <QString>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "core/LanguageTexts.h"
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
  std::atomic<bool> cannotCapture{false};
  std::atomic<bool> stopWatch{false};  // no more restarts
  std::atomic<bool> quit{false};       // the thread ends
  std::atomic<int> pid{-1};
  platform::Waker waker;

  // Used by the starting thread, then only by the watchdog.
  std::string program;
  std::vector<std::string> args;
  std::string logFile;
  CaptureCheck canCapture;
  bool pending = false;  // ended or not started yet: start at restartAt
  Clock::time_point restartAt{};
  std::optional<platform::ChildProcess> child;
  platform::UniqueFd sock;
  platform::UniqueFd log;   // the program's log, kept to say how its run ended
  bool logStarted = false;  // the first start moves the last run's log aside

  bool Start();
  void Say(const std::string& line) const { PZLogLineTo(log.get(), line); }
  void ReadReports();
  void Watch();
  void Notify();
  void SetCannotCapture(bool cannot);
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
bool IsProgramFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::uint32_t Le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Asked when a read gave no bytes: an empty message, or the end of the
// channel. The end counts only when the other end has closed and nothing
// with bytes is left to read; it is asked now, as the other end may close
// at any moment after the poll that woke the reader.
bool ChannelEnded(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLHUP | POLLERR)) == 0) return false;
  int queued = 0;
  return ::ioctl(fd, SIOCINQ, &queued) != 0 || queued == 0;
}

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

bool TManagerSnifferUrl::FileCapsGrantCapture(const void* data, std::size_t size) {
  // The kernel's vfs_cap_data: a revision and flags word, then permitted and
  // inheritable words (one pair in revision 1, two after), and in revision 3
  // the root user of the namespace the capabilities are for.
  constexpr std::uint32_t kRevisionMask = 0xFF000000u, kEffective = 0x1u, kNetRaw = 13;
  if (!data || size < 4) return false;
  const auto* p = static_cast<const unsigned char*>(data);
  const std::uint32_t magic = Le32(p);
  std::size_t want = 0;
  switch (magic & kRevisionMask) {
    case 0x01000000u:
      want = 12;
      break;
    case 0x02000000u:
      want = 20;
      break;
    case 0x03000000u:
      want = 24;
      break;
    default:
      return false;
  }
  if (size != want) return false;
  if (want == 24 && Le32(p + 20) != 0) return false;  // granted inside another user namespace
  return (magic & kEffective) && ((Le32(p + 4) >> kNetRaw) & 1);
}

bool TManagerSnifferUrl::SnifferCanCapture(const std::string& program, unsigned euid) {
  if (euid == 0) return true;
  // Neither of these honours file capabilities when the program starts.
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) return false;
  struct statvfs vfs {};
  if (::statvfs(program.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOSUID)) return false;
  unsigned char caps[64];
  const ssize_t n = ::getxattr(program.c_str(), "security.capability", caps, sizeof caps);
  return n > 0 && FileCapsGrantCapture(caps, static_cast<std::size_t>(n));
}

QString TManagerSnifferUrl::CannotCaptureText(const std::string& program, const std::string& installFolder) {
  // Installed for the capture group, which this login does not have (yet).
  struct stat folder {};
  if (::stat(installFolder.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && RootOnly(folder) &&
      ::access(installFolder.c_str(), X_OK) != 0) {
    const std::u16string fallback =
        u"Video detection is off: only members of the group %s may run the installed sniffer. To join it, run "
        u"this command as root, then log out and in again (or start Quarrow from a shell opened with "
        u"'newgrp %s'):\n\ngpasswd -a <user> %s";
    QString text = QString::fromStdU16String(LanguageTextOrDefault("msg_Sniffer_NotInCaptureGroup", &fallback));
    text.replace(QStringLiteral("%s"), QString::fromLatin1(kSnifferCaptureGroup));
    return text;
  }
  // The path as one shell word, so the command can be pasted as it stands.
  QString word = QString::fromStdString(program);
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9/._+:=@-]+$"));
  if (!plain.match(word).hasMatch()) word = "'" + word.replace("'", "'\\''") + "'";
  const std::u16string fallback =
      u"Video detection is off: the sniffer program cannot capture network traffic. To allow it, run this "
      u"command as root, then switch detection on:\n\nsetcap cap_net_raw=ep %s";
  QString text = QString::fromStdU16String(LanguageTextOrDefault("msg_Sniffer_NoCapture", &fallback));
  const qsizetype at = text.indexOf(QStringLiteral("%s"));
  if (at >= 0)
    text.replace(at, 2, word);
  else
    text += QStringLiteral("\n\nsetcap cap_net_raw=ep ") + word;
  return text;
}

TManagerSnifferUrl::CaptureCheck TManagerSnifferUrl::DefaultCaptureCheck() {
  return [](const std::string& program) { return SnifferCanCapture(program, ::geteuid()); };
}

void TManagerSnifferUrl::Shared::Notify() {
  std::lock_guard<std::mutex> g(lock);
  platform::PostMessageTo(receiver, WM_SNIFFER_STATE);
}

void TManagerSnifferUrl::Shared::SetCannotCapture(bool cannot) {
  if (cannotCapture.exchange(cannot) != cannot) Notify();
}

bool TManagerSnifferUrl::Shared::Start() {
  // Once per run the last run's log goes aside; a restart adds to the log, so
  // the run that failed first is still there after the ones that followed.
  log.reset(PZLogOpenForChild(logFile, !logStarted));
  logStarted = true;
  Say("sniffer: starting " + program);
  std::string error = "no report channel can be made";
  std::optional<platform::ChildProcess> c;
  if (auto channel = platform::MakeReportChannel()) {
    platform::SpawnOptions o;
    o.program = program;
    o.args = args;
    o.passFd = channel->theirs.get();
    o.passFdAs = platform::kReportChannelFd;
    o.stdoutToNull = true;
    o.stderrToNull = true;
    o.stderrFd = log.get();
    c = platform::Spawn(o, &error);
    if (c) sock = std::move(channel->ours);
  }
  if (!c) {
    Say("sniffer: " + program + " cannot be started: " + error);
    return false;
  }
  child = std::move(*c);
  pid = child->pid();
  return true;
}

void TManagerSnifferUrl::Shared::ReadReports() {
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
      if (ChannelEnded(sock.get())) {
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
    if (sockIndex >= 0 && fds[sockIndex].revents) ReadReports();
    if (child && ((pidIndex >= 0 && fds[pidIndex].revents) || pidIndex < 0) &&
        child->waitFor(std::chrono::milliseconds(0))) {
      // Read what it sent before it ended.
      if (sock) ReadReports();
      Say("sniffer: process " + std::to_string(child->pid()) + " ended with exit status " +
          std::to_string(child->exitCode().value_or(-1)));
      child.reset();
      pid = -1;
      pending = true;
      restartAt = Clock::now() + std::chrono::milliseconds(kRestartDelayMs);
      Notify();
    }
    if (pending && Clock::now() >= restartAt) {
      if (stopWatch) {
        pending = false;
        continue;
      }
      sock.reset();
      // A program that cannot capture would only end again: look again later.
      const bool cannot = canCapture && IsProgramFile(program) && !canCapture(program);
      SetCannotCapture(cannot);
      if (cannot) {
        restartAt = Clock::now() + std::chrono::milliseconds(kRestartDelayMs);
      } else if (Start()) {
        pending = false;
        Notify();
      } else {
        restartAt = Clock::now() + std::chrono::milliseconds(kRetryPauseMs + kRestartDelayMs);
      }
    }
  }
}

std::string SnifferProgramPath(const std::string& name, const std::string& installFolder) {
  struct stat folder {};
  struct stat program {};
  const std::string installed = installFolder + name;
  if (::lstat(installFolder.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && RootOnly(folder) &&
      ::lstat(installed.c_str(), &program) == 0 && S_ISREG(program.st_mode) && RootOnly(program) &&
      (program.st_mode & S_IXUSR) != 0)
    return installed;
  return platform::ProgramFolder() + name;
}

TManagerSnifferUrl::TManagerSnifferUrl(const std::string& programFile, bool /*flag*/, const std::string& lockName,
                                       CaptureCheck canCapture, const std::string& logFile)
    : shared_(std::make_shared<Shared>()) {
  program_ = ProgramPathFor(programFile);
  args_ = {"3", "1", lockName};
  shared_->receiver = this;
  shared_->program = program_;
  shared_->args = args_;
  shared_->logFile = logFile;
  shared_->canCapture = std::move(canCapture);
  if (!shared_->waker.valid()) return;  // no detection this run
  if (shared_->canCapture && IsProgramFile(program_) && !shared_->canCapture(program_)) {
    // Not started; the watchdog looks again now and then.
    shared_->cannotCapture = true;
    shared_->pending = true;
    shared_->restartAt = Clock::now() + std::chrono::milliseconds(kRestartDelayMs);
  } else if (!shared_->Start()) {
    return;  // no detection this run
  }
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
bool TManagerSnifferUrl::CannotCapture() const { return shared_->cannotCapture; }

bool TManagerSnifferUrl::event(QEvent* e) {
  if (e->type() == platform::MessageEvent::eventType() &&
      static_cast<platform::MessageEvent*>(e)->message == WM_SNIFFER_REPORT) {
    DrainReports();
    return true;
  }
  if (e->type() == platform::MessageEvent::eventType() &&
      static_cast<platform::MessageEvent*>(e)->message == WM_SNIFFER_STATE) {
    if (OnStateChanged) OnStateChanged();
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
