/*
 * Moves the settings dialog's values to and from the stored settings, and takes a download folder
 * through its checks. Loading turns stored numbers into the dialog's flags, and storing turns them
 * back, bounding the two typed numbers on the way. The three folder checks share one order:
 * normalise the text, require a whole path, make sure the folder exists, then test that it can be
 * written. They store nothing themselves, so a caller runs the Apply check first and puts its
 * result into the values it stores.
 */
#include "core/SysSettingRules.h"

#include <algorithm>

#include "common/WideFileUtils.h"
#include "core/Folders.h"
#include "core/SettingsKeys.h"
#include "outside/log/PZLog.h"

// A typed 0 or -5 becomes 1, and 12000 becomes 9999.
int StoredDownloadCount(int typed) { return std::clamp(typed, 1, kDownloadCountTypedMax); }

// The negative case is tested before the cap: -5 gives 1, 0 stays 0, and 3000000 gives 2147483.
int StoredPromptTime(int typed) { return typed < 0 ? 1 : std::min(typed, kPromptTimeTypedMax); }

SysSettingValues LoadSysSettings() {
  SysSettingValues v;
  // Only a stored 1 counts as on, so a 2 reads as off and is written back as 0 by the next store.
  v.autoSniffer = ReadSettingInt(settings::AutoSniffer, 1) == 1;
  v.showConverter = ReadSettingInt(settings::ShowConverter, 1) == 1;
  v.askDelete = ReadSettingInt(settings::AskDelete, 1) == 1;
  // Taken as stored: the bounds are applied in StoreSysSettings, not here.
  v.downloadCount = ReadSettingInt(settings::DowmloadCount, 5);
  v.promptSniffer = ReadSettingInt(settings::PromptSniffer, 1) == 1;
  v.promptTime = ReadSettingInt(settings::PromptTime, 30);
  v.autoClosePrompt = ReadSettingInt(settings::AutoClosePrompt, 0) == 1;
  v.autoSound = ReadSettingInt(settings::AutoSound, 0) == 1;
  // Stored the other way round from the flags above: 0 means checked. StoreSysSettings must keep
  // the same inversion.
  v.showCloseAction = ReadSettingInt(settings::ShowCloseAction, 0) == 0;
  v.downloadPath = StoredDownloadFolder();
  return v;
}

void StoreSysSettings(const SysSettingValues& v) {
  PZSetConfigStr(settings::DownloadPath, v.downloadPath);
  PZSetConfigInt(settings::AutoSniffer, v.autoSniffer ? 1 : 0);
  PZSetConfigInt(settings::ShowConverter, v.showConverter ? 1 : 0);
  PZSetConfigInt(settings::AskDelete, v.askDelete ? 1 : 0);
  PZSetConfigInt(settings::DowmloadCount, StoredDownloadCount(v.downloadCount));
  PZSetConfigInt(settings::ShowCloseAction, v.showCloseAction ? 0 : 1);
  PZSetConfigInt(settings::PromptSniffer, v.promptSniffer ? 1 : 0);
  PZSetConfigInt(settings::AutoSound, v.autoSound ? 1 : 0);
  PZSetConfigInt(settings::PromptTime, StoredPromptTime(v.promptTime));
  PZSetConfigInt(settings::AutoClosePrompt, v.autoClosePrompt ? 1 : 0);
}

namespace {

void WriteError(SysSettingUi& ui) { ui.error("INF_Folder_Write_Error"); }

}  // namespace

// The focus returns to the edit when the user declines creation, or when creating or writing
// fails. Empty or partial text just goes back to the stored folder.
FolderEditResult CheckFolderOnLeave(SysSettingUi& ui, std::u16string_view text, std::u16string_view stored) {
  const std::u16string folder = NormaliseFolderText(text);
  if (folder.empty()) return {std::u16string(stored), false, false};
  if (!IsWholeFolderPath(folder)) {
    ui.info("INF_Folder_UnExists");
    return {std::u16string(stored), false, false};
  }
  if (!FolderExists(folder)) {
    if (!ui.askYesNo("INF_CreateFolder")) return {std::u16string(stored), false, true};
    // One message is enough: the write test after a failed creation would
    // only repeat it.
    if (!EnsureFolder(WideToUtf8(folder))) {
      ui.error("INF_CreateFolder_Error");
      return {std::u16string(stored), false, true};
    }
  }
  // Reached by existing and newly made folders alike, since existing does not mean writable.
  if (!FolderWritable(folder)) {
    WriteError(ui);
    return {std::u16string(stored), false, true};
  }
  return {folder, true, false};
}

FolderEditResult CheckFolderOnBrowse(SysSettingUi& ui, std::u16string_view chosen, std::u16string_view previous) {
  const std::u16string folder = NormaliseFolderText(chosen);
  // Unlike the other two checks, a missing folder is created here without asking.
  if (!IsWholeFolderPath(folder) || !EnsureFolder(WideToUtf8(folder))) {
    ui.info("INF_Folder_UnExists");
    return {std::u16string(previous), false, false};
  }
  if (!FolderWritable(folder)) {
    WriteError(ui);
    return {std::u16string(previous), false, false};
  }
  return {folder, true, false};
}

std::optional<std::u16string> CheckDownloadFolderForApply(SysSettingUi& ui, std::u16string_view text) {
  const std::u16string folder = NormaliseFolderText(text);
  if (!IsWholeFolderPath(folder)) {
    ui.info("INF_Folder_UnExists");
    return std::nullopt;
  }
  // The same question as on leaving the edit: a folder is made only when the user agrees.
  if (!FolderExists(folder)) {
    // Declining ends the check without a further message.
    if (!ui.askYesNo("INF_CreateFolder")) return std::nullopt;
    if (!EnsureFolder(WideToUtf8(folder))) {
      ui.error("INF_CreateFolder_Error");
      return std::nullopt;
    }
  }
  if (!FolderWritable(folder)) {
    WriteError(ui);
    return std::nullopt;
  }
  return folder;
}
