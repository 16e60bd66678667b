// Quarrow's detection parts and their links to the task manager: the sniffer
// front-end (Ravelock), the download prompts and the hidden page browser's
// end of a visit. The program body owns them and hands Parts() to the task
// manager. A report goes: sniffer front-end -> TTaskManager::HandleReport ->
// TManagerPromptFrm::ShowPrompt -> TTaskManager::AddTask -> the task list and
// its row. User-interface thread.
#pragma once

#include <memory>
#include <string>

#include "core/SnifferFrontEnd.h"
#include "core/TaskManager.h"
#include "shell/detection/PromptManager.h"

class TDetectionLinks {
 public:
  // `snifferProgram` is a bare name looked up in the program folder, or an
  // absolute path; `lockName` is the instance lock the sniffer watches.
  // `canCapture` is the front-end's check whether the program can capture.
  // Nothing starts before the task manager attaches.
  TDetectionLinks(std::string snifferProgram, std::string lockName,
                  TManagerSnifferUrl::CaptureCheck canCapture = TManagerSnifferUrl::DefaultCaptureCheck());
  ~TDetectionLinks();
  TDetectionLinks(const TDetectionLinks&) = delete;
  TDetectionLinks& operator=(const TDetectionLinks&) = delete;

  // The task manager's side; the task manager must go before this object.
  TaskManagerDetection Parts();

  // Null before the task manager attached and after it went.
  TManagerSnifferUrl* Sniffer() const { return sniffer_.get(); }
  TManagerPromptFrm* Prompts() const { return prompts_.get(); }

 private:
  // Makes the prompt manager and starts the sniffer front-end, both linked to `tm`.
  void Attach(TTaskManager& tm);
  // Frees the sniffer front-end, then the prompts.
  void Detach();

  std::string program_;
  std::string lockName_;
  TManagerSnifferUrl::CaptureCheck canCapture_;
  std::unique_ptr<TManagerPromptFrm> prompts_;
  std::unique_ptr<TManagerSnifferUrl> sniffer_;
};
