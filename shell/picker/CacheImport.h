// The main window's import from the browsers' disk caches: the FLV picker in
// cache mode, then the file copy dialog into the download folder, each
// copied file becoming a finished row. User-interface thread.
#pragma once

#include <functional>
#include <string>

class QWidget;
class TDownloadList;
class TFrmFileOP;
class TFrmIECache;

struct TCacheImportHooks {
  // Called with each dialog before it is shown (tests drive them here).
  std::function<void(TFrmIECache&)> beforePicker;
  std::function<void(TFrmFileOP&)> beforeCopy;
};

// Returns the number of files imported.
int ImportFromBrowserCache(QWidget* owner, TDownloadList& list, const std::string& downloadFolder,
                           const TCacheImportHooks& hooks = {});
