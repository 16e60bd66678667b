// The download list: one row per task with its thumbnail, file name and
// size, state and speed; the handlers of the task manager's events, the
// queue that starts waiting downloads when a slot frees, and the actions on
// the chosen rows. Everything runs on the user-interface thread.
#pragma once

#include <QItemSelectionModel>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/DownloadNodeData.h"
#include "core/TaskManager.h"
#include "core/TaskRecord.h"
#include "shell/widgets/RowModel.h"

// The display name as a row keeps it: at most 260 code points, never a
// broken UTF-8 sequence.
std::string BoundDisplayName(std::string_view name);

// ---- Sorting (negative, 0 or positive)
// Name order of two full paths: the stem (path without the name's own
// extension) split into a base and a trailing number; bases compared with
// A-Z folded, then the numbers by value. Equal names give 0.
int CompareFileNames(std::string_view a, std::string_view b);
int StateRank(int state);
// The File column orders by the name it shows, then by the folder.
int CompareRows(const TDownloadRow& a, const TDownloadRow& b, int column);

// The header's sort state and what a left click on a column makes of it.
struct SortState {
  int column = 3;  // -1: none
  bool ascending = true;
  // Column 1 clears the sort; a new column sorts ascending; the current one flips.
  void Click(int clicked);
};

// Which download buttons and menu items are enabled for the chosen rows'
// states (in list order).
struct DownloadButtonStates {
  bool start = false, pause = false, play = false, convert = false, rename = false, repair = false, properties = false,
       del = false, openFile = true;
};
DownloadButtonStates ComputeDownloadButtons(const std::vector<int>& chosenStates);

// The state column's text key and text.
QString StateText(const TDownloadRow& row);

enum DownloadColumn { dcNone = 0, dcThumb = 1, dcFile = 2, dcState = 3, dcSpeed = 4, dcCount = 5 };

// What the download list's cells show and which of them can be edited.
QVariant DownloadCellData(const TDownloadRow& row, int column, int role);
Qt::ItemFlags DownloadCellFlags(const TDownloadRow& row, int column);

struct DownloadRowTraits {
  using Row = TDownloadRow;
  static constexpr int kColumns = dcCount;
  static QVariant Data(const Row& r, int column, int role) { return DownloadCellData(r, column, role); }
  static Qt::ItemFlags Flags(const Row& r, int column) { return DownloadCellFlags(r, column); }
  static std::string ThumbnailId(const Row& r) { return r.Id; }
  static bool HasThumbnail(const Row& r) { return r.HasThumbnail; }
};

class TDownloadModel : public TRowModel<DownloadRowTraits> {
  Q_OBJECT
 public:
  enum Role { RowDataRole = Qt::UserRole + 1 };
  explicit TDownloadModel(QObject* parent = nullptr);

  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  int FindById(std::string_view id) const;  // trimmed compare; -1 when none
  // FindById of each, in one pass over the rows.
  std::vector<int> FindByIds(const std::vector<std::string>& ids) const;
  // Stable sort by the state; persistent indexes (the selection) follow their rows.
  void Sort(const SortState& s);

  // Called with (row, new path) when the name editor is accepted; true when
  // renamed, else `why` may say why.
  std::function<bool(int row, const std::string& newPath, std::string* why)> onRename;
  // Why the last rename through setData was refused; empty when it was not.
  QString renameRefusal;
};

// Every outside effect of the list's actions, so tests can stand in.
struct TDownloadListHooks {
  std::function<bool()> confirmDelete;  // true for OK
  std::function<void(const TDownloadNodeData&)> showProperties;
  std::function<void(const QString& title, const QString& text, bool failure)> message;
  std::function<bool(const std::string& list, std::string* error)> play;
  std::function<void(const std::string& path)> openFolder;  // a folder
  std::function<void(const std::string& file)> selectFile;  // a file shown in its folder
  // What the task manager refused to do with the chosen rows' files, and
  // why: one text per action, said without holding up the window.
  std::function<void(const QString& text)> refused;
};

class TDownloadList : public QObject {
  Q_OBJECT
 public:
  static constexpr int WM_START_NEXT_DOWNLOAD = 1035;
  static constexpr int WM_LOAD_TASK_LIST = 1037;
  static constexpr int kRepairTimeoutMs = 30000;

  explicit TDownloadList(QObject* parent = nullptr);
  ~TDownloadList() override;

  // Binds the task manager's five events to this list (null detaches).
  void Attach(TTaskManager* tm);
  TTaskManager* TaskManager() const { return tm_; }
  TDownloadModel* Model() { return &model_; }
  const TDownloadModel* Model() const { return &model_; }
  QItemSelectionModel* Selection() { return &selection_; }
  SortState& Sort() { return sort_; }
  TDownloadListHooks& Hooks() { return hooks_; }
  void SetThumbnailFolder(const std::string& folder);
  // The repair tool and its time-out (tests shorten it).
  void SetRepairTool(std::string path, int timeoutMs = kRepairTimeoutMs);
  // A row as the conversion and the properties dialog take it: what it shows,
  // and the rest of its task from the task manager (zero-filled when the task
  // manager no longer has the task).
  TDownloadNodeData NodeData(int row) const;

  // ---- Task manager events
  void TaskManagerStatus(const TDownloadStatus& status);
  void TaskManagerCheckName(const std::string& name, bool& exists) const;
  void TaskManagerCanStart(bool& canStart) const;
  void TaskManagerTaskAdded(const std::string& name, const TTaskRecord& task, bool started);
  void TaskManagerTaskLoaded(const std::string& name, const TTaskRecord& task);

  // ---- Queue and loading
  void StartNextDownload();
  void WMStartNextDownload();
  void WMLoadTaskList();
  void SortDownloads();
  void HeaderClick(int column);

  // ---- Actions on the chosen rows
  std::vector<int> ChosenRows() const;  // list order
  void StartChosen();
  void PauseChosen();
  // The rows go at once; their tasks are deleted in parts of kDeletePart
  // through the event loop, and the task list is saved once at the end.
  void DeleteChosen();
  static constexpr int kDeletePart = 250;
  bool DeletesPending() const { return !pendingDeletes_.empty(); }
  bool CanRename(int row) const;
  bool RenameAccepted(int row, const std::string& newPath, std::string* why = nullptr);
  void OpenFolder();
  void ShowInExplorer(const std::string& path);
  void PlayChosen();
  void PropertiesOfChosen();
  void DoubleClick();
  void RepairChosen();
  // The name the list shows for the row whose task downloads `address`;
  // empty when none does.
  std::string ListedNameOf(std::string_view address) const;
  // A file copied into the download folder becomes a finished row.
  bool ImportCopiedFile(const std::string& fileName, const std::string& folder, std::int64_t size);
  DownloadButtonStates ButtonStates() const;

  // Posted messages arrive here.
  bool event(QEvent* e) override;

 signals:
  void ButtonsMayHaveChanged();

 private:
  bool SlotFree() const;
  std::vector<std::string> ChosenIds() const;
  // False when the task manager no longer has the row's task or refuses its
  // file: the row fails and holds no slot.
  bool StartRow(int row);
  // Notes what the task manager refused; SayRefusals says the notes of one
  // action at once.
  void Refused(const QString& text);
  void NotDeleted(const std::string& file, const std::string& why);
  void SayRefusals();
  // A row whose task the task list kept after all comes back.
  void PutBack(TDownloadRow row, const std::string& why);
  // The row stops in `state` (finished or failed) and shows its file's size.
  void EndRow(int row, int state);
  // A finished row without a picture gets one from its whole file.
  void ThumbnailOfWholeFile(int row);
  void DeleteNextPart();
  // Deletes what is still queued at once (the task manager is going).
  void FinishDeletes();

  TTaskManager* tm_ = nullptr;
  TDownloadModel model_;
  QItemSelectionModel selection_;
  SortState sort_;
  TDownloadListHooks hooks_;
  std::string thumbFolder_;
  std::string loadThumbFolder_;  // while the task list loads
  std::string repairTool_;
  int repairTimeoutMs_ = kRepairTimeoutMs;
  struct PendingDelete {
    std::string id;
    bool withFiles;
    TDownloadRow row;  // put back when the task stays after all
  };
  std::deque<PendingDelete> pendingDeletes_;
  bool deletePartQueued_ = false;
  std::unique_ptr<TaskListBatch> deleteBatch_;
  std::vector<QString> refusals_;
};
