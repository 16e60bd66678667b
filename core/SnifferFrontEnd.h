// Quarrow's side of the sniffer program Ravelock: starts it with a private
// report channel, starts it again 3000 ms after it ends, and hands each kept
// report to the task manager on the user-interface thread.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Records.h"
#include "platform/WorkerThread.h"

// Posted by the intake to the manager after it queued a report.
inline constexpr int WM_SNIFFER_REPORT = 2100;
// Posted by the watchdog when the program started again or when whether it
// can capture changed.
inline constexpr int WM_SNIFFER_STATE = 2101;

// The capture capability is granted only to the copy of the sniffer that
// scripts/install-sniffer.sh puts, with every library it loads, into a
// folder only root can change; the program folder's copy captures only when
// run as root.
inline constexpr const char* kSnifferInstallFolder = "/usr/local/lib/quarrow-sniffer/";
// Only its members may run the installed copy.
inline constexpr const char* kSnifferCaptureGroup = "quarrow-capture";
// The sniffer's log, beside Quarrow's.
inline constexpr const char* kSnifferLogFile = "netlog.txt";

// Where the bare program name `name` is run from: the install folder when it
// holds a root-owned program of that name that no one else may change, the
// program folder otherwise.
std::string SnifferProgramPath(const std::string& name, const std::string& installFolder = kSnifferInstallFolder);

class TManagerSnifferUrl : public QObject {
  Q_OBJECT
 public:
  struct Shared;

  // Starts the program at once. `programFile` is a bare name looked up with
  // SnifferProgramPath, or an absolute path; `lockName` is the instance lock that
  // the program watches (the product's full name). When the program cannot
  // be started there is no watchdog and no detection for the whole run.
  // `canCapture` tells whether the program can capture once started; while
  // it cannot, the program is not started (it would only end again) and the
  // check is made again every kRestartDelayMs. The program's log is
  // `logFile` (beside this program's own log when relative), opened here at
  // each start and handed over as its standard error (the installed copy's
  // folder is root's): the first start moves the one before aside, restarts
  // add to it, and every start, failed start and end is said in it.
  using CaptureCheck = std::function<bool(const std::string& program)>;
  TManagerSnifferUrl(const std::string& programFile, bool flag, const std::string& lockName,
                     CaptureCheck canCapture = DefaultCaptureCheck(), const std::string& logFile = kSnifferLogFile);
  // Stops watching; the program keeps running until the instance lock goes.
  ~TManagerSnifferUrl() override;
  TManagerSnifferUrl(const TManagerSnifferUrl&) = delete;
  TManagerSnifferUrl& operator=(const TManagerSnifferUrl&) = delete;

  // Fired on the user-interface thread, once per kept report, in arrival order.
  std::function<void(const TSnifferReport&)> OnReport;
  // Fired on the user-interface thread after the program ended or started
  // again, or after CannotCapture() changed.
  std::function<void()> OnStateChanged;

  // Reports are taken in only while this is on (on from creation).
  void SetAccept(bool accept);
  bool Accept() const;
  // Tells the watchdog to end; the program is not started again.
  void StopWatchdog();

  // Program path and arguments of every start (argv[1..]).
  const std::string& ProgramPath() const { return program_; }
  const std::vector<std::string>& SnifferCommandLine() const { return args_; }
  bool Watching() const;
  // Process id of the running program, or -1.
  int SnifferPid() const;
  bool Running() const { return SnifferPid() > 0; }
  // True while the program exists but could not capture if started.
  bool CannotCapture() const;

  // The check a real run makes: the current process's rule below.
  static CaptureCheck DefaultCaptureCheck();
  // Whether `program`, started by a process with effective user id `euid`,
  // may capture: as root, or by its file capabilities (cap_net_raw in the
  // permitted set, with the effective bit), which are honoured only outside
  // a nosuid mount and while this process may gain privileges.
  static bool SnifferCanCapture(const std::string& program, unsigned euid);
  // The rule on the raw "security.capability" attribute of a file.
  static bool FileCapsGrantCapture(const void* data, std::size_t size);
  // What the user is told when `program` cannot capture: why, and the
  // command that grants the capability; when the installed copy is there but
  // the user may not run it, how to join its group.
  static QString CannotCaptureText(const std::string& program,
                                   const std::string& installFolder = kSnifferInstallFolder);

  // Restart pause after the program ended, and the extra pause after a
  // failed start.
  static constexpr int kRestartDelayMs = 3000;
  static constexpr int kRetryPauseMs = 100;
  // How long the destructor waits for the watchdog.
  static constexpr int kWatchdogWaitMs = 300;

  // The intake rule for one received message: exactly one report, every
  // field terminated, protocol HTTP or RTMP (any case, blanks trimmed).
  static bool TakeMessage(const void* data, std::size_t size, bool truncated, TSnifferReport& out);

 protected:
  bool event(QEvent* e) override;

 private:
  void DrainReports();

  std::string program_;
  std::vector<std::string> args_;
  std::shared_ptr<Shared> shared_;
  platform::WorkerThread watchdog_;
};
