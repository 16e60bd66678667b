/*
 * Keeps the list of downloads behind the window: a table model of rows, the selection on it, and
 * the actions run on the chosen rows. The task manager reports through the callbacks set in
 * Attach, and rows are matched to its tasks by ID, since sorting and removing change row numbers.
 * Started and downloading rows hold a slot; when one pauses, ends or fails, a waiting row may take
 * its place. Refusals met during an action are collected and told together at its end. Deletes are
 * worked off in parts from the event loop, so that a long one does not block the window.
 */
#include "shell/downloads/DownloadList.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <unordered_map>

#include "common/WideFileUtils.h"
#include "core/Folders.h"
#include "core/LanguageTexts.h"
#include "core/PlayerHandOver.h"
#include "core/SettingsKeys.h"
#include "core/TextFormat.h"
#include "core/ThumbnailMaker.h"
#include "outside/language/PZLanguage.h"
#include "outside/log/PZLog.h"
#include "platform/FileManager.h"
#include "platform/Paths.h"
#include "platform/UiPost.h"
#include "shell/downloads/Repair.h"
#include "shell/widgets/FileNameEditor.h"
#include "shell/widgets/LanguageText.h"
#include "shell/widgets/OpenInBrowser.h"
#include "shell/widgets/OutsideText.h"

namespace {

using shelltext::Text;

// Asks with an error code, so a path that cannot be read counts as no file instead of throwing. A
// folder does not count either.
bool FileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// Empty when the size cannot be read, so that callers can keep the size they have with value_or
// instead of showing a wrong one.
std::optional<std::int64_t> FileSizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

// The two states that TaskManagerCanStart counts against the limit. A waiting row holds no slot.
bool IsSlotState(int s) { return s == dscStarted || s == dscDownloading; }
// States in which late statuses of a stopped engine are stale.
bool IsStoppedState(int s) { return s == dscPaused || s == dscFinished || s == dscFailed; }

// Folds plain ASCII letters only: the bytes of longer UTF-8 characters pass unchanged, and the
// locale plays no part.
char FoldAZ(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Both are views into the path that was split, so they are valid only as long as that string is.
struct NameParts {
  std::string_view base, number;
};

// Parts a path into the text before its last number and that number, leaving out the extension:
// "/d/clip12.mp4" gives "/d/clip" and "12". A name that does not end in a digit has an empty
// number, and a path without an extension gives two empty parts.
NameParts SplitNameNumber(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // The extension is the name's own: a dot in a folder name does not count.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  const std::string_view stem = path.substr(0, dot);
  // Walks back from the end of the stem, so only the last digits count: "s01e07" splits into
  // "s01e" and "07".
  std::size_t start = stem.size();
  while (start > 0 && stem[start - 1] >= '0' && stem[start - 1] <= '9') --start;
  return {stem.substr(0, start), stem.substr(start)};
}

// Digit runs by value, however long.
int CompareNumbers(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  // With the leading zeros gone, the longer run is the larger number, and runs of equal length
  // order as text just as they do by value. So "007" is less than "12" (one digit against two),
  // and no conversion can overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <typename T>
int Sign(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

// Cuts a name to 260 characters, not bytes, stepping over whole UTF-8 sequences so that the cut
// does not fall inside one. A name of 300 two-byte letters comes out as 260 letters in 520 bytes.
std::string BoundDisplayName(std::string_view name) {
  std::size_t i = 0;
  for (int count = 0; i < name.size() && count < 260; ++count) {
    const auto c = static_cast<unsigned char>(name[i]);
    // The lead byte tells the length of the sequence: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A
    // byte that can lead nothing counts as one, so the loop moves on through broken text too.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > name.size()) break;  // a cut sequence at the end is dropped
    i += len;
  }
  return std::string(name.substr(0, i));
}

namespace {

// A row for a task: its ID, file, size and name; the caller sets its state.
TDownloadRow RowOf(const TTaskRecord& task, std::string_view name) {
  TDownloadRow row;
  // Kept trimmed, because FindById trims the ID it is given and then compares exactly.
  row.Id = taskrec::TrimmedId(task);
  row.FileName = taskrec::FileNameOf(task);
  row.TotalSize = task.TotalSize;
  row.DisplayName = BoundDisplayName(name);
  return row;
}

}  // namespace

// Orders names as a reader would: "clip2.mp4" comes before "clip10.mp4", since the bases are equal
// and 2 is less than 10. ASCII case and the extension are not compared, so a result of 0 does not
// mean the same file.
int CompareFileNames(std::string_view a, std::string_view b) {
  const NameParts pa = SplitNameNumber(a), pb = SplitNameNumber(b);
  const std::size_t n = std::min(pa.base.size(), pb.base.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so that bytes from 0x80 up come after ASCII also where char is signed.
    const auto ca = static_cast<unsigned char>(FoldAZ(pa.base[i]));
    const auto cb = static_cast<unsigned char>(FoldAZ(pb.base[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (pa.base.size() != pb.base.size()) return pa.base.size() < pb.base.size() ? -1 : 1;
  return CompareNumbers(pa.number, pb.number);
}

// Gives the order of the state column: running rows first, then waiting, failed, paused and
// finished. The ranks are only compared with each other, so a gap between them has no effect; an
// unknown state sorts ahead of all.
int StateRank(int state) {
  switch (state) {
    case dscStarted:
      return 1;
    case dscDownloading:
      return 2;
    case dscWaiting:
      return 3;
    case dscFailed:
      return 5;
    case dscPaused:
      return 6;
    case dscFinished:
      return 7;
    default:
      return 0;
  }
}

// Negative, zero or positive for the ascending order of one column; Sort passes the direction on
// separately. A column without an order of its own compares as equal.
int CompareRows(const TDownloadRow& a, const TDownloadRow& b, int column) {
  switch (column) {
    case dcFile: {
      // The column shows the name: rows in different folders are ordered by
      // it, the folder only breaking a tie.
      auto nameAt = [](std::string_view path) {
        // Finds where the name begins: for "/a/b.mp4" the last slash is at 2, so the name starts
        // at 3 and the folder part is "/a/". Without a slash the whole path is the name.
        const auto slash = path.rfind('/');
        return slash == std::string_view::npos ? std::size_t{0} : slash + 1;
      };
      const std::string_view pa = a.FileName, pb = b.FileName;
      const std::size_t sa = nameAt(pa), sb = nameAt(pb);
      if (const int c = CompareFileNames(pa.substr(sa), pb.substr(sb))) return c;
      return Sign(pa.substr(0, sa).compare(pb.substr(0, sb)), 0);
    }
    case dcState:
      return Sign(StateRank(a.State), StateRank(b.State));
    case dcSpeed:
      return Sign(a.Speed, b.Speed);
    default:
      return 0;
  }
}

// The first click on a column sorts it ascending and the next one turns it round. A click on the
// thumbnail column ends sorting: column becomes -1, at which Sort leaves the rows as they stand.
void SortState::Click(int clicked) {
  if (clicked == dcThumb) {
    column = -1;
  } else if (clicked != column) {
    column = clicked;
    ascending = true;
  } else {
    ascending = !ascending;
  }
}

// Start and pause look at all chosen rows, while play, convert, rename and repair follow the first
// one. With a paused row above a downloading one, start, pause and play are on and repair is off.
DownloadButtonStates ComputeDownloadButtons(const std::vector<int>& chosen) {
  DownloadButtonStates b;
  const int s = chosen.empty() ? 0 : chosen.front();
  // A failed row's engine is stopped already, so it starts again like a paused one.
  b.start = std::any_of(chosen.begin(), chosen.end(), [](int st) { return st == dscPaused || st == dscFailed; });
  b.pause = std::find(chosen.begin(), chosen.end(), dscDownloading) != chosen.end();
  b.play = b.convert = b.rename = (s == dscFinished || s == dscPaused);
  b.repair = s == dscFinished;
  b.properties = b.del = !chosen.empty();
  b.openFile = true;
  return b;
}

// A live stream shows its own text in place of a percentage. A state not listed here shows an
// empty cell.
QString StateText(const TDownloadRow& row) {
  switch (row.State) {
    case dscWaiting:
      return Text("VDT1_Info_Wait");
    case dscFinished:
      return Text("DowmLoadComplete");
    case dscPaused:
      return Text("VDT1_Info_Pause");
    case dscFailed:
      return Text("VDT1_Info_Error");
    case dscStarted:
    case dscDownloading:
      if (row.IsLive) return Text("VDT1_Live_Video");
      return Text("VDT1_Info_Progress") + u' ' + QString::number(row.Percent) + u'%';
    default:
      return {};
  }
}

// ---- Model

QVariant DownloadCellData(const TDownloadRow& r, int column, int role) {
  switch (role) {
    case Qt::DisplayRole:
      switch (column) {
        case dcFile:
          return QFileInfo(QString::fromStdString(r.FileName)).fileName();
        case dcState:
          return StateText(r);
        case dcSpeed:
          // The speed is shown only in the downloading state, so a value left in the row after a
          // pause does not appear.
          return r.State == dscDownloading ? QString::fromStdString(FormatSize(r.Speed)) + QStringLiteral("/s")
                                           : QString();
        default:
          return {};
      }
    case Qt::EditRole:
      if (column == dcFile) {
        // The editor starts with the name less its last extension, so "a.b.mp4" is edited as
        // "a.b". On the way back setData hands the typed text and the old path to
        // FileNameEditorPath.
        return QFileInfo(QString::fromStdString(r.FileName)).completeBaseName();
      }
      return {};
    case Qt::ToolTipRole:
      if (column == dcThumb) return AsWritten(QString::fromStdString(r.FileName));
      // Where the user looks at a failed row: why it failed, in a server's
      // words as they came (bytes that are no UTF-8 escaped as in names).
      if (column == dcState && r.State == dscFailed && !r.FailReason.empty())
        return AsWritten(QString::fromStdString(ShowableName(r.FailReason)));
      return {};
    default:
      return {};
  }
}

// Only the name of a finished or paused row can be edited. These are the states that CanRename
// accepts, so a change to one needs the same change in the other.
Qt::ItemFlags DownloadCellFlags(const TDownloadRow& r, int column) {
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
  if (column == dcFile && (r.State == dscFinished || r.State == dscPaused)) f |= Qt::ItemIsEditable;
  return f;
}

TDownloadModel::TDownloadModel(QObject* parent) : TRowModel(parent, DefaultThumbnailPath()) {}

// Called when the name editor closes. The rename itself and the change to the row happen in
// onRename; on failure renameRefusal holds the sentence for the user. It is cleared first, so a
// refusal from an earlier edit is not shown again.
bool TDownloadModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  renameRefusal.clear();
  if (role != Qt::EditRole || index.column() != dcFile || !onRename) return false;
  const QString old = QString::fromStdString(Row(index.row()).FileName);
  const std::optional<QString> path = FileNameEditorPath(old, value.toString());
  if (!path) {
    renameRefusal = FileNameEditorRefusal(old, value.toString());
    return false;
  }
  std::string why;
  // A rename that succeeds sorts the list again, so the index may point at another row after this
  // call.
  if (onRename(index.row(), path->toStdString(), &why)) return true;
  // The disk is asked only after the refusal, to pick the most helpful reason. isSymLink is needed
  // beside exists, which is false for a link whose target is gone.
  const QFileInfo target(*path);
  if (target.exists() || target.isSymLink())
    renameRefusal = tr("A file named \"%1\" is already there.").arg(target.fileName());
  else if (!why.empty())
    renameRefusal = tr("\"%1\" could not be renamed: %2.").arg(QFileInfo(old).fileName(), QString::fromStdString(why));
  else
    renameRefusal = tr("\"%1\" could not be renamed.").arg(QFileInfo(old).fileName());
  return false;
}

// Walks the rows one by one and gives -1 for an unknown ID. For many IDs at once FindByIds does
// the job in a single pass.
int TDownloadModel::FindById(std::string_view id) const {
  const std::string want(taskrec::Trim(id));
  for (std::size_t i = 0; i < Rows().size(); ++i) {
    if (Rows()[i].Id == want) return static_cast<int>(i);
  }
  return -1;
}

// The result runs parallel to ids, with -1 in the place of an ID that has no row. emplace keeps
// the first row of a repeated ID, which is the one FindById would find.
std::vector<int> TDownloadModel::FindByIds(const std::vector<std::string>& ids) const {
  std::unordered_map<std::string, int> rowOf;
  rowOf.reserve(Rows().size());
  for (std::size_t i = 0; i < Rows().size(); ++i) rowOf.emplace(Rows()[i].Id, static_cast<int>(i));
  std::vector<int> found;
  found.reserve(ids.size());
  for (const std::string& id : ids) {
    const auto it = rowOf.find(std::string(taskrec::Trim(id)));
    found.push_back(it == rowOf.end() ? -1 : it->second);
  }
  return found;
}

// A negative column means that no sorting is chosen, and the rows keep their order.
void TDownloadModel::Sort(const SortState& s) {
  if (s.column < 0) return;
  SortRows([&](const TDownloadRow& a, const TDownloadRow& b) { return CompareRows(a, b, s.column); }, s.ascending);
}

// ---- List

TDownloadList::TDownloadList(QObject* parent) : QObject(parent), selection_(&model_) {
  // The model only takes the edit; the list decides on it, because a rename must reach the task
  // manager as well as the row.
  model_.onRename = [this](int row, const std::string& path, std::string* why) {
    return RenameAccepted(row, path, why);
  };
  // Defaults that work without a window: texts go to the log, folders and files open outside.
  // confirmDelete and showProperties get no default here, so while deletes are to be asked about,
  // DeleteChosen does nothing until a confirmDelete is set.
  hooks_.message = [](const QString&, const QString& text, bool) { PZLog(text.toStdString()); };
  hooks_.refused = [](const QString& text) { PZLog(text.toStdString()); };
  hooks_.play = [](const std::string& list, std::string* error) { return PlayInExternalPlayer(list, error); };
  hooks_.openFolder = [](const std::string& folder) { OpenFolderOrSay(folder, nullptr); };
  hooks_.selectFile = [](const std::string& file) { platform::ShowInFileManager(file); };
  repairTool_ = platform::ProgramFolder() + "Mendwell";
  // The buttons depend on the states of the chosen rows as well as on the choice, so changes to
  // the rows count too. A model reset clears the selection without a selectionChanged, hence the
  // last connection.
  connect(&selection_, &QItemSelectionModel::selectionChanged, this, &TDownloadList::ButtonsMayHaveChanged);
  connect(&model_, &QAbstractItemModel::dataChanged, this, &TDownloadList::ButtonsMayHaveChanged);
  connect(&model_, &QAbstractItemModel::rowsRemoved, this, &TDownloadList::ButtonsMayHaveChanged);
  connect(&model_, &QAbstractItemModel::modelReset, this, &TDownloadList::ButtonsMayHaveChanged);
}

// Rows of pending deletes have left the view already, so their tasks are deleted before the list
// goes; otherwise they would come back at the next load.
TDownloadList::~TDownloadList() { FinishDeletes(); }

// Connects the list to a task manager, or to none with null. Pending deletes belong to the old
// manager, so they are finished while tm_ still points to it.
void TDownloadList::Attach(TTaskManager* tm) {
  if (tm_ != tm) FinishDeletes();
  // The callbacks of the old manager capture this list, so they are taken away before it is let
  // go.
  if (tm_ && tm_ != tm) {
    tm_->OnStatus = nullptr;
    tm_->OnCheckName = nullptr;
    tm_->OnCanStart = nullptr;
    tm_->OnTaskAdded = nullptr;
    tm_->OnTaskLoaded = nullptr;
  }
  tm_ = tm;
  if (!tm_) return;
  tm_->OnStatus = [this](const TDownloadStatus& s) { TaskManagerStatus(s); };
  tm_->OnCheckName = [this](const std::string& n, bool& e) { TaskManagerCheckName(n, e); };
  tm_->OnCanStart = [this](bool& c) { TaskManagerCanStart(c); };
  tm_->OnTaskAdded = [this](const std::string& n, const TTaskRecord& r, bool s) { TaskManagerTaskAdded(n, r, s); };
  tm_->OnTaskLoaded = [this](const std::string& n, const TTaskRecord& r) { TaskManagerTaskLoaded(n, r); };
}

void TDownloadList::SetThumbnailFolder(const std::string& folder) { model_.SetThumbnailFolder(folder); }

void TDownloadList::SetRepairTool(std::string path, int timeoutMs) {
  repairTool_ = std::move(path);
  repairTimeoutMs_ = timeoutMs;
}

// Gathers what the properties window needs from the row and from the task's record. The record is
// read first, because the ID, size and file name of the row are then written over it.
TDownloadNodeData TDownloadList::NodeData(int row) const {
  const TDownloadRow& r = model_.Row(row);
  TDownloadNodeData d;
  d.State = r.State;
  d.Percent = r.Percent;
  d.Speed = r.Speed;
  d.DisplayName = r.DisplayName;
  d.HasThumbnail = r.HasThumbnail;
  d.IsLive = r.IsLive;
  if (tm_) tm_->ReadTask(r.Id, d.Task);
  // What the row shows is the latest: the record's size waits for the finish.
  SetField(d.Task.ID, r.Id);
  d.Task.TotalSize = r.TotalSize;
  taskrec::SetFileName(d.Task, r.FileName);
  return d;
}

bool TDownloadList::SlotFree() const {
  bool can = true;
  TaskManagerCanStart(can);
  return can;
}

// Takes the reports of the engines, in which the code says what happened. A status whose ID has no
// row, such as one of a deleted download, is dropped.
void TDownloadList::TaskManagerStatus(const TDownloadStatus& st) {
  const int row = model_.FindById(taskrec::TrimmedId(st.id, sizeof st.id));
  if (row < 0) return;
  const int state = model_.Row(row).State;
  switch (st.code) {
    case dscStarted:
      if (IsStoppedState(state)) return;  // late status of an engine already stopped
      model_.Change(row, [&](TDownloadRow& r) {
        // Without a known total the row shows the bytes on disk, or 0 while there is no file yet.
        r.TotalSize = r.TotalUnknown ? FileSizeOf(r.FileName).value_or(0) : st.total;
        r.IsLive = st.live != 0;
        r.State = dscStarted;
      });
      break;
    case dscDownloading:
      if (IsStoppedState(state)) return;
      model_.Change(row, [&](TDownloadRow& r) {
        r.Percent = st.percent;
        r.Speed = st.speed;
        r.State = dscDownloading;
        r.IsLive = st.live != 0;
        // A live stream, or a recorded one of unknown size, shows the bytes so far.
        if (r.IsLive || r.TotalUnknown) r.TotalSize = FileSizeOf(r.FileName).value_or(r.TotalSize);
      });
      break;
    case dscFinished:
      // The order matters: ending the row frees its slot, which SlotFree then counts, and the sort
      // comes last because it may move the row that the lines before it use.
      EndRow(row, dscFinished);
      if (!model_.Row(row).HasThumbnail) ThumbnailOfWholeFile(row);
      if (SlotFree()) StartNextDownload();
      SortDownloads();
      SayRefusals();
      break;
    case dscFailed: {
      // Only a row that holds a slot can fail. A failure that arrives after a pause leaves the row
      // paused.
      if (!IsSlotState(state)) return;
      // The engine gives up: free its slot, so a later start makes a new one.
      const std::string id = model_.Row(row).Id;
      // Asked before StopTask, while the engine that knows the reason is still there.
      const std::string why = tm_ && tm_->Engines() ? tm_->Engines()->FailureReason(id) : std::string();
      if (tm_) tm_->StopTask(id);
      EndRow(model_.FindById(id), dscFailed);
      model_.Change(model_.FindById(id), [&why](TDownloadRow& r) { r.FailReason = why; });
      if (SlotFree()) StartNextDownload();
      SayRefusals();
      break;
    }
    case dscThumbnail:
      model_.ForgetThumbnail(model_.Row(row).Id);
      model_.Change(row, [](TDownloadRow& r) { r.HasThumbnail = true; });
      break;
    default:
      break;
  }
}

void TDownloadList::TaskManagerCheckName(const std::string& name, bool& exists) const {
  const std::string_view want = taskrec::Trim(name);
  exists = std::any_of(model_.Rows().begin(), model_.Rows().end(),
                       [&](const TDownloadRow& r) { return taskrec::Trim(r.DisplayName) == want; });
}

void TDownloadList::TaskManagerCanStart(bool& canStart) const {
  // With a limit of 3, two started rows and one downloading make 3, and 3 < 3 is false, so nothing
  // more starts. If the setting is missing the limit is 0, and no download starts.
  const int limit = ReadSettingInt(settings::DowmloadCount, 0);
  const auto busy = std::count_if(model_.Rows().begin(), model_.Rows().end(),
                                  [](const TDownloadRow& r) { return IsSlotState(r.State); });
  canStart = busy < limit;
}

void TDownloadList::TaskManagerTaskAdded(const std::string& name, const TTaskRecord& task, bool started) {
  TDownloadRow row = RowOf(task, name);
  // A task the manager could not start at once waits here until StartNextDownload reaches it.
  row.State = started ? dscStarted : dscWaiting;
  row.TotalUnknown = TTaskManager::KnowsNoTotal(task);
  model_.Append(std::move(row));
  SortDownloads();
}

// Adds a row for a saved task. Nothing starts by being loaded: what was not finished comes back
// paused. Only for those rows is the disk searched for a thumbnail. The list is not sorted here,
// since WMLoadTaskList does that once after the last task.
void TDownloadList::TaskManagerTaskLoaded(const std::string& name, const TTaskRecord& task) {
  TDownloadRow row = RowOf(task, name);
  if (task.bFinished == 1) {
    row.State = dscFinished;
    row.HasThumbnail = true;
  } else {
    row.State = dscPaused;
    // The folder is set only while WMLoadTaskList runs; a task loaded at another time finds it by
    // itself.
    const std::string folder = loadThumbFolder_.empty() ? DefaultThumbnailPath() : loadThumbFolder_;
    row.HasThumbnail = FileExists(folder + row.Id + ".jpg");
  }
  model_.Append(std::move(row));
}

// Starts the task of one row without checking for a free slot, which is up to the caller. On false
// the row is left failed and holds no slot, so the caller can go on to the next.
bool TDownloadList::StartRow(int row) {
  const std::string id = model_.Row(row).Id;
  auto task = MakeZeroed<TTaskRecord>();
  if (!tm_ || !tm_->ReadTask(id, task)) {
    PZLog("Download " + id + " cannot start: the task list no longer holds its task");
    EndRow(row, dscFailed);
    return false;
  }
  SetField(task.ID, id);
  // Marked as started before StartTask, so that the row holds its slot by then. TaskManagerStatus
  // ignores a failure reported for a row without one.
  model_.Change(row, [&](TDownloadRow& r) {
    r.State = dscStarted;
    r.TotalUnknown = TTaskManager::KnowsNoTotal(task);
    r.FailReason.clear();
  });
  std::string why;
  if (tm_->StartTask(&task, &why)) return true;
  // Refused: the row shows it, holds no slot, and may be started again.
  EndRow(row, dscFailed);
  // Found again by ID, as the row number may no longer hold after the start.
  model_.Change(model_.FindById(id), [&why](TDownloadRow& r) { r.FailReason = why; });
  Refused(tr("The download of %1 was not resumed: %2.")
              .arg(QString::fromStdString(model_.Row(model_.FindById(id)).FileName), QString::fromStdString(why)));
  return false;
}

// Only collects the text. An action ends with SayRefusals, so five downloads that will not resume
// give one message of five lines.
void TDownloadList::Refused(const QString& text) { refusals_.push_back(text); }

void TDownloadList::SayRefusals() {
  if (refusals_.empty()) return;
  QStringList lines;
  for (const QString& r : refusals_) lines << r;
  // Emptied before the hook runs, so that a call back into here while the message is open does not
  // tell the same lines twice.
  refusals_.clear();
  if (hooks_.refused) hooks_.refused(lines.join(u'\n'));
}

void TDownloadList::ThumbnailOfWholeFile(int row) {
  // The engine asks once, part way; a file whose index comes last (an MP4
  // written front to back) gives a picture only once it is whole.
  const std::string id = model_.Row(row).Id;
  // A file that yields no picture leaves the row as it was.
  if (!MakeThumbnail(model_.Row(row).FileName, DefaultThumbnailFile(id))) return;
  model_.ForgetThumbnail(id);
  model_.Change(row, [](TDownloadRow& r) { r.HasThumbnail = true; });
}

// Puts a row into an end state, which also gives up its slot. A download started with a total of
// 100 MB of which 40 MB are on disk shows 40 MB; if the file cannot be read the old size stays.
void TDownloadList::EndRow(int row, int state) {
  model_.Change(row, [state](TDownloadRow& r) {
    r.State = state;
    r.Speed = 0;
    // The size shown is the file's: an RTMP engine knows no total, and an
    // ended download may hold less than the total it was started with.
    r.TotalSize = FileSizeOf(r.FileName).value_or(r.TotalSize);
  });
}

// Starts at most one row, the first waiting one in the order shown, so the sorting decides who is
// next. The slot is not checked here; callers ask SlotFree before.
void TDownloadList::StartNextDownload() {
  // A row whose task is gone fails, and the next waiting one takes the slot.
  for (std::size_t i = 0; i < model_.Rows().size(); ++i)
    if (model_.Rows()[i].State == dscWaiting && StartRow(static_cast<int>(i))) return;
}

void TDownloadList::WMStartNextDownload() {
  // Checked anew for each message: deleting ten tasks posts ten of them, while perhaps only one
  // slot is free.
  if (SlotFree()) StartNextDownload();
  SayRefusals();
}

void TDownloadList::WMLoadTaskList() {
  const auto start = std::chrono::steady_clock::now();
  model_.BeginBatch();
  // Found once for the whole load: finding it reads the program's own path.
  loadThumbFolder_ = DefaultThumbnailPath();
  // Runs as the function is left, also by an exception, so the loading and the sort below fall
  // into one batch. Clearing the folder makes a later single load look it up again.
  struct EndBatch {
    TDownloadList& l;
    ~EndBatch() {
      l.loadThumbFolder_.clear();
      l.model_.EndBatch();
    }
  } guard{*this};
  if (tm_) {
    model_.Reserve(model_.Rows().size() + static_cast<std::size_t>(tm_->TaskList()->Count()));
    tm_->LoadTasks();
  }
  SortDownloads();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  PZLog("Task list loaded: " + std::to_string(model_.rowCount()) + " tasks in " + std::to_string(ms) + " ms");
}

void TDownloadList::SortDownloads() { model_.Sort(sort_); }

void TDownloadList::HeaderClick(int column) {
  sort_.Click(column);
  SortDownloads();
}

bool TDownloadList::event(QEvent* e) {
  // Messages posted with PostMessageTo arrive here. Each one counts as handled, even if its number
  // is neither of the two.
  if (e->type() == platform::MessageEvent::eventType()) {
    const int msg = static_cast<platform::MessageEvent*>(e)->message;
    if (msg == WM_START_NEXT_DOWNLOAD)
      WMStartNextDownload();
    else if (msg == WM_LOAD_TASK_LIST)
      WMLoadTaskList();
    return true;
  }
  return QObject::event(e);
}

// Sorted, because the selection promises no order. Callers that use only the first entry thereby
// get the topmost chosen row.
std::vector<int> TDownloadList::ChosenRows() const {
  std::vector<int> rows;
  for (const QModelIndex& i : selection_.selectedRows()) rows.push_back(i.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

// IDs stay good while an action moves or removes rows; row numbers do not.
std::vector<std::string> TDownloadList::ChosenIds() const {
  std::vector<std::string> ids;
  for (int r : ChosenRows()) ids.push_back(model_.Row(r).Id);
  return ids;
}

DownloadButtonStates TDownloadList::ButtonStates() const {
  std::vector<int> states;
  for (int r : ChosenRows()) states.push_back(model_.Row(r).State);
  return ComputeDownloadButtons(states);
}

// Rows are found again by ID on every step: a handler run meanwhile may
// have removed or moved them.
void TDownloadList::StartChosen() {
  TaskListBatch batch(tm_);
  for (const std::string& id : ChosenIds()) {
    const int row = model_.FindById(id);
    if (row < 0) continue;
    const int s = model_.Row(row).State;
    if (s == dscDownloading || s == dscFinished) continue;
    // Waiting comes first, so a row that finds no free slot is queued by this alone. With a limit
    // of 2 and one slot taken, three paused rows give one start and two that wait for
    // StartNextDownload.
    model_.Change(row, [](TDownloadRow& r) { r.State = dscWaiting; });
    if (SlotFree()) StartRow(row);
  }
  SortDownloads();
  SayRefusals();
}

// Stops the chosen rows that hold a slot and skips the others, so a waiting row stays in the
// queue.
void TDownloadList::PauseChosen() {
  const std::vector<std::string> ids = ChosenIds();
  if (ids.empty()) return;
  TaskListBatch batch(tm_);
  for (const std::string& id : ids) {
    int row = model_.FindById(id);
    if (row < 0 || !IsSlotState(model_.Row(row).State)) continue;
    if (tm_) tm_->StopTask(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    row = model_.FindById(id);
    if (row < 0) continue;
    // A live stream cannot be taken up again where it stopped, so pausing one ends it: what was
    // recorded so far is the finished file.
    if (model_.Row(row).IsLive) {
      EndRow(row, dscFinished);
      if (tm_) tm_->SetTaskFinished(id);
      if (SlotFree()) StartNextDownload();
    } else {
      model_.Change(row, [](TDownloadRow& r) { r.State = dscPaused; });
      // Without a total the bytes on disk are the task's size, across a restart too.
      if (model_.Row(row).TotalUnknown) {
        if (const auto size = FileSizeOf(model_.Row(row).FileName)) {
          model_.Change(row, [&](TDownloadRow& r) { r.TotalSize = *size; });
          if (tm_) tm_->SetTaskSize(id, *size);
        }
      }
    }
    // Posted and not called, so that a slot freed by a pause is filled after the loop has dealt
    // with the other chosen rows.
    platform::PostMessageTo(this, WM_START_NEXT_DOWNLOAD);
  }
  SortDownloads();
  SayRefusals();
}

// Takes the chosen rows out of view at once and queues their tasks for DeleteNextPart. A row whose
// file could not be deleted comes back through PutBack.
void TDownloadList::DeleteChosen() {
  const std::vector<std::string> ids = ChosenIds();
  if (ids.empty()) return;
  // Asks unless the setting turns it off. Without a confirmDelete hook the answer counts as no.
  if (ReadSettingInt(settings::AskDelete, 1) == 1) {
    if (!hooks_.confirmDelete || !hooks_.confirmDelete()) return;
  }
  const bool withFiles = ReadSettingInt(settings::DoDeleFiles, 0) == 1;
  // A row stays exactly as long as the task list keeps its task: a file the
  // task manager will not delete puts its row back when its part is done.
  // Only a delete with files can be refused, so only it keeps the row.
  const std::vector<int> rows = model_.FindByIds(ids);
  for (std::size_t i = 0; i < ids.size(); ++i)
    pendingDeletes_.push_back({ids[i], withFiles, withFiles && rows[i] >= 0 ? model_.Row(rows[i]) : TDownloadRow{}});
  // Only after the loop above, which copies rows by the numbers found before the removal.
  model_.RemoveRows(rows);
  // The batch is a member because it must outlive this call: it stays open until the last part is
  // done. A second delete meanwhile joins the same batch.
  if (!deleteBatch_) deleteBatch_ = std::make_unique<TaskListBatch>(tm_);
  // If a part is queued already, it will reach the new entries too, as they stand behind the older
  // ones.
  if (!deletePartQueued_) DeleteNextPart();
  SayRefusals();
}

void TDownloadList::NotDeleted(const std::string& file, const std::string& why) {
  Refused(tr("%1 was not deleted: %2. Its download stays in the list.")
              .arg(QString::fromStdString(file), QString::fromStdString(why)));
}

// Deletes up to kDeletePart tasks and queues itself for the rest, so two and a half times that
// many take three runs.
void TDownloadList::DeleteNextPart() {
  deletePartQueued_ = false;
  for (int n = 0; n < kDeletePart && !pendingDeletes_.empty(); ++n) {
    PendingDelete d = std::move(pendingDeletes_.front());
    pendingDeletes_.pop_front();
    std::string why;
    // The row given back is the copy from DeleteChosen. It is filled only for a delete with files,
    // the only kind that can be refused.
    if (tm_ && !tm_->DeleteTask(d.id, true, d.withFiles, &why)) PutBack(std::move(d.row), why);
    platform::PostMessageTo(this, WM_START_NEXT_DOWNLOAD);
  }
  SayRefusals();
  if (pendingDeletes_.empty()) {
    deleteBatch_.reset();  // the one save of the action
    return;
  }
  // Behind the messages just posted, so the window stays live in between.
  deletePartQueued_ = true;
  QMetaObject::invokeMethod(
      this, [this] { DeleteNextPart(); }, Qt::QueuedConnection);
}

// Restores a row whose delete was refused. It is appended and then sorted into place; with no sort
// column chosen it stays at the end.
void TDownloadList::PutBack(TDownloadRow row, const std::string& why) {
  NotDeleted(row.FileName, why);
  // A download whose engine the delete stopped is paused now.
  if (IsSlotState(row.State) && tm_->Engines()->FindEngine(row.Id) < 0) {
    row.State = dscPaused;
    row.Speed = 0;
  }
  model_.Append(std::move(row));
  SortDownloads();
}

// Works off the whole queue at once, without putting rows back or telling refusals. A part still
// queued in the event loop then finds nothing to do and just clears its flag.
void TDownloadList::FinishDeletes() {
  while (!pendingDeletes_.empty()) {
    const PendingDelete d = std::move(pendingDeletes_.front());
    pendingDeletes_.pop_front();
    if (tm_) tm_->DeleteTask(d.id, true, d.withFiles);
  }
  deleteBatch_.reset();
}

bool TDownloadList::CanRename(int row) const {
  if (row < 0 || row >= model_.rowCount()) return false;
  const int s = model_.Row(row).State;
  return s == dscFinished || s == dscPaused;
}

// The task manager goes first and the row follows only on success, so both hold the same path. If
// the row may not be renamed why stays empty, and setData falls back to its sentence without a
// reason.
bool TDownloadList::RenameAccepted(int row, const std::string& newPath, std::string* why) {
  if (!CanRename(row) || !tm_) return false;
  const std::string id = model_.Row(row).Id;
  if (!tm_->RenameTask(id, newPath, why)) return false;
  model_.Change(row, [&](TDownloadRow& r) { r.FileName = newPath; });
  // A sorted list stays sorted under its header's mark.
  SortDownloads();
  return true;
}

void TDownloadList::OpenFolder() {
  const std::vector<int> rows = ChosenRows();
  if (!rows.empty()) {
    ShowInExplorer(model_.Row(rows.front()).FileName);
    return;
  }
  const std::string folder = OpenableDownloadFolder();
  if (!folder.empty() && hooks_.openFolder) hooks_.openFolder(folder);
}

// A file that is gone, moved for instance, still leads to the folder it was in. If that is gone
// too, nothing opens.
void TDownloadList::ShowInExplorer(const std::string& path) {
  if (FileExists(path)) {
    if (hooks_.selectFile) hooks_.selectFile(path);
    return;
  }
  const std::string folder = std::filesystem::path(path).parent_path().string();
  std::error_code ec;
  if (!folder.empty() && std::filesystem::is_directory(folder, ec) && hooks_.openFolder) hooks_.openFolder(folder);
}

// Builds one string of quoted paths with a space before each, such as a space, "/d/a.mp4", a space
// and "/d/b.mp4". Rows that are not finished or paused, or whose file is missing, are left out; if
// none remains the player is not started.
void TDownloadList::PlayChosen() {
  std::string list;
  for (int r : ChosenRows()) {
    const TDownloadRow& row = model_.Row(r);
    const std::string& file = row.FileName;
    // A quote inside a name would split the quoted list wrongly at the player.
    if ((row.State == dscFinished || row.State == dscPaused) && FileExists(file) && file.find('"') == std::string::npos)
      list += " \"" + file + "\"";
  }
  if (list.empty() || !hooks_.play) return;
  std::string error;
  if (!hooks_.play(list, &error) && hooks_.message) {
    hooks_.message(Text("Title_Information"), QString::fromStdString(error), true);
  }
}

void TDownloadList::PropertiesOfChosen() {
  const std::vector<int> rows = ChosenRows();
  if (rows.empty() || !hooks_.showProperties) return;
  hooks_.showProperties(NodeData(rows.front()));
}

// The topmost chosen row picks the action, which then runs on the whole choice. Started and
// waiting rows do nothing on a double click.
void TDownloadList::DoubleClick() {
  const std::vector<int> rows = ChosenRows();
  if (rows.empty()) return;
  switch (model_.Row(rows.front()).State) {
    case dscDownloading:
      PauseChosen();
      break;
    case dscFinished:
      PlayChosen();
      break;
    case dscPaused:
    case dscFailed:
      StartChosen();
      break;
    default:
      break;
  }
}

void TDownloadList::RepairChosen() {
  const std::vector<int> rows = ChosenRows();
  if (rows.empty() || model_.Row(rows.front()).State != dscFinished) return;
  // Without a repair program that may be run, nothing happens and no message is shown.
  if (::access(repairTool_.c_str(), X_OK) != 0) return;
  // File and ID are copied out of the row, since they are needed after the repair, when the row
  // may stand elsewhere.
  const std::string file = model_.Row(rows.front()).FileName;
  const std::string id = model_.Row(rows.front()).Id;
  std::string why;
  const RepairResult result = RepairDownload(repairTool_, file, repairTimeoutMs_, &why);
  if (result == RepairResult::Replaced) {
    // The repaired copy drops a cut-off tail: the row and the task list show its size.
    if (tm_) tm_->SetTaskFinished(id);
    if (const auto size = FileSizeOf(file))
      model_.Change(model_.FindById(id), [&](TDownloadRow& r) { r.TotalSize = *size; });
  }
  if (!hooks_.message) return;
  if (result == RepairResult::Replaced) {
    hooks_.message(Text("Title_Information"), Text("INF_RepairFinsh"), false);
  } else {
    // Shown when the language texts hold no entry for this message.
    const std::u16string fallback = u"The file could not be repaired. The download was left as it was.";
    QString text = QString::fromStdU16String(LanguageTextOrDefault("INF_RepairFailed", &fallback));
    if (!why.empty()) text += QStringLiteral("\n\n") + QString::fromStdString(why);
    hooks_.message(Text("Title_Information"), text, true);
  }
}

// Gives the file name of the listed download that has this address, or an empty string if there is
// none. It reads the record of each task until one matches, as the rows do not hold the address.
std::string TDownloadList::ListedNameOf(std::string_view address) const {
  // As a URL: the host's case, a default port and "." or ".." segments do
  // not make another address.
  const auto normal = [](std::string_view text) {
    QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed());
    const QString scheme = url.scheme();
    const int standard = scheme == QLatin1String("http")    ? 80
                         : scheme == QLatin1String("https") ? 443
                         : scheme == QLatin1String("rtmp")  ? 1935
                                                            : -1;
    // Port 80 on http is dropped, so it equals no port at all. For other schemes standard is -1,
    // which is also what port() gives when none is written, so a port given there is kept.
    if (url.port() == standard) url.setPort(-1);
    return url.adjusted(QUrl::NormalizePathSegments);
  };
  const QUrl want = normal(address);
  // An empty address stops here, as it would otherwise match a task whose own address is empty.
  if (want.isEmpty() || !tm_) return {};
  auto task = MakeZeroed<TTaskRecord>();
  for (const TDownloadRow& r : model_.Rows())
    if (tm_->ReadTask(r.Id, task) && normal(taskrec::ReportAddress(task.report)) == want)
      return std::filesystem::path(r.FileName).filename().string();
  return {};
}

// Lists a file that is already in its place as a finished download with a new ID. False means that
// the file is not there or no ID could be made. The size is taken from the caller, not read from
// the disk.
bool TDownloadList::ImportCopiedFile(const std::string& fileName, const std::string& folder, std::int64_t size) {
  std::string dir = folder;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  const std::string path = dir + fileName;
  if (!FileExists(path)) return false;
  const std::string id = QUuid::createUuid().toString(QUuid::WithBraces).toUpper().toStdString();
  // A UUID in braces has 36 characters and the two braces, 38 in all.
  if (id.size() != 38) return false;
  auto task = MakeZeroed<TTaskRecord>();
  SetField(task.ID, id);
  task.TotalSize = size;
  taskrec::SetFileName(task, path);
  TDownloadRow row = RowOf(task, std::filesystem::path(path).filename().string());
  row.State = dscFinished;
  // Made before the row is added, so that HasThumbnail is right from the first time it is shown.
  row.HasThumbnail = MakeThumbnail(path, DefaultThumbnailFile(id));
  model_.ForgetThumbnail(id);
  model_.Append(std::move(row));
  SortDownloads();
  // The record carries the same ID as the row, so the two are matched from now on. Without a task
  // manager there is only the row.
  if (tm_) tm_->AddFinishedTask(task);
  return true;
}
