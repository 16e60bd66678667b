// The task manager's front-end parts, kept apart so that programs and tests
// that do not show prompts link without the widgets.
#include "core/AppUtils.h"
#include "core/TaskManage.h"
#include "core/UManagerPromptFrm.h"
#include "core/UManagerSnifferUrl.h"

TaskManagerLinks MakeFrontEndLinks(TTaskManager& tm, const std::string& snifferProgram) {
  TaskManagerLinks l;
  auto prompt = std::make_shared<TManagerPromptFrm>();
  prompt->OnAddTask = [&tm](const std::string& name, const TSnifferReport& r) { tm.AddTask(name, r); };
  l.showPrompt = [p = prompt.get()](const TSnifferReport& r, const std::string& name) { p->ShowPrompt(r, name); };
  l.prompt = prompt;
  auto sniffer = std::make_shared<TManagerSnifferUrl>(snifferProgram, true, ProductFullName());
  sniffer->OnReport = [&tm](const TSnifferReport& r) { tm.HandleReport(r); };
  l.setSnifferAccept = [p = sniffer.get()](bool accept) { p->SetAccept(accept); };
  l.stopSniffer = [p = sniffer.get()] { p->StopWatchdog(); };
  l.sniffer = sniffer;
  return l;
}
