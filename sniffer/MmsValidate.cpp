/*
 * Runs an external probe for a Windows Media request and turns a positive answer into a report.
 * Validate first collects ended tasks, then turns away a target that is listed or was lately, and
 * otherwise opens a pipe and spawns the probe. The answer comes in on the pipe's thread, where
 * OnValidatorResult matches it by task number, reports it and notes the number. The task itself
 * stays until the next Validate or the destructor takes it down, as no timer runs here. The lists
 * and counters they share are changed under mu_.
 */
#include "sniffer/MmsValidate.h"

#include "outside/log/PZLog.h"
#include "sniffer/Recognise.h"

#include <algorithm>
#include <cstring>

namespace ravelock {

namespace {

// What the probe is given: host and port, then the address's path.
std::string ProbeTarget(const TSnifferReport& r) {
  return std::string(Trim(FieldView(r.szHost))) + std::string(Trim(FieldView(r.szUrl)));
}

}  // namespace

TMMSValidateMgr::TMMSValidateMgr(ReportFn report, MmsOptions options)
    : report_(std::move(report)), options_(std::move(options)) {}

TMMSValidateMgr::~TMMSValidateMgr() {
  std::vector<std::unique_ptr<Task>> all;
  std::vector<platform::ChildProcess> ending;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
    ending.swap(ending_);
  }
  Free(all);
  for (auto& c : ending) c.waitOrKill(std::chrono::milliseconds(0));
}

// Call without mu_. After TakeFinishedLocked only unanswered probes still have a valid child here,
// so those are the ones ended without waiting.
void TMMSValidateMgr::Free(std::vector<std::unique_ptr<Task>>& tasks) {
  for (auto& t : tasks) {
    if (t->server) IPCDestroyServer(t->server);
    if (t->child && t->child->valid()) t->child->waitOrKill(std::chrono::milliseconds(0));
  }
  tasks.clear();
}

std::vector<std::unique_ptr<TMMSValidateMgr::Task>> TMMSValidateMgr::TakeFinishedLocked() {
  std::vector<std::unique_ptr<Task>> out;
  const auto now = std::chrono::steady_clock::now();
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    const bool answered = std::find(finished_.begin(), finished_.end(), (*it)->number) != finished_.end();
    if (answered || now >= (*it)->deadline) {
      // The linger counts from this pass, not from the answer: with the default 10 s, a task
      // collected at 20 s keeps its target listed until a pass at 30 s or later.
      lately_.emplace_back(Lower(ProbeTarget((*it)->report)), now);
      if (answered && (*it)->child && (*it)->child->valid()) {
        // The probe ends by itself after answering; reap it later.
        ending_.push_back(std::move(*(*it)->child));
        (*it)->child.reset();
      }
      out.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // Numbers that matched no task go too, so they cannot pile up.
  finished_.clear();
  std::erase_if(lately_, [&](const auto& t) { return now - t.second >= options_.ownLinger; });
  // Reap probes that have ended; give up on those that outstay the deadline.
  for (auto it = ending_.begin(); it != ending_.end();) {
    if (!it->running())
      it = ending_.erase(it);
    else
      ++it;
  }
  // The bound is a count: with the default 8, a ninth probe still running gets all nine ended.
  if (ending_.size() > options_.maxLive) {
    for (auto& c : ending_) c.waitOrKill(std::chrono::milliseconds(0));
    ending_.clear();
  }
  return out;
}

std::uint64_t TMMSValidateMgr::ownRequests() {
  std::lock_guard lock(mu_);
  return own_;
}

std::size_t TMMSValidateMgr::liveTasks() {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

void TMMSValidateMgr::Validate(const TSnifferReport& r) {
  std::vector<std::unique_ptr<Task>> done;
  {
    std::lock_guard lock(mu_);
    done = TakeFinishedLocked();
  }
  Free(done);

  std::lock_guard lock(mu_);
  const std::string target = ProbeTarget(r);
  // Lower case serves the comparison only; the probe gets the target as it was written.
  const std::string lower = Lower(target);
  const bool probing = std::any_of(tasks_.begin(), tasks_.end(),
                                   [&](const auto& t) { return Lower(ProbeTarget(t->report)) == lower; }) ||
                       std::any_of(lately_.begin(), lately_.end(), [&](const auto& t) { return t.first == lower; });
  if (probing) {
    ++own_;
    return;
  }
  if (tasks_.size() >= options_.maxLive) {
    ++dropped_;
    PZLog(std::string_view("Windows Media probe dropped: " + std::to_string(options_.maxLive) + " running"));
    return;
  }
  auto task = std::make_unique<Task>();
  // Numbers start at 1, so the 0 of a zeroed result matches no task.
  task->number = ++lastNumber_;
  task->report = r;
  task->deadline = std::chrono::steady_clock::now() + options_.taskDeadline;
  task->server =
      IPCCreateServer([this](const void* data, std::uint32_t size) { return OnValidatorResult(data, size); });
  const std::string host(Trim(FieldView(r.szHost)));
  const std::string url(Trim(FieldView(r.szUrl)));
  // The query of a media address often carries a token: not logged.
  PZOutput(std::string_view("Windows Media probe: " + host + url.substr(0, url.find('?'))));
  if (task->server) {
    platform::SpawnOptions spawn;
    spawn.program = options_.probeProgram;
    spawn.args = {IPCGetPipeNameUtf8(task->server), target, std::to_string(task->number)};
    spawn.stdoutToNull = true;
    spawn.stderrToNull = true;
    std::string error;
    if (auto child = platform::Spawn(spawn, &error))
      task->child = std::move(*child);
    else
      PZLog(std::string_view("Windows Media probe not started: " + error));
  }
  // An answer may come before this line, but its handler waits for mu_ and so finds the task
  // listed.
  tasks_.push_back(std::move(task));
}

int TMMSValidateMgr::OnValidatorResult(const void* data, std::uint32_t size) {
  try {
    TValidatorResult res;
    std::memset(&res, 0, sizeof res);
    // A message of another size leaves the result zeroed: nothing is reported.
    if (size == sizeof res && data) std::memcpy(&res, data, sizeof res);
    std::lock_guard lock(mu_);
    if (res.httpWorks || res.mmsWorks) {
      for (const auto& t : tasks_) {
        if (t->number != res.taskNumber) continue;
        TSnifferReport copy = t->report;
        SetField(copy.szProcoHead, res.httpWorks ? "http://" : "mms://");
        SetField(copy.szFileExt, res.kind == 1 ? ".wmv" : res.kind == 2 ? ".wma" : "");
        // mu_ is not recursive, so the callback must not call back into this manager.
        report_(copy);  // manager lock, then report lock
        break;
      }
    }
    // Noted for a negative answer too, so that the next pass frees the task before its deadline.
    finished_.push_back(res.taskNumber);
  } catch (...) {
  }
  return 0;
}

}  // namespace ravelock
