#include "conversion/ConverterLauncher.h"

#include <QPointer>
#include <QTimer>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/ConverterCommandLine.h"
#include "outside/ipc/IPC.h"
#include "outside/log/PZLog.h"
#include "platform/Paths.h"

namespace {

// How long after the program's end its last reports may still be on their way.
constexpr int kEndGraceMs = 300;

std::atomic<long long> gNextHostId{1};

}  // namespace

TFormConverter::TFormConverter(QObject* parent) : QObject(parent), hostId_(gNextHostId.fetch_add(1)) {
  jobPipe_ = IPCCreateServer([](const void*, std::uint32_t) { return 0; });
  controlPipe_ = IPCCreateServer([this](const void* data, std::uint32_t size) { return controlReceive(data, size); });
  extraPipe_ = IPCCreateServer([](const void*, std::uint32_t) { return 0; });
}

TFormConverter::~TFormConverter() {
  Stop();
  // No callback runs once the servers are gone, so none can reach this
  // launcher while it is taken apart; what they queued dies with it.
  IPCDestroyServer(extraPipe_);
  IPCDestroyServer(jobPipe_);
  IPCDestroyServer(controlPipe_);
  extraPipe_ = jobPipe_ = controlPipe_ = nullptr;
  childWatch_.reset();
  if (child_ && child_->valid() && !child_->waitFor(std::chrono::milliseconds(0))) {
    // The program ends on its own once its pipes are gone; reap it then.
    std::thread([c = std::move(*child_)]() mutable { c.waitOrKill(std::chrono::seconds(60)); }).detach();
  }
}

bool TFormConverter::pipesCreated() const { return jobPipe_ && controlPipe_ && extraPipe_; }

std::string TFormConverter::pipeName(int which) const {
  IPCServer* s = which == 0 ? jobPipe_ : which == 1 ? controlPipe_ : extraPipe_;
  return s ? IPCGetPipeNameUtf8(s) : std::string();
}

std::vector<std::string> TFormConverter::argumentsForStart() const {
  return ConverterArguments({pipeName(0), pipeName(1), pipeName(2)}, hostId_);
}

void TFormConverter::Convert(const std::vector<TConvertElement>& list) {
  jobsOut_ = false;
  hooked_ = true;
  {
    std::lock_guard lk(keptMutex_);
    kept_.clear();
    ids_.clear();
    for (const TConvertElement& in : list) {
      TConvertElement e = MakeZeroed<TConvertElement>();
      e.Id = in.Id;
      // Bounded and terminated whatever the caller left in the arrays.
      std::memcpy(e.SourceFile, in.SourceFile, (kConvertPathChars - 1) * sizeof(char16_t));
      std::memcpy(e.OutputFile, in.OutputFile, (kConvertPathChars - 1) * sizeof(char16_t));
      e.EncodeParam = in.EncodeParam;
      kept_.push_back(e);
      ids_.push_back(e.Id);
    }
  }
  const bool started = pipesCreated() && StartProcess();
  if (!started) {
    PZLog(std::string(pipesCreated() ? "The converter could not be started"
                                     : "The converter pipes could not be created"));
    failJob();  // queued: the caller hears of it after Convert returns
  }
}

void TFormConverter::watchChild(platform::ChildProcess child) {
  child_ = std::move(child);
  if (child_->pidfd() < 0) return;
  childWatch_ = std::make_unique<QSocketNotifier>(child_->pidfd(), QSocketNotifier::Read);
  connect(childWatch_.get(), &QSocketNotifier::activated, this, [this] { childEnded(); });
}

void TFormConverter::childEnded() {
  if (childWatch_) childWatch_->setEnabled(false);
  if (child_) child_->waitFor(std::chrono::milliseconds(0));
  if (allDoneSeen_ || userStopped_ || finished_) return;
  // Reports sent just before the end may still be in the pipe thread's hands.
  QTimer::singleShot(kEndGraceMs, this, [this] {
    if (!allDoneSeen_ && !userStopped_ && !finished_) {
      PZLog(std::string("The converter ended before its job was done"));
      failJob();
    }
  });
}

bool TFormConverter::ownsId(int id) const {
  for (int own : ids_)
    if (own == id) return true;
  return false;
}

int TFormConverter::controlReceive(const void* data, std::uint32_t size) {
  if (size != sizeof(TConverterMessage)) return 0;
  TConverterMessage m;
  std::memcpy(&m, data, sizeof m);
  switch (m.Code) {
    case CVM_READY:
      sendJobs();
      break;
    case CVM_STARTED:
    case CVM_PROGRESS:
    case CVM_TASKFAILED:
    case CVM_ALLDONE: {
      if (m.Code != CVM_STARTED && !ownsId(m.A)) break;  // not a job of this conversation
      if (m.Code == CVM_ALLDONE) allDoneSeen_ = true;
      const int code = m.Code - CVM_STARTED + kReportStarted;
      QMetaObject::invokeMethod(
          this, [this, code, a = m.A, b = m.B] { relay(code, a, b); }, Qt::QueuedConnection);
      break;
    }
    default:
      break;
  }
  return 0;
}

void TFormConverter::relay(int code, int a, int b) {
  if (finished_) return;
  if (code == kReportFailed) {
    if (failedSent_) return;
    failedSent_ = true;
  }
  if (code == kReportAllDone) {
    // The host closes before the main window hears of the end.
    finished_ = true;
    if (hooked_) {
      hooked_ = false;
      sendControl(CVM_CLOSE);
    }
    QPointer<TFormConverter> self(this);
    emit hostClosed();
    if (!self) return;
  }
  // Last: a receiver may free this launcher.
  emit report(code, a, b);
}

void TFormConverter::failJob() {
  if (failing_ || finished_ || userStopped_) return;
  failing_ = true;
  const int id = ids_.empty() ? 0 : ids_.back();
  // Each report in its own turn, so a receiver that frees the launcher on
  // the first simply drops the second.
  QMetaObject::invokeMethod(
      this, [this, id] { relay(kReportFailed, id, 0); }, Qt::QueuedConnection);
  QMetaObject::invokeMethod(
      this, [this, id] { relay(kReportAllDone, id, 1); }, Qt::QueuedConnection);
}

void TFormConverter::sendJobs() {
  std::vector<TConvertElement> jobs;
  {
    std::lock_guard lk(keptMutex_);
    jobs.swap(kept_);
  }
  jobsOut_ = true;
  sendControl(CVM_REPAINT);
  IPCSendMessageToClient(jobPipe_, jobs.data(), static_cast<std::uint32_t>(jobs.size() * sizeof(TConvertElement)));
}

void TFormConverter::sendControl(int code) {
  // Nobody can take a message when no program was started or it has ended.
  if (!controlPipe_ || !child_ || !child_->valid() || child_->exitCode()) return;
  TConverterMessage m{code, 0, 0};
  IPCSendMessageToClient(controlPipe_, &m, sizeof m);
}

void TFormConverter::Pause() { sendControl(CVM_PAUSE); }
void TFormConverter::Resume() { sendControl(CVM_RESUME); }

void TFormConverter::Stop() {
  userStopped_ = true;
  hooked_ = false;
  sendControl(CVM_CLOSE);
}

void TFormConverter::onHostMoved() {
  if (jobsOut_ && controlPipe_) sendControl(CVM_REPAINT);
}

TConsoleConverter::TConsoleConverter(QObject* parent, std::string program)
    : TFormConverter(parent),
      program_(program.empty() ? ConverterProgramPath(platform::ProgramFolder()) : std::move(program)) {}

bool TConsoleConverter::StartProcess() {
  if (program_.empty() || program_.front() != '/') return false;  // never a PATH search
  platform::SpawnOptions o;
  o.program = program_;
  o.args = argumentsForStart();
  o.stdoutToNull = true;
  std::string error;
  auto c = platform::Spawn(o, &error);
  if (!c) {
    PZLog("Starting " + program_ + " failed: " + error);
    return false;
  }
  watchChild(std::move(*c));
  return true;
}
