#include "shell/detection/DetectionLinks.h"

#include <utility>

#include "shell/detection/PageBrowser.h"

TDetectionLinks::TDetectionLinks(std::string snifferProgram, std::string lockName)
    : program_(std::move(snifferProgram)), lockName_(std::move(lockName)) {}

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
  return d;
}

void TDetectionLinks::Attach(TTaskManager& tm) {
  prompts_ = std::make_unique<TManagerPromptFrm>();
  prompts_->OnAddTask = [&tm](const std::string& name, const TSnifferReport& r) { tm.AddTask(name, r); };
  sniffer_ = std::make_unique<TManagerSnifferUrl>(program_, true, lockName_);
  sniffer_->OnReport = [&tm](const TSnifferReport& r) { tm.HandleReport(r); };
  // A visit of the hidden browser switches report acceptance of this sniffer.
  TManagerSnifferUrl* sniffer = sniffer_.get();
  SetWebBrowserAcceptHandler([sniffer](bool accept) { sniffer->SetAccept(accept); });
}

void TDetectionLinks::Detach() {
  SetWebBrowserAcceptHandler({});
  sniffer_.reset();
  prompts_.reset();
}
