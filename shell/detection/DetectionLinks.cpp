#include "shell/detection/DetectionLinks.h"

#include <memory>

#include "core/ProductData.h"
#include "core/SnifferFrontEnd.h"
#include "shell/detection/PageBrowser.h"
#include "shell/detection/PromptManager.h"

namespace {

// The front-end that a visit of the hidden browser switches; gone with its
// task manager.
std::weak_ptr<TManagerSnifferUrl>& CurrentSniffer() {
  static std::weak_ptr<TManagerSnifferUrl> sniffer;
  return sniffer;
}

}  // namespace

TaskManagerLinks MakeDetectionLinks(TTaskManager& tm, const std::string& snifferProgram, const std::string& lockName) {
  auto prompt = std::make_shared<TManagerPromptFrm>();
  prompt->OnAddTask = [&tm](const std::string& name, const TSnifferReport& r) { tm.AddTask(name, r); };
  auto sniffer = std::make_shared<TManagerSnifferUrl>(snifferProgram, true, lockName);
  sniffer->OnReport = [&tm](const TSnifferReport& r) { tm.HandleReport(r); };
  CurrentSniffer() = sniffer;
  SetWebBrowserAcceptHandler([](bool accept) {
    if (auto s = CurrentSniffer().lock()) s->SetAccept(accept);
  });

  TaskManagerLinks links;
  TManagerSnifferUrl* s = sniffer.get();
  TManagerPromptFrm* p = prompt.get();
  links.setSnifferAccept = [s](bool accept) { s->SetAccept(accept); };
  links.stopSniffer = [s] { s->StopWatchdog(); };
  links.showPrompt = [p](const TSnifferReport& r, const std::string& name) { p->ShowPrompt(r, name); };
  links.endBrowseForSniffer = [](bool forced) { EndBrowseForSniffer(forced); };
  links.sniffer = sniffer;
  links.prompt = prompt;
  return links;
}

void InstallDetectionLinks() {
  TTaskManager::SetLinksFactory([](TTaskManager& tm, const std::string& program) {
    return MakeDetectionLinks(tm, program, ProductFullName());
  });
}
