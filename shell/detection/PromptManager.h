// Keeps the open download prompts: at most one per display name, stacked
// upwards from the bottom of the work area, gaps closed when one goes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/Records.h"

class TFrmPrompt;

class TManagerPromptFrm {
 public:
  TManagerPromptFrm() = default;
  // Ends every open prompt; none of them calls back afterwards.
  ~TManagerPromptFrm();
  TManagerPromptFrm(const TManagerPromptFrm&) = delete;
  TManagerPromptFrm& operator=(const TManagerPromptFrm&) = delete;

  // Fired when the user accepts a prompt.
  std::function<void(const std::string& name, const TSnifferReport& report)> OnAddTask;

  void ShowPrompt(const TSnifferReport& report, const std::string& name);
  void RemovePrompt(int index);
  void Accept(int index, const std::string& name, const TSnifferReport& report);

  int Count() const { return static_cast<int>(prompts_.size()); }
  TFrmPrompt* Prompt(int index) const;

  // Scheme, host and path of a report, each trimmed.
  static std::string MediaAddress(const TSnifferReport& report);

 private:
  std::vector<TFrmPrompt*> prompts_;
};
