/*
 * Connects the sniffer front-end, the download prompts and the hidden browser to one task manager
 * through callbacks. Attach builds the parts and sets the browser's hooks, and Detach undoes both.
 * Outside that span the pointers are null, and the callbacks from Parts test for this.
 */
#include "shell/detection/DetectionLinks.h"

#include <utility>

#include "shell/detection/PageBrowser.h"

TDetectionLinks::TDetectionLinks(std::string snifferProgram, std::string lockName,
                                 TManagerSnifferUrl::CaptureCheck canCapture)
    : program_(std::move(snifferProgram)), lockName_(std::move(lockName)), canCapture_(std::move(canCapture)) {}

TDetectionLinks::~TDetectionLinks() { Detach(); }

TaskManagerDetection TDetectionLinks::Parts() {
  TaskManagerDetection d;
  d.attach = [this](TTaskManager& tm) { Attach(tm); };
  d.detach = [this] { Detach(); };
  d.setSnifferAccept = [this](bool accept) {
    if (sniffer_) sniffer_->SetAccept(accept);
  };
  d.stopSniffer = [this] {
    if (sniffer_) sniffer_->StopWatchdog();
  };
  d.showPrompt = [this](const TSnifferReport& r, const std::string& name) {
    if (prompts_) prompts_->ShowPrompt(r, name);
  };
  d.endBrowseForSniffer = [](bool forced) { EndBrowseForSniffer(forced); };
  // An empty string means that there is no sniffer or that it has reported no trouble; otherwise
  // it is the program's path.
  d.snifferCannotCapture = [this] {
    return sniffer_ && sniffer_->CannotCapture() ? sniffer_->ProgramPath() : std::string();
  };
  return d;
}

void TDetectionLinks::Attach(TTaskManager& tm) {
  // Made before the sniffer, whose reports can lead to showPrompt.
  prompts_ = std::make_unique<TManagerPromptFrm>();
  prompts_->OnAddTask = [&tm](const std::string& name, const TSnifferReport& r) { tm.AddTask(name, r); };
  sniffer_ = std::make_unique<TManagerSnifferUrl>(program_, true, lockName_, canCapture_);
  sniffer_->OnReport = [&tm](const TSnifferReport& r) { tm.HandleReport(r); };
  // A page visit asked for while the sniffer was away goes once it is back.
  sniffer_->OnStateChanged = [] { SnifferStateChangedForBrowser(); };
  // A visit of the hidden browser switches report acceptance of this sniffer.
  TManagerSnifferUrl* sniffer = sniffer_.get();
  SetWebBrowserAcceptHandler([sniffer](bool accept) { sniffer->SetAccept(accept); });
  TWebBrowserSnifferGate gate;
  // Away means watched but not running, with capture not ruled out, so a return can be expected.
  gate.away = [sniffer] { return sniffer->Watching() && !sniffer->Running() && !sniffer->CannotCapture(); };
  gate.cannotCapture = [sniffer] { return sniffer->CannotCapture() ? sniffer->ProgramPath() : std::string(); };
  SetWebBrowserSnifferGate(std::move(gate));
}

void TDetectionLinks::Detach() {
  // Both hooks hold a raw pointer to the sniffer, so they are emptied before it is freed. The
  // destructor may repeat this call, as resetting empty pointers does nothing.
  SetWebBrowserAcceptHandler({});
  SetWebBrowserSnifferGate({});
  sniffer_.reset();
  prompts_.reset();
}
