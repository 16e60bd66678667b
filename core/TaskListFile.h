// "TaskList.xml": every download task across runs (TXMLTaskList), and the
// task-level operations on it (TXMLTaskManager), whose file actions go
// through TTaskFiles. All calls belong to the user-interface thread.
#pragma once

#include <pugixml.hpp>

#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/TaskFields.h"
#include "core/TaskFiles.h"
#include "core/TaskListReader.h"
#include "core/TaskRecord.h"

class TXMLTaskList {
 public:
  // `folder` ends with '/'; the file is folder + "TaskList.xml". A file that
  // cannot be read as a task list is moved aside (".bad-<stamp>") and the
  // list starts empty; nothing is written before the first change. A file
  // of more than `maxBytes` is not read, nor a save that would be larger
  // made (tests set a lower bound).
  explicit TXMLTaskList(std::string folder, std::size_t maxBytes = tasklist::kMaxTaskListBytes);

  int Count() const;
  bool Add(const TTaskRecord& rec);
  TTaskRecord GetByIndex(int index) const;
  // The first node with exactly this ID; `rec` is left as it was when none.
  bool FindByID(std::string_view id, TTaskRecord& rec) const;
  void Update(std::string_view id, const TTaskRecord& rec);
  bool Delete(std::string_view id);
  bool DeleteAt(int index);
  // Removes every node whose record `stale` picks, by position, and saves
  // once; gives the number removed.
  int RemoveWhere(const std::function<bool(const TTaskRecord&)>& stale);
  // Writes the whole list to a temporary file and renames it into place.
  // While saves are held it only notes that a save is due. A save that fails
  // or is refused leaves the file as it was, logs why and tells OnSaveFailed,
  // once until a save works again; the next change tries again.
  bool SaveAndReload();
  std::function<void(const std::string& why)> OnSaveFailed;
  // Held saves: one action on many tasks writes the file once, at the release.
  void HoldSaves() { ++holds_; }
  void ReleaseSaves();

  const std::string& FilePath() const { return path_; }
  // Where an unreadable file was moved at start; empty when none was.
  const std::string& SetAsidePath() const { return setAside_; }

 private:
  using StoredTask = tasklist::StoredTask;
  using Task = std::list<StoredTask>::const_iterator;

  void NewDocument();
  // Logs why a save did not happen and tells OnSaveFailed when it is due; false.
  bool SaveFailed(const std::string& why);
  // The bytes written to the temporary file and renamed into place; empty,
  // or why not.
  std::string WriteInPlace(const std::string& bytes);
  // The file's text into doc_ and, where the text allows, its tasks packed
  // into `packed`; gives the encoding it was read in, or nothing with `why`.
  std::optional<pugi::xml_encoding> ParseList(const std::string& bytes, std::optional<pugi::xml_encoding> converted,
                                              std::list<StoredTask>& packed, std::string& why);
  // Whether the list is written as UTF-8 or UTF-16, and the declaration to say so.
  void ChooseForm(pugi::xml_encoding read);
  // Moves every task out of doc_ into tasks_, with what stands before it.
  void TakeTasks(std::list<StoredTask>& packed);
  // An unreadable file moved aside, for the user, and the list started empty.
  void SetAside(const std::string& why);
  Task NodeAt(int index) const;
  Task FindNode(std::string_view id) const;
  // Removes one task and keeps the lookups right.
  bool RemoveNode(Task node);
  // StoreNode, and a node not in the plain form kept as written.
  StoredTask PackTask(pugi::xml_node node);
  // The file's text parsed into doc_. With `encoding` the text is UTF-8
  // (a file in another encoding converted) and the result says `encoding`; where the
  // text allows, each task is then parsed and packed on its own into
  // `packed` and stands in doc_ as an empty node. Without, the whole file is
  // parsed as its bytes say.
  pugi::xml_parse_result Parse(const std::string& bytes, std::optional<pugi::xml_encoding> encoding, unsigned options,
                               std::list<StoredTask>& packed);

  std::string folder_;
  std::string path_;
  std::size_t maxBytes_;
  std::string setAside_;
  // The file without its tasks: declaration, root and anything else it held;
  // the root keeps what follows the last task.
  pugi::xml_document doc_;
  pugi::xml_node root_;
  pugi::xml_document kept_;
  // Written as UTF-16 when it was read so or its declaration names UTF-16
  // in any form (which then says "UTF-16"); otherwise as UTF-8, and a
  // declaration naming another encoding then says "UTF-8".
  bool utf8_ = false;
  std::list<StoredTask> tasks_;
  // Lookups by position and by ID, so that reading or deleting every task
  // does not walk the list once per task. Each is built on first use and
  // kept through additions and removals; anything else drops it.
  struct IdEntry {
    Task first;  // the first task with the ID, in list order
    int count = 0;
  };
  mutable std::vector<Task> byPosition_;
  mutable bool positionsValid_ = false;
  mutable std::unordered_map<std::string, IdEntry> byId_;
  mutable bool idsValid_ = false;
  int holds_ = 0;
  bool savePending_ = false;
  bool failureSaid_ = false;  // OnSaveFailed told since the last save that worked
};

class TXMLTaskManager {
 public:
  // `appFolder` holds "TaskList.xml"; `thumbFolder` the "<ID>.jpg" pictures.
  // Both end with '/'. Stale nodes are purged at once.
  TXMLTaskManager(std::string appFolder, std::string thumbFolder);

  // The folders whose files a task's file actions may touch (TTaskFiles).
  void SetDownloadFolders(std::vector<std::string> folders) { files_.SetDownloadFolders(std::move(folders)); }
  // Whether a task may act on `path` (TTaskFiles::Allowed); a refusal is logged with `action`.
  bool TaskFileAllowed(const std::string& path, bool mayBeMissing, std::string_view action) const {
    return files_.Allowed(path, mayBeMissing, action);
  }

  int Count() const { return list_.Count(); }
  bool Add(const TTaskRecord& rec) { return list_.Add(rec); }
  // Zero-filled when no regular file exists at the record's FileName.
  TTaskRecord ReadChecked(int index) const;
  void UpdateStatus(const TDownloadStatus& st);
  bool DeleteTask(std::string_view id, bool deleteThumb, bool deleteFile);
  bool DeleteByIndex(int index, bool deleteThumb);
  // Moves the file without ever replacing an existing one, then records the
  // path; both names must pass TaskFileAllowed.
  bool Rename(std::string_view id, std::string_view newPath);
  void Purge();

  TXMLTaskList& List() { return list_; }
  const std::string& ThumbFolder() const { return thumbFolder_; }

 private:
  bool DeleteThumbnail(std::string_view id);

  TXMLTaskList list_;
  TTaskFiles files_;
  std::string thumbFolder_;
};
