/*
 * Runs the tasks of the list one at a time and reports each outcome through callbacks.
 * StartFirstTask begins the run; after that, the end event of the current task comes in through
 * TaskEvent, and TaskEnded starts the next task that can start. The position in taskIndex_ ties
 * the two together, so tasks have to end in list order.
 */
#include "converter/MediaTaskMgr.h"

#include "outside/log/PZLog.h"

#include <algorithm>
#include <climits>

TMediaTask* TMediaTaskList::AddTask(const std::string& source, int decoderOption) {
  tasks_.push_back(std::make_unique<TMediaTask>(source, decoderOption, mgr_ ? mgr_->NextSerial() : 0,
                                                mgr_ ? mgr_->OutputFolder : std::string(), mgr_));
  return tasks_.back().get();
}

TMediaTask* TMediaTaskList::BySerial(int serial) const {
  for (const auto& t : tasks_)
    if (t->Serial() == serial) return t.get();
  // Null is a normal answer: a queued event may name a task that has been cleared.
  return nullptr;
}

TMediaTaskMgr::TMediaTaskMgr(QObject* owner) : QObject(owner), tasks_(this) {}

TMediaTaskMgr::~TMediaTaskMgr() {
  // Tasks are freed here, while the manager they point to is still whole.
  current_ = nullptr;
  tasks_.Clear();
}

int TMediaTaskMgr::StartTask(int& index, int option) {
  // A negative index starts from 0. `index` is written only on success, so callers can tell from
  // it how many tasks were passed over.
  for (int i = std::max(index, 0); i < tasks_.Count(); ++i) {
    TMediaTask* t = tasks_.Item(i);
    if (t->Start(option) == 0) {
      current_ = t;
      index = i;
      return 0;
    }
    PZLog("Tessaly: job " + std::to_string(t->Id) +
          " cannot start: " + (t->StartError().empty() ? std::string("unknown cause") : t->StartError()));
  }
  current_ = nullptr;
  return -1;
}

void TMediaTaskMgr::Report(std::int32_t code, std::int32_t a, std::int32_t b) {
  if (OnReport) OnReport(code, a, b);
}

void TMediaTaskMgr::StartFirstTask() {
  if (tasks_.Count() == 0) return;
  taskIndex_ = 0;
  if (StartTask(taskIndex_, 0) == -1) {
    // Every task of the list failed to start.
    for (const auto& t : tasks_) Report(CVM_TASKFAILED, t->Id, 0);
    Report(CVM_ALLDONE, tasks_.Item(tasks_.Count() - 1)->Id, 1);
    return;
  }
  // Tasks passed over before the one that started are failed ones.
  for (int i = 0; i < taskIndex_; ++i) Report(CVM_TASKFAILED, tasks_.Item(i)->Id, 0);
  // Failures of earlier tasks are already reported here, and the start callback runs before the
  // started message goes out.
  if (current_ && OnTaskStarted) OnTaskStarted(current_, true);
  Report(CVM_STARTED, 0, 0);
}

void TMediaTaskMgr::TaskEnded(int id, bool failed) {
  if (failed) Report(CVM_TASKFAILED, id, 0);
  const int next = taskIndex_ + 1;
  taskIndex_ = next;
  int lastFailedId = id;
  // StartTask moves taskIndex_ to the task that really started. If task 0 ends, 1 and 2 cannot
  // start and 3 does, it becomes 3, and the loop below reports 1 and 2.
  bool started = next < tasks_.Count() && StartTask(taskIndex_, 0) == 0;
  // Every task passed over is reported, not only the one at `next`.
  const int passedEnd = started ? taskIndex_ : tasks_.Count();
  for (int i = next; i < passedEnd; ++i) {
    lastFailedId = tasks_.Item(i)->Id;
    Report(CVM_TASKFAILED, lastFailedId, 0);
  }
  if (started) {
    if (current_ && OnTaskStarted) OnTaskStarted(current_, false);
    return;
  }
  // The last value is 1 when the run closes on tasks that could not start, and 0 when the task
  // that just ended was the last in the list, even if it failed.
  if (passedEnd > next)
    Report(CVM_ALLDONE, lastFailedId, 1);
  else
    Report(CVM_ALLDONE, id, 0);
}

bool TMediaTaskMgr::IsBusy() const { return current_ && current_->Encoder() && current_->Encoder()->IsActive(); }

void TMediaTaskMgr::AbortAll() {
  for (const auto& t : tasks_) t->StopEncoder();
  current_ = nullptr;
}

int TMediaTaskMgr::NextSerial() {
  // Serials begin at 1 and go on from 0 after INT_MAX, avoiding signed overflow.
  serial_ = serial_ == INT_MAX ? 0 : serial_ + 1;
  return serial_;
}

bool TMediaTaskMgr::TaskEvent(TMediaTask* task, EncoderEventKind kind, const media::EncodeProgress* info, int maximum,
                              int percent) {
  const int id = task->Id;
  // The handler sees the end event before TaskEnded starts another task and changes current_.
  const bool result = OnEvent ? OnEvent(task, kind, info, maximum, percent) : true;
  if (kind == EncoderEventKind::Finished)
    TaskEnded(id, false);
  else if (kind == EncoderEventKind::Failed)
    TaskEnded(id, true);
  return result;
}
