/*
 * Keeps the list of open prompts, in which a prompt's position is also its index and its place on
 * the screen. ShowPrompt adds one at the end, and its callbacks lead back here to report an
 * accepted download and to close the gap.
 */
#include "shell/detection/PromptManager.h"

#include <cctype>

#include "core/TaskRecord.h"
#include "shell/detection/PromptForm.h"

TManagerPromptFrm::~TManagerPromptFrm() {
  // Disconnected first: a prompt's timer or click must never reach a freed manager.
  std::vector<TFrmPrompt*> prompts;
  prompts.swap(prompts_);
  for (TFrmPrompt* p : prompts) {
    p->Dismiss();
    delete p;
  }
}

std::string TManagerPromptFrm::MediaAddress(const TSnifferReport& in) {
  TSnifferReport r = in;
  TerminateFields(r);
  return taskrec::ReportAddress(r);
}

TFrmPrompt* TManagerPromptFrm::Prompt(int index) const {
  return index >= 0 && index < Count() ? prompts_[static_cast<std::size_t>(index)] : nullptr;
}

void TManagerPromptFrm::ShowPrompt(const TSnifferReport& report, const std::string& displayName) {
  std::string name = displayName;
  // Names are compared in lower case, so "A.mp4" finds an open "a.MP4" and no second prompt
  // appears.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string address = MediaAddress(report);
  for (const TFrmPrompt* p : prompts_)
    if (p->Name() == name) return;
  // Count() before the push_back below is the index the new prompt will have.
  auto* prompt = new TFrmPrompt(Count(), report);
  prompt->show();
  prompt->SetContent(name, address);
  prompt->OnPromptClosed = [this](int index) { RemovePrompt(index); };
  prompt->OnPromptAccepted = [this](int index, const std::string& n, const TSnifferReport& r) { Accept(index, n, r); };
  prompts_.push_back(prompt);
}

void TManagerPromptFrm::RemovePrompt(int index) {
  if (index < 0 || index >= Count()) return;
  prompts_.erase(prompts_.begin() + index);
  // With 0 to 3 open, closing 1 moves 2 and 3 to 1 and 2.
  for (int i = index; i < Count(); ++i) prompts_[static_cast<std::size_t>(i)]->SetIndex(i);
}

void TManagerPromptFrm::Accept(int /*index*/, const std::string& name, const TSnifferReport& report) {
  if (OnAddTask) OnAddTask(name, report);
}
