// The task manager: the one object through which the main window drives the
// download core and through which the core tells the main window what
// happens. Everything here runs on the user-interface thread.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/DownloaderManager.h"
#include "core/TaskListFile.h"

class TTaskManager;

// How the task manager reaches the detection parts: the sniffer front-end,
// the prompt pop-ups and the hidden page browser. The program body owns the
// parts and hands this to the task manager; each member may be empty, and
// without any there is no detection.
struct TaskManagerDetection {
  // Called once the engines and the task list are open, so Ravelock starts
  // last: from then on reports reach HandleReport and accepted prompts AddTask.
  std::function<void(TTaskManager& tm)> attach;
  // Called last when the task manager goes, after the engines and the task
  // list: nothing reaches the task manager afterwards.
  std::function<void()> detach;
  std::function<void(bool accept)> setSnifferAccept;
  std::function<void()> stopSniffer;
  std::function<void(const TSnifferReport& report, const std::string& name)> showPrompt;
  std::function<void(bool force)> endBrowseForSniffer;
  // The sniffer program's path while it could not capture if started; empty
  // when it can, or when there is none.
  std::function<std::string()> snifferCannotCapture;
};

class TTaskManager {
 public:
  // Throws when the engine manager cannot start Tidepull. `engines` stands in
  // for the real engine manager (tests); null makes a TDownLoaderManager.
  TTaskManager(std::string downloadFolder, std::string thumbFolder, TaskManagerDetection detection = {},
               std::unique_ptr<TDownLoaderManager> engines = nullptr);
  ~TTaskManager();
  TTaskManager(const TTaskManager&) = delete;
  TTaskManager& operator=(const TTaskManager&) = delete;

  // ---- Events, all on the user-interface thread; records live only during the call.
  std::function<void(const TDownloadStatus&)> OnStatus;
  std::function<void(const std::string& name, bool& exists)> OnCheckName;
  std::function<void(bool& mayStart)> OnCanStart;
  std::function<void(const std::string& name, const TTaskRecord& rec, bool started)> OnTaskAdded;
  std::function<void(const std::string& name, const TTaskRecord& rec)> OnTaskLoaded;
  // "TaskList.xml" could not be saved (the log has every failure): once
  // until a save works again; the change stays in memory and the next one
  // tries again.
  std::function<void(const std::string& why)> OnTaskListNotSaved;

  // ---- Called by the main window.
  void EnableSniffer();
  void DisableSniffer();
  void StopSniffer();
  // The sniffer program's path while it cannot capture, else empty.
  std::string SnifferCannotCapture() const;
  // The file actions below act only on a regular file directly inside the
  // download folder, or inside an earlier one that no other account can
  // change; a refusal is logged and `why` (when given) says why.
  // False when no record was given or its file was refused.
  bool StartTask(const TTaskRecord* rec, std::string* why = nullptr);
  bool StopTask(std::string_view id);
  // True when the task list no longer holds the task. A refused file leaves
  // the task, its engine included, as it was.
  bool DeleteTask(std::string_view id, bool deleteThumb, bool deleteFile, std::string* why = nullptr);
  bool RenameTask(std::string_view id, std::string_view newPath, std::string* why = nullptr);
  void SetTaskFinished(std::string_view id);
  // Records the task's size (a paused download whose engine knew no total).
  void SetTaskSize(std::string_view id, std::int64_t bytes);
  bool AddFinishedTask(const TTaskRecord& rec);
  void LoadTasks();
  // The task's record as the task list keeps it; false (and `rec` as it was)
  // when the list has no task with this ID.
  bool ReadTask(std::string_view id, TTaskRecord& rec) const;

  // ---- Handlers.
  void HandleReport(const TSnifferReport& report);
  void HandleStatus(const TDownloadStatus& status);
  void AddTask(const std::string& name, const TSnifferReport& report);

  // Whether the task's engine tells no total size (RTMP: a stream has a
  // duration, not a size), so that its size is the bytes written so far.
  static bool KnowsNoTotal(const TTaskRecord& rec);

  // ---- Naming.
  // The name a task is listed and asked about under; written as ShowableName writes it.
  static std::string DisplayNameFromUrl(std::string_view url);
  // A unique file name (without folder) in the download folder; every name
  // handed out is remembered for the whole run.
  std::string MakeFileName(std::string_view ext);
  // Date, a blank and the time as the locale writes them (no time at
  // midnight), every character but digits and blanks turned to "_".
  static std::string MakeStamp(const std::tm& t);
  // Accepts ".xxx" of 1 to 8 letters or digits; anything else gives "".
  static std::string SafeExtension(std::string_view ext);
  void SetClock(std::function<std::tm()> clock) { clock_ = std::move(clock); }

  const std::string& DownloadFolder() const { return downloadFolder_; }
  // The one place a new download folder is applied (the settings dialog's
  // Apply reaches it through the main window): where the next downloads go
  // (a trailing "/" is added), in this manager and in its engine manager.
  // Tasks added to an earlier folder keep their file actions there, after a
  // restart too (the folders are remembered in the settings).
  void SetDownloadFolder(std::string folder);
  TXMLTaskManager* TaskList() { return xml_.get(); }
  TDownLoaderManager* Engines() { return engines_.get(); }

 private:
  // Remembers the download folder and takes the earlier ones from the settings.
  void TakeFolders();
  // The rule of the file actions, given to the task list before each one.
  const TTaskFiles& Files();

  std::string downloadFolder_;
  std::vector<std::string> folders_;  // every download folder of this run
  TTaskFiles files_;
  std::vector<std::string> givenNames_;
  std::function<std::tm()> clock_;
  std::unique_ptr<TDownLoaderManager> engines_;
  std::unique_ptr<TXMLTaskManager> xml_;
  TaskManagerDetection detection_;
};

// Changes to "TaskList.xml" made while one of these lives are written in one
// save when it goes: one save per user action, however many rows it touches.
class TaskListBatch {
 public:
  explicit TaskListBatch(TTaskManager* tm) : list_(tm && tm->TaskList() ? &tm->TaskList()->List() : nullptr) {
    if (list_) list_->HoldSaves();
  }
  ~TaskListBatch() {
    if (list_) list_->ReleaseSaves();
  }
  TaskListBatch(const TaskListBatch&) = delete;
  TaskListBatch& operator=(const TaskListBatch&) = delete;

 private:
  TXMLTaskList* list_;
};
