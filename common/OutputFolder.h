// The output folder rule of the conversion dialogs, behind a small interface
// so it runs and is tested without a display.
#pragma once

#include <string>
#include <string_view>

// What CheckOutputFolder needs from the dialog, so the rule runs without a display.
// Message texts are language keys; the title is always "Info_Title".
class OutputFolderUi {
 public:
  virtual ~OutputFolderUi() = default;
  virtual std::u16string editText() = 0;
  virtual void setEditText(std::u16string_view text) = 0;
  virtual void focusEditAtEnd() = 0;
  virtual void info(std::string_view key) = 0;
  virtual bool askYesNo(std::string_view key) = 0;  // true on Yes
  virtual void error(std::string_view key) = 0;
  virtual bool folderExists(std::u16string_view path) = 0;
  virtual bool createFolder(std::u16string_view path) = 0;  // one level
};

// Checks the output folder typed into the edit; `base` is the folder whose
// "Output/" is the fallback. A path that is not absolute is refused.
void CheckOutputFolder(OutputFolderUi& ui, std::u16string_view base);
