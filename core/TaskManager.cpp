/*
 * Turns detection reports into download tasks and keeps the engines and the saved task list in
 * step. HandleReport copies and checks a report, then passes it to the prompt or straight to
 * AddTask, which gives it an ID and a file name and, if it may start, an engine before a row in
 * the list. Statuses come back through HandleStatus, first to the main window, then to the list.
 * Resuming, renaming and deleting a file first refresh the folder rule through Files() and stop at
 * its refusal. Engines, list and detection are opened in that order and closed in the same order.
 */
#include "core/TaskManager.h"

#include <QString>

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "common/Guid.h"
#include "core/Folders.h"
#include "core/SettingsKeys.h"
#include "core/TextFormat.h"
#include "outside/log/PZLog.h"
#include "platform/Paths.h"

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The file-name part: after the last "\" or ":".
std::string_view FileNamePart(std::string_view s) {
  // Cuts at a colon or backslash too, so "mp4:clip.flv" gives "clip.flv".
  const auto p = s.find_last_of("\\:");
  return p == std::string_view::npos ? s : s.substr(p + 1);
}

// From the last "." of the file-name part, or empty.
std::string_view ExtOf(std::string_view name) {
  const auto p = name.rfind('.');
  return p == std::string_view::npos ? std::string_view() : name.substr(p);
}

std::string_view WithoutExt(std::string_view name) { return name.substr(0, name.size() - ExtOf(name).size()); }

// Anything but a directory counts as taken; a path that stat cannot reach counts as free.
bool PathTaken(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Compares as Unicode through Qt, since Lower works byte by byte and would not match accented
// letters in UTF-8.
bool SameNameNoCase(const std::string& a, const std::string& b) {
  return QString::fromUtf8(a.data(), static_cast<int>(a.size()))
             .compare(QString::fromUtf8(b.data(), static_cast<int>(b.size())), Qt::CaseInsensitive) == 0;
}

std::tm LocalNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

constexpr std::string_view kRule1Exts = ".mp4 .flv .f4v .mp3 ";
// The blank that ends the first literal keeps ".3gpp" and ".qt" apart once the two are joined. The
// length is asserted below, so a changed list needs its new length there.
constexpr std::string_view kRule2Exts =
    ".flv .mpg .avi .mpeg .rm .rmvb .asf .wmv .mp4 .mov .f4v .m4v .m4b .m2ts .mts .vob .3gp .3gp2 .3gpp "
    ".qt .wm .wma .wmp .ra .aif .aiff .aifc .aac .mp3 .ac3 .ape .m4a .mid .midi .mp5 .mpa .mod .wav .rmi .tta ";
static_assert(kRule2Exts.size() == 204);

}  // namespace

TTaskManager::TTaskManager(std::string downloadFolder, std::string thumbFolder, TaskManagerDetection detection,
                           std::unique_ptr<TDownLoaderManager> engines)
    : downloadFolder_(std::move(downloadFolder)), clock_(&LocalNow), detection_(std::move(detection)) {
  if (!downloadFolder_.empty() && downloadFolder_.back() != '/') downloadFolder_ += '/';
  engines_ = engines ? std::move(engines) : std::make_unique<TDownLoaderManager>(downloadFolder_, thumbFolder);
  engines_->OnStatus = [this](const TDownloadStatus& st) { HandleStatus(st); };
  xml_ = std::make_unique<TXMLTaskManager>(platform::AppFolder(), DefaultThumbnailPath());
  // Looks up OnTaskListNotSaved at each failure, so the main window can set it after construction
  // and the destructor can clear it.
  xml_->List().OnSaveFailed = [this](const std::string& why) {
    if (OnTaskListNotSaved) OnTaskListNotSaved(why);
  };
  folders_ = {downloadFolder_};
  // Needs xml_ to exist already, as TakeFolders ends by handing the usable folders to the task
  // list.
  TakeFolders();
  if (detection_.attach) detection_.attach(*this);
}

TTaskManager::~TTaskManager() {
  // Finished and started statuses still queued reach the task list; the
  // main window is gone, so they fire no event.
  OnTaskListNotSaved = nullptr;
  {
    // Must go before xml_ is reset, because its destructor releases the saves of that list. It
    // also joins all the changes below into one save.
    TaskListBatch batch(this);
    std::vector<std::string> running;
    for (int i = 0; i < engines_->EngineCount(); ++i)
      if (const TDownLoadBase* e = engines_->EngineAt(i)) running.push_back(e->GetTaskID());
    // Goes straight to the list, not through HandleStatus, which would call OnStatus. The running
    // IDs are gathered above, while the engines can still be asked for them.
    for (const TDownloadStatus& st : engines_->Shutdown()) xml_->UpdateStatus(st);
    // A download that knows no total keeps the bytes on disk as its size,
    // as a pause records them, so the next start shows what is there.
    for (const std::string& id : running) {
      auto rec = MakeZeroed<TTaskRecord>();
      struct stat fs {};
      if (xml_->List().FindByID(id, rec) && rec.bFinished != 1 && KnowsNoTotal(rec) &&
          ::stat(taskrec::FileNameOf(rec).c_str(), &fs) == 0 && S_ISREG(fs.st_mode))
        SetTaskSize(id, fs.st_size);
    }
  }
  // Engines go before the list, since a status from one ends in xml_.
  engines_.reset();
  xml_.reset();
  if (detection_.detach) detection_.detach();
  detection_ = {};
}

std::string TTaskManager::SnifferCannotCapture() const {
  return detection_.snifferCannotCapture ? detection_.snifferCannotCapture() : std::string();
}

void TTaskManager::EnableSniffer() {
  if (detection_.setSnifferAccept) detection_.setSnifferAccept(true);
}
void TTaskManager::DisableSniffer() {
  if (detection_.setSnifferAccept) detection_.setSnifferAccept(false);
}
void TTaskManager::StopSniffer() {
  if (detection_.stopSniffer) detection_.stopSniffer();
}

void TTaskManager::TakeFolders() {
  RememberDownloadFolder(downloadFolder_);
  std::vector<std::string> earlier;
  // The loop takes each vector by value, so moving strings out of it leaves folders_ whole. With
  // "/b/" current and "/a/", "/b/" in both sources, the earlier folders come to just "/a/".
  for (std::vector<std::string> from : {DownloadFolderHistory(), folders_})
    for (std::string& folder : from)
      if (folder != downloadFolder_ && std::find(earlier.begin(), earlier.end(), folder) == earlier.end())
        earlier.push_back(std::move(folder));
  files_.SetDownloadFolders({downloadFolder_});
  files_.SetEarlierFolders(std::move(earlier));
  Files();
}

// Call this before each file action rather than keeping an older result: which folders are usable
// is worked out anew each time.
const TTaskFiles& TTaskManager::Files() {
  // The task list's own guard knows no earlier folders: it gets those usable now.
  xml_->SetDownloadFolders(files_.UsableFolders());
  return files_;
}

bool TTaskManager::StartTask(const TTaskRecord* rec, std::string* why) {
  if (!rec) return false;
  // Resuming writes into the named file (an RTMP restart truncates it). The
  // HTTP engine opens it through the folder checked here.
  const platform::UniqueFd folder = Files().CheckedFolder(taskrec::FileNameOf(*rec), true, "resuming", why);
  if (!folder) return false;
  engines_->Start(taskrec::TrimmedId(*rec), taskrec::FileNameOf(*rec), false, rec->report, rec->TotalSize,
                  folder.get());
  return true;
}

bool TTaskManager::StopTask(std::string_view id) {
  engines_->Stop(id);
  return true;
}

// The file is checked before the engine is stopped, so a refusal changes nothing. The engine then
// stops before the file is deleted under it. Success is read from the list afterwards, so an ID
// the list never held also gives true.
bool TTaskManager::DeleteTask(std::string_view id, bool deleteThumb, bool deleteFile, std::string* why) {
  auto rec = MakeZeroed<TTaskRecord>();
  if (deleteFile && xml_->List().FindByID(id, rec) &&
      !Files().Allowed(taskrec::FileNameOf(rec), false, "deleting the file", why))
    return false;
  engines_->Stop(id);
  xml_->DeleteTask(id, deleteThumb, deleteFile);
  if (!xml_->List().FindByID(id, rec)) return true;
  if (why) *why = "its file could not be deleted";
  return false;
}

void TTaskManager::SetDownloadFolder(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  downloadFolder_ = std::move(folder);
  engines_->SetDownloadFolder(downloadFolder_);
  // Kept for the whole run, so that after a change from "/a/" to "/b/" and then "/c/" both former
  // folders count as earlier ones.
  if (std::find(folders_.begin(), folders_.end(), downloadFolder_) == folders_.end())
    folders_.push_back(downloadFolder_);
  TakeFolders();
}

bool TTaskManager::RenameTask(std::string_view id, std::string_view newPath, std::string* why) {
  auto rec = MakeZeroed<TTaskRecord>();
  if (!xml_->List().FindByID(id, rec)) {
    if (why) *why = "the task list no longer holds its task";
    return false;
  }
  // Both ends are checked before anything moves: the file the task has now and the path it is to
  // get.
  const TTaskFiles& files = Files();
  if (!files.Allowed(taskrec::FileNameOf(rec), false, "renaming", why) ||
      !files.Allowed(std::string(newPath), true, "renaming to", why))
    return false;
  return xml_->Rename(id, newPath);
}

// Takes the same way into the list as a finished status from an engine, but without telling the
// main window.
void TTaskManager::SetTaskFinished(std::string_view id) {
  xml_->UpdateStatus(taskrec::MakeStatus(id.substr(0, 128), dscFinished));
}

// Reads the whole record, changes the size and writes it back, so the other fields keep their
// values; an unknown ID is ignored.
void TTaskManager::SetTaskSize(std::string_view id, std::int64_t bytes) {
  auto rec = MakeZeroed<TTaskRecord>();
  if (!xml_->List().FindByID(id, rec)) return;
  rec.TotalSize = bytes;
  xml_->List().Update(id, rec);
}

bool TTaskManager::AddFinishedTask(const TTaskRecord& rec) {
  const bool added = xml_->Add(rec);
  // Runs whether or not Add took the record; the result tells only about Add.
  SetTaskFinished(FieldView(rec.ID));
  return added;
}

void TTaskManager::LoadTasks() {
  if (!OnTaskLoaded) return;
  // The count is taken once and rows are read by index, so an OnTaskLoaded handler must not add or
  // remove tasks.
  const int count = xml_->Count();
  for (int i = 0; i < count; ++i) {
    const TTaskRecord rec = xml_->ReadChecked(i);
    if (taskrec::TrimmedId(rec).empty()) continue;
    const std::string name(taskrec::Trim(DisplayNameFromUrl(taskrec::Trim(FieldView(rec.report.szUrl)))));
    OnTaskLoaded(name, rec);
  }
}

bool TTaskManager::ReadTask(std::string_view id, TTaskRecord& rec) const {
  // xml_ is null once the destructor has reset it, and a call made while detection detaches then
  // gets false.
  return xml_ && xml_->List().FindByID(id, rec);
}

void TTaskManager::HandleReport(const TSnifferReport& in) {
  TSnifferReport report = in;
  TerminateFields(report);
  // This view points into the local copy, so `report` must stay unchanged while `url` is in use.
  const std::string_view url = taskrec::Trim(FieldView(report.szUrl));
  if (url.empty()) return;
  if (detection_.endBrowseForSniffer) detection_.endBrowseForSniffer(false);
  const std::string name(taskrec::Trim(DisplayNameFromUrl(url)));
  bool exists = false;
  if (OnCheckName) OnCheckName(name, exists);
  if (exists) return;
  int prompt = 0;
  // Only the value 1 asks the user, and only if a prompt is attached; otherwise the task is added
  // at once.
  PZGetConfigInt(settings::PromptSniffer, &prompt);
  if (prompt == 1 && detection_.showPrompt)
    detection_.showPrompt(report, name);
  else
    AddTask(name, report);
}

void TTaskManager::HandleStatus(const TDownloadStatus& status) {
  // The main window hears first, so during OnStatus the list still holds the task's former state.
  if (OnStatus) OnStatus(status);
  xml_->UpdateStatus(status);
}

void TTaskManager::AddTask(const std::string& name, const TSnifferReport& report) {
  auto rec = MakeZeroed<TTaskRecord>();
  const std::string id = GuidToString(NewGuid());
  // A GUID in braces has 32 digits, 4 hyphens and 2 braces, 38 characters in all; any other length
  // means there is no usable ID.
  if (id.size() != 38) return;
  SetField(rec.ID, id);
  rec.report = report;
  TerminateFields(rec.report);
  const std::string path =
      downloadFolder_ + MakeFileName(SafeExtension(taskrec::Trim(FieldView(rec.report.szFileExt))));
  taskrec::SetFileName(rec, path);
  // Read back from the record because SetFileName may shorten a long path; the engine and the
  // empty file must use the name the list keeps.
  const std::string stored = taskrec::FileNameOf(rec);
  bool mayStart = true;
  if (OnCanStart) OnCanStart(mayStart);
  if (mayStart) {
    // Started before it is listed, so a refused start leaves no row behind.
    if (!engines_->Start(id, stored, false, rec.report)) return;
    xml_->Add(rec);
    if (OnTaskAdded) OnTaskAdded(name, rec, true);
    return;
  }
  // An empty file keeps the waiting task across a restart (the start-up
  // purge drops tasks whose file is missing) and reserves its name.
  std::error_code ec;
  std::filesystem::create_directories(downloadFolder_, ec);
  // O_EXCL leaves a file that already exists untouched. The task is listed even if the open fails.
  const int fd = ::open(stored.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  xml_->Add(rec);
  if (OnTaskAdded) OnTaskAdded(name, rec, false);
}

bool TTaskManager::KnowsNoTotal(const TTaskRecord& rec) {
  return Lower(taskrec::Trim(FieldView(rec.report.szProtocol))) == "rtmp";
}

std::string TTaskManager::DisplayNameFromUrl(std::string_view url) {
  std::string name;
  bool done = false;
  if (const auto slash = url.rfind('/'); slash != std::string_view::npos) {
    const std::string_view part = FileNamePart(url.substr(slash + 1));
    const std::string_view ext = taskrec::Trim(ExtOf(part));
    if (!ext.empty() && kRule1Exts.find(ext) != std::string_view::npos) {
      name = WithoutExt(part);
      done = true;
    }
  }
  if (!done) {
    if (const auto q = url.find('?'); q != std::string_view::npos) {
      const std::string_view before = url.substr(0, q);
      if (const auto slash = before.rfind('/'); slash != std::string_view::npos) {
        const std::string_view part = FileNamePart(before.substr(slash + 1));
        const std::string ext = Lower(taskrec::Trim(ExtOf(part)));
        if (!ext.empty() && kRule2Exts.find(ext) != std::string_view::npos) {
          name = WithoutExt(part);
          done = true;
        }
      }
    }
  }
  if (!done) name = CutName(url, 260);
  // An address or stream name comes from the network: shown as a name from outside.
  return ShowableName(Lower(name));
}

std::string TTaskManager::MakeStamp(const std::tm& t) {
  // Made once from the environment's time locale and kept, with "C" as the fallback.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_TIME_MASK, "", nullptr);
    return l ? l : newlocale(LC_TIME_MASK, "C", nullptr);
  }();
  char date[128] = {0}, time[128] = {0};
  strftime_l(date, sizeof date, "%x", &t, loc);
  if (t.tm_hour != 0 || t.tm_min != 0 || t.tm_sec != 0) strftime_l(time, sizeof time, "%X", &t, loc);
  std::string stamp(taskrec::Trim(std::string(date) + " " + time));
  // Bytes, not characters: a multi-byte letter becomes several "_".
  for (char& c : stamp)
    if (!(c >= '0' && c <= '9') && c != ' ') c = '_';
  return stamp;
}

std::string TTaskManager::SafeExtension(std::string_view ext) {
  // The limits count the dot: 2 to 9 characters are 1 to 8 after it.
  if (ext.size() < 2 || ext.size() > 9 || ext[0] != '.') return {};
  for (char c : ext.substr(1))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return {};
  return std::string(ext);
}

std::string TTaskManager::MakeFileName(std::string_view ext) {
  const std::string stamp = MakeStamp(clock_());
  std::string stem(taskrec::Trim(
      (!ext.empty() && std::string_view(".mp3 ").find(ext) != std::string_view::npos ? "Audio" : "Video") + stamp));
  std::string candidate;
  // Each round adds to the stem already tried, so "Video 1" is followed by "Video 1(1)" and then
  // "Video 1(1)(2)". Names given out earlier count even when no file exists yet, since a download
  // may not have created its file.
  for (int n = 0;;) {
    candidate = std::string(taskrec::Trim(downloadFolder_ + stem + std::string(ext)));
    const bool given = std::any_of(givenNames_.begin(), givenNames_.end(),
                                   [&](const std::string& g) { return SameNameNoCase(g, candidate); });
    if (!given && !PathTaken(candidate)) break;
    ++n;
    stem += "(" + std::to_string(n) + ")";
  }
  givenNames_.push_back(candidate);
  return std::string(taskrec::Trim(stem + std::string(ext)));
}
