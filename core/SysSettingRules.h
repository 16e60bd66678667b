// The settings dialog's rules without a display: the values it loads and
// stores, the bounds of its typed numbers, and the questions a download
// folder goes through before it is stored (the folder checks themselves are
// core/Folders). The questions and messages go through a small interface, so
// every rule runs in a test. User-interface thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// What the dialog shows; `showCloseAction` is the box, checked when the
// stored value is 0.
struct SysSettingValues {
  bool autoSniffer = true;
  bool showConverter = true;
  bool askDelete = true;
  bool showCloseAction = true;
  int downloadCount = 5;
  std::u16string downloadPath;
  bool promptSniffer = true;
  bool autoSound = false;
  bool autoClosePrompt = false;  // true: the pop-up stays until answered
  int promptTime = 30;
};

// What an Apply stored that the running program takes on at once: the
// download folder of the last Apply (UTF-8, as stored); none when no Apply
// stored anything. The rest is read where it is used.
struct SysSettingChanges {
  std::optional<std::string> downloadFolder;
};

// Typed ranges of the two numbers. Only the arrows keep to the small
// ranges; typed numbers are stored as typed within these bounds. The prompt
// turns its seconds into milliseconds in an int, so the cap keeps that whole.
inline constexpr int kDownloadCountTypedMin = -9999;
inline constexpr int kDownloadCountTypedMax = 9999;
inline constexpr int kDownloadCountStepMax = 35;
inline constexpr int kPromptTimeTypedMin = -9999;
inline constexpr int kPromptTimeTypedMax = 2147483;  // x 1000 still fits in int32
inline constexpr int kPromptTimeStepMin = 1;
inline constexpr int kPromptTimeStepMax = 100;

// The number stored for a typed one: a count below 1 is 1; a negative time
// is 1 (0 stays 0); both are capped at their typed maximum.
int StoredDownloadCount(int typed);
int StoredPromptTime(int typed);

// Reads every value with its fallback. A missing download folder is
// replaced by the default one, which is stored at once (StoredDownloadFolder).
SysSettingValues LoadSysSettings();
// Stores every value of both pages; `v.downloadPath` must have passed
// CheckDownloadFolderForApply.
void StoreSysSettings(const SysSettingValues& v);

// The dialog's questions and messages. Keys are language keys; the title
// is always "Info_Title".
class SysSettingUi {
 public:
  virtual ~SysSettingUi() = default;
  virtual void info(std::string_view key) = 0;
  virtual void error(std::string_view key) = 0;
  virtual bool askYesNo(std::string_view key) = 0;  // true on Yes
};

// What the edit shows after a check, and whether it takes the focus back
// with its text selected.
struct FolderEditResult {
  std::u16string text;
  bool accepted = false;
  bool refocus = false;
};

// Leaving the edit (focus-out or Enter): `stored` is System.DownloadPath.
FolderEditResult CheckFolderOnLeave(SysSettingUi& ui, std::u16string_view text, std::u16string_view stored);
// A folder chosen by browsing; `previous` is the edit's text before.
FolderEditResult CheckFolderOnBrowse(SysSettingUi& ui, std::u16string_view chosen, std::u16string_view previous);
// Apply and OK: the normalised folder, created when missing and the user
// agrees, and write-tested; nullopt when it cannot be used (after a message)
// or the user declines, and then nothing is stored.
std::optional<std::u16string> CheckDownloadFolderForApply(SysSettingUi& ui, std::u16string_view text);
