/*
 * Decides which output folder a dialog ends up with: the typed one if it exists or can be created,
 * else "Output/" under the base folder.
 */
#include "common/OutputFolder.h"

void CheckOutputFolder(OutputFolderUi& ui, std::u16string_view base) {
  std::u16string fallback(base);
  if (!fallback.empty() && fallback.back() != u'/') fallback.push_back(u'/');
  fallback += u"Output/";
  auto useFallback = [&] {
    ui.setEditText(fallback);
    if (ui.folderExists(fallback))
      ui.focusEditAtEnd();
    else
      ui.createFolder(fallback);
  };

  const std::u16string text = ui.editText();
  if (text.empty() || text.front() != u'/') {
    ui.info("INF_InvalidDir");
    useFallback();
    return;
  }
  // An existing folder is accepted with the edit and focus untouched.
  if (ui.folderExists(text)) return;
  if (ui.askYesNo("INF_CreateFolder")) {
    if (ui.createFolder(text)) {
      ui.focusEditAtEnd();
    } else {
      ui.error("INF_CreateFolder_Error");
      useFallback();
    }
  } else {
    // After a No the fallback is only shown; it is neither checked nor created here.
    ui.setEditText(fallback);
  }
  ui.focusEditAtEnd();
}
