/*
 * Runs the two dialogs in turn and counts the copied files that the download list accepts.
 */
#include "shell/picker/CacheImport.h"

#include "shell/downloads/DownloadList.h"
#include "shell/picker/FileCopyDialog.h"
#include "shell/picker/FlvPicker.h"

int ImportFromBrowserCache(QWidget* owner, TDownloadList& list, const std::string& downloadFolder,
                           const TCacheImportHooks& hooks) {
  TFrmIECache picker(TFrmIECache::BrowserCache);
  if (hooks.beforePicker) hooks.beforePicker(picker);
  // Cancelling or choosing nothing ends here, before any copying.
  if (picker.ShowModal(owner) != TFramedDialog::mrOk || picker.Chosen().empty()) return 0;
  TFrmFileOP copy(downloadFolder, 0, picker.Chosen());
  int imported = 0;
  // The row records the bytes actually copied.
  copy.OnFileCopied = [&](const std::string& name, const std::string& folder, bool, const QDateTime&,
                          std::int64_t size) {
    if (list.ImportCopiedFile(name, folder, size)) ++imported;
  };
  if (hooks.beforeCopy) hooks.beforeCopy(copy);
  // The dialog's result is not looked at: rows imported before it closed still count.
  copy.ShowModal(owner);
  return imported;
}
