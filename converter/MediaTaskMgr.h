// Tessaly's job sequencer: the task list and TMediaTaskMgr, which starts the
// tasks one after another, passes over those that cannot start and says what
// Quarrow is told (started, failed, all done). The form only sends what it is
// handed and shows progress. Main thread only.
#pragma once

#include "converter/MediaTask.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TMediaTaskMgr;

class TMediaTaskList {
 public:
  explicit TMediaTaskList(TMediaTaskMgr* mgr) : mgr_(mgr) {}
  // The task gets the next serial, the manager's output folder and the
  // manager as the one its events go to.
  TMediaTask* AddTask(const std::string& source, int decoderOption);
  void Clear() { tasks_.clear(); }
  int Count() const { return static_cast<int>(tasks_.size()); }
  TMediaTask* Item(int i) const { return tasks_[static_cast<std::size_t>(i)].get(); }
  TMediaTask* BySerial(int serial) const;
  auto begin() const { return tasks_.begin(); }
  auto end() const { return tasks_.end(); }

 private:
  TMediaTaskMgr* mgr_;
  std::vector<std::unique_ptr<TMediaTask>> tasks_;
};

class TMediaTaskMgr : public QObject {
 public:
  // task, kind, information (or null), maximum, percent
  using EventHandler = std::function<bool(TMediaTask*, EncoderEventKind, const media::EncodeProgress*, int, int)>;
  // One control message for Quarrow: code, A, B.
  using ReportHandler = std::function<void(std::int32_t, std::int32_t, std::int32_t)>;
  // A task became the current one; `first` for the start of the list.
  using StartedHandler = std::function<void(TMediaTask*, bool)>;

  explicit TMediaTaskMgr(QObject* owner);
  ~TMediaTaskMgr() override;

  TMediaTaskList& Tasks() { return tasks_; }
  TMediaTask* Current() const { return current_; }
  // With a trailing '/'; set before the tasks are added, each task takes it.
  std::string OutputFolder;

  // From `index` on, the first task that starts becomes current and `index`
  // its position: 0. None started: -1, `index` unchanged.
  int StartTask(int& index, int option);
  // Starts the list from its first task and reports as Quarrow expects.
  void StartFirstTask();
  // The current task ended: the next one that starts follows it; reports.
  void TaskEnded(int id, bool failed);
  bool IsBusy() const;
  void AbortAll();
  int NextSerial();
  // Every event of a task's encoder: handed to OnEvent, and an end moves the
  // sequence on.
  bool TaskEvent(TMediaTask* task, EncoderEventKind kind, const media::EncodeProgress* info, int maximum, int percent);
  void SetSerialForTesting(int value) { serial_ = value; }

  EventHandler OnEvent;
  ReportHandler OnReport;
  StartedHandler OnTaskStarted;

 private:
  void Report(std::int32_t code, std::int32_t a, std::int32_t b);

  TMediaTaskList tasks_;
  int serial_ = 0;
  TMediaTask* current_ = nullptr;
  int taskIndex_ = 0;  // the list position of the current task
};
