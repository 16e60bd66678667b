// The guarded file actions on a download task's file: the check before
// resuming, deleting and moving act only on a regular file (never a link)
// directly inside one of the download folders, checked and acted on through
// the same opened folder. The task list's paths come from a file anyone of
// the user's programs can write. User-interface thread, as the task list.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Fd.h"

class TTaskFiles {
 public:
  // The folders whose files the actions may touch: the download folder the
  // tasks go to now (and those of this run). With none, nothing is touched.
  void SetDownloadFolders(std::vector<std::string> folders) { downloadFolders_ = std::move(folders); }
  // Folders that were the download folder before: their tasks keep their
  // file actions there while no other account can change the folder or the
  // way to it (platform::OnlyUsOrRootCanChange).
  void SetEarlierFolders(std::vector<std::string> folders) { earlierFolders_ = std::move(folders); }
  // The download folders and the real paths of the earlier ones no other
  // account can change now: for a copy of the rule that knows no earlier
  // folders.
  std::vector<std::string> UsableFolders() const;
  // Whether an action may touch `path`: an entry directly inside a download
  // folder that is a regular file, or does not exist when `mayBeMissing`.
  // A refusal is logged with `action`, and `why` (when given) says why.
  bool Allowed(const std::string& path, bool mayBeMissing, std::string_view action, std::string* why = nullptr) const;
  // As Allowed, giving the folder it checked, opened (empty when refused):
  // whoever writes the file opens it through this folder, so a link on the
  // way that changes after the check cannot send it elsewhere.
  platform::UniqueFd CheckedFolder(const std::string& path, bool mayBeMissing, std::string_view action,
                                   std::string* why = nullptr) const;
  // Deletes the file; a removal that fails after the check passed is tried
  // once more after 10 ms. A refusal is logged.
  bool Delete(const std::string& file) const;
  // Moves the file without ever replacing an existing one; both names must
  // pass Allowed. A refusal is logged.
  bool Move(const std::string& from, const std::string& to) const;

 private:
  // The download folder that holds `path` directly, opened; -1 (and `why`
  // set) when there is none. `base` gets the name inside it.
  int OpenTaskFolder(const std::string& path, std::string& base, std::string& why) const;
  // As Allowed on an opened folder.
  static bool EntryAllowed(int folder, const std::string& base, bool mayBeMissing, std::string& why);

  std::vector<std::string> downloadFolders_;
  std::vector<std::string> earlierFolders_;
};
