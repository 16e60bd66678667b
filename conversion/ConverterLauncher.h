// Quarrow's side of one conversion job: the three message pipes, the
// converter program started by its absolute path and watched through its
// pidfd, the job list sent on its READY, and its reports relayed to the
// user-interface thread.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Records.h"
#include "platform/Process.h"

struct IPCServer;

// The relayed reports: the message numbers the main window handles.
enum ConverterReportCode : int {
  kReportStarted = 0x401,
  kReportProgress = 0x402,  // a = job Id, b = percent
  kReportFailed = 0x403,    // a = job Id
  kReportAllDone = 0x404,   // a = job Id, b = 1 when the job failed to start
};

class TFormConverter : public QObject {
  Q_OBJECT

 public:
  explicit TFormConverter(QObject* parent = nullptr);
  // Destroys the pipes first (no callback runs afterwards), then sends
  // nothing more; Stop() is called on the way.
  ~TFormConverter() override;

  // Keeps a copy of the list (paths bounded and terminated) and starts the
  // program; once per launcher. A start that fails is reported as the
  // failure pair of the list's last job.
  void Convert(const std::vector<TConvertElement>& list);
  void Pause();
  void Resume();
  // A user's stop: CLOSE to the program; no failure pair is reported after it.
  void Stop();
  // The host moved: one REPAINT once the jobs are out.
  void onHostMoved();

  bool jobsOut() const { return jobsOut_.load(); }
  bool pipesCreated() const;
  std::string pipeName(int which) const;  // 0 job, 1 control, 2 extra
  const platform::ChildProcess* child() const { return child_ ? &*child_ : nullptr; }

 signals:
  // On the user-interface thread, in the order the program sent them, and
  // only reports of this launcher's own jobs; exactly one kReportAllDone,
  // at most one kReportFailed. Each is emitted last in its turn, so a
  // receiver may free the launcher; what is still queued is then dropped.
  void report(int code, int a, int b);
  // The host's close, handled before the kReportAllDone it precedes.
  void hostClosed();

 protected:
  // Starts the program; false when it could not be started.
  virtual bool StartProcess() = 0;
  std::vector<std::string> argumentsForStart() const;
  void watchChild(platform::ChildProcess child);

 private:
  int controlReceive(const void* data, std::uint32_t size);
  void sendJobs();
  void sendControl(int code);
  void relay(int code, int a, int b);  // user-interface thread
  void failJob();                      // the failure pair, once
  void childEnded();
  bool ownsId(int id) const;

  IPCServer* jobPipe_ = nullptr;
  IPCServer* controlPipe_ = nullptr;
  IPCServer* extraPipe_ = nullptr;
  std::mutex keptMutex_;
  std::vector<TConvertElement> kept_;
  std::vector<int> ids_;
  std::atomic<bool> jobsOut_{false};
  std::atomic<bool> allDoneSeen_{false};
  bool hooked_ = false;
  bool userStopped_ = false;
  bool finished_ = false;  // the kReportAllDone went out
  bool failedSent_ = false;
  bool failing_ = false;
  long long hostId_ = 0;
  std::optional<platform::ChildProcess> child_;
  std::unique_ptr<QSocketNotifier> childWatch_;
};

// The launcher Quarrow uses: the converter program in windowless mode.
class TConsoleConverter : public TFormConverter {
  Q_OBJECT

 public:
  // `program` empty: ProgramFolder() + "Tessaly"; tests give another absolute path.
  explicit TConsoleConverter(QObject* parent = nullptr, std::string program = {});

 protected:
  bool StartProcess() override;

 private:
  std::string program_;
};
