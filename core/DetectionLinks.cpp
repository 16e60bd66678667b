/*
 * Builds the sniffer and the prompt for a task manager and wires them to it and to the hidden
 * browser. Reports flow from the sniffer to the manager, and tasks added in the prompt go there
 * too. The browser's handlers are program-wide, so they find the current sniffer through a weak
 * pointer and do nothing once it is gone.
 */
#include "core/DetectionLinks.h"

#include <memory>

#include "core/AppUtils.h"
#include "core/UManagerPromptFrm.h"
#include "core/UManagerSnifferUrl.h"
#include "core/UWebBrowser.h"

namespace {

// The front-end that a visit of the hidden browser switches; gone with its
// task manager.
std::weak_ptr<TManagerSnifferUrl>& CurrentSniffer() {
  static std::weak_ptr<TManagerSnifferUrl> sniffer;
  return sniffer;
}

}  // namespace

// The callbacks keep a reference to tm, so it must outlive the sniffer and the prompt. A later
// call redirects the browser's handlers to the new sniffer.
TaskManagerLinks MakeDetectionLinks(TTaskManager& tm, const std::string& snifferProgram, const std::string& lockName,
                                    TManagerSnifferUrl::CaptureCheck canCapture) {
  auto prompt = std::make_shared<TManagerPromptFrm>();
  prompt->OnAddTask = [&tm](const std::string& name, const TSnifferReport& r) { tm.AddTask(name, r); };
  auto sniffer = std::make_shared<TManagerSnifferUrl>(snifferProgram, true, lockName, std::move(canCapture));
  sniffer->OnReport = [&tm](const TSnifferReport& r) { tm.HandleReport(r); };
  // A page visit asked for while the sniffer was away goes once it is back.
  sniffer->OnStateChanged = [] { SnifferStateChangedForBrowser(); };
  CurrentSniffer() = sniffer;
  SetWebBrowserAcceptHandler([](bool accept) {
    if (auto s = CurrentSniffer().lock()) s->SetAccept(accept);
  });
  TWebBrowserSnifferGate gate;
  gate.away = [] {
    auto s = CurrentSniffer().lock();
    return s && s->Watching() && !s->Running() && !s->CannotCapture();
  };
  gate.cannotCapture = [] {
    auto s = CurrentSniffer().lock();
    return s && s->CannotCapture() ? s->ProgramPath() : std::string();
  };
  SetWebBrowserSnifferGate(std::move(gate));

  TaskManagerLinks links;
  // Plain pointers: the callbacks below may run only while the objects handed to links.sniffer and
  // links.prompt still exist.
  TManagerSnifferUrl* s = sniffer.get();
  TManagerPromptFrm* p = prompt.get();
  links.setSnifferAccept = [s](bool accept) { s->SetAccept(accept); };
  links.stopSniffer = [s] { s->StopWatchdog(); };
  links.showPrompt = [p](const TSnifferReport& r, const std::string& name) { p->ShowPrompt(r, name); };
  links.endBrowseForSniffer = [](bool forced) { EndBrowseForSniffer(forced); };
  links.snifferCannotCapture = [s] { return s->CannotCapture() ? s->ProgramPath() : std::string(); };
  links.sniffer = sniffer;
  links.prompt = prompt;
  return links;
}

void InstallDetectionLinks() {
  TTaskManager::SetLinksFactory([](TTaskManager& tm, const std::string& program) {
    // The product name is read when a manager asks for its links, so it must be set by then, not
    // yet at installation.
    return MakeDetectionLinks(tm, program, ProductFullName());
  });
}
