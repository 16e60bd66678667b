// The task list and its manager; see TaskListFile.h. The file's text is
// split by TaskListScanner, read by TaskListReader, each task packed by
// TaskFields and the whole written by TaskListWriter. User-interface thread.
#include "core/TaskListFile.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>

#include "common/Records.h"
#include "core/TaskListNodes.h"
#include "core/TaskListReader.h"
#include "core/TaskListScanner.h"
#include "core/TaskListWriter.h"
#include "outside/log/PZLog.h"
#include "platform/Fd.h"
#include "platform/RegularFile.h"

using tasklist::DeclarationAllowed;
using tasklist::DeclarationOf;
using tasklist::DropBlankText;
using tasklist::DropLayout;
using tasklist::HasLayoutToKeep;
using tasklist::IsPlain;
using tasklist::IsTaskNode;
using tasklist::kMaxTaskListDepth;
using tasklist::NestedTooDeep;
using tasklist::ReadList;
using tasklist::ReadNode;
using tasklist::RemoveDeep;
using tasklist::SplitTasks;
using tasklist::StoreNode;
using tasklist::Utf16FileOf;
using tasklist::WriteNode;

namespace {

std::string LocalStamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

// Each text is kept in its element rather than in a node of its own: a
// task's texts would otherwise be a third of its nodes. Comments,
// processing instructions and a document type are kept as the user wrote
// them; line ends too, so that a carriage return in a text stays one.
constexpr unsigned kParseOptions = (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_declaration |
                                   pugi::parse_doctype | pugi::parse_embed_pcdata | pugi::parse_comments |
                                   pugi::parse_pi;

// The declaration of a new list, which is written as UTF-16.
void SetOwnDeclaration(pugi::xml_node decl) {
  decl.set_name("xml");
  decl.set_value("");
  while (decl.first_attribute()) decl.remove_attribute(decl.first_attribute());
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-16";
  decl.append_attribute("standalone") = "yes";
}

}  // namespace

TXMLTaskList::TXMLTaskList(std::string folder, std::size_t maxBytes)
    : folder_(std::move(folder)), path_(folder_ + "TaskList.xml"), maxBytes_(maxBytes) {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) {
    NewDocument();
    return;
  }
  // Only a regular file of a sane size is a task list: a FIFO would hang the
  // start and a link to an endless file would eat memory.
  tasklist::ListText file;
  std::optional<pugi::xml_encoding> encoding;
  std::list<StoredTask> packed;
  if (ReadList(path_, file, maxBytes_)) encoding = ParseList(file.text, file.read, packed, file.why);
  if (!encoding) {
    SetAside(file.why);
    return;
  }
  std::string().swap(file.text);
  root_ = doc_.document_element();
  ChooseForm(*encoding);
  TakeTasks(packed);
  // What is left is copied out of the parse buffer, which then goes.
  pugi::xml_document shell;
  shell.reset(doc_);
  doc_.reset(shell);
  root_ = doc_.document_element();
  // The file and its parse took several times what the packed tasks
  // keep; without this the program holds that memory for its whole run.
  ::malloc_trim(0);
}

std::optional<pugi::xml_encoding> TXMLTaskList::ParseList(const std::string& bytes,
                                                          std::optional<pugi::xml_encoding> converted,
                                                          std::list<StoredTask>& packed, std::string& why) {
  // Text the reader turned into UTF-8 is split into tasks; the rest the
  // parser reads whole, as its bytes say.
  const pugi::xml_encoding read = converted ? pugi::encoding_utf8 : pugi::encoding_auto;
  pugi::xml_parse_result res = Parse(bytes, converted, kParseOptions, packed);
  const pugi::xml_encoding encoding = res.encoding;
  const auto whole = [&](unsigned how) {
    pugi::xml_parse_result r = doc_.load_buffer(bytes.data(), bytes.size(), how, read);
    if (read == pugi::encoding_utf8) r.encoding = encoding;
    return r;
  };
  const auto isList = [&] {
    return res && doc_.document_element() && std::string_view(doc_.document_element().name()) == "TaskList";
  };
  bool list = isList();
  // A hand edit with elements inside keeps the white space the user put
  // there. A task packed while parsing was read so on its own; only a file
  // with such an edit outside its tasks pays for a whole parse, a depth
  // check and a second parse that reads it (a plain list is three levels
  // deep).
  const bool layout = list && HasLayoutToKeep(doc_.document_element(), !packed.empty());
  if (layout && !packed.empty()) {
    packed.clear();
    kept_.reset();
    res = whole(kParseOptions);
    list = isList();
  }
  const bool tooDeep = layout && NestedTooDeep(doc_);
  if (!list || tooDeep) {
    why = tooDeep ? "nested deeper than " + std::to_string(kMaxTaskListDepth) + " levels" : res.description();
    return std::nullopt;
  }
  DropBlankText(doc_);
  if (layout) {
    res = whole(kParseOptions | pugi::parse_ws_pcdata);
    if (res) {
      DropLayout(doc_.document_element());
    } else if ((res = whole(kParseOptions))) {
      DropBlankText(doc_);  // no memory for the white space: laid out as the writer lays it out
    }
  }
  return res.encoding;
}

void TXMLTaskList::ChooseForm(pugi::xml_encoding read) {
  const bool wide = read == pugi::encoding_utf16_le || read == pugi::encoding_utf16_be;
  utf8_ = read == pugi::encoding_utf8;
  pugi::xml_node decl = DeclarationOf(doc_);
  if (decl && !DeclarationAllowed(decl)) {
    // No version, an empty encoding name and the like: what a new list has.
    SetOwnDeclaration(decl);
    utf8_ = false;
    return;
  }
  pugi::xml_attribute encoding = decl.attribute("encoding");
  std::string e = encoding.value();
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (e.empty()) return;
  if (wide || e == "utf-16" || e == "utf-16le" || e == "utf-16be") {
    // A UTF-16 file stays UTF-16. The writer puts the byte-order mark
    // first, which only "UTF-16" allows.
    utf8_ = false;
    if (e != "utf-16") encoding.set_value("UTF-16");
  } else {
    // Any other encoding may not hold every name, and the declaration
    // must say what the bytes are for other readers: UTF-8.
    utf8_ = true;
    if (e != "utf-8") encoding.set_value("UTF-8");
  }
}

void TXMLTaskList::TakeTasks(std::list<StoredTask>& packed) {
  // Each task's nodes go as soon as it is packed, so the packed tasks
  // reuse their memory; a task packed while parsing stands here as an
  // empty node. The nodes before a task are all that is left of the root
  // before it.
  for (pugi::xml_node c = root_.first_child(); c;) {
    const pugi::xml_node next = c.next_sibling();
    if (IsTaskNode(c)) {
      if (!packed.empty())
        tasks_.splice(tasks_.end(), packed, packed.begin());
      else
        tasks_.push_back(PackTask(c));
      StoredTask& t = tasks_.back();
      if (root_.first_child() != c && !t.kept) t.kept = kept_.append_child(pugi::node_element);
      const pugi::xml_node own = t.kept.first_child();
      while (root_.first_child() != c) {
        own ? t.kept.insert_copy_before(root_.first_child(), own) : t.kept.append_copy(root_.first_child());
        RemoveDeep(root_.first_child());
      }
      RemoveDeep(c);
    }
    c = next;
  }
}

void TXMLTaskList::SetAside(const std::string& why) {
  // Keep the unreadable file for the user; never write over it.
  std::string aside = path_ + ".bad-" + LocalStamp();
  for (int i = 1; !platform::MoveFileNoReplace(path_, aside); ++i) {
    if (errno != EEXIST || i > 100) {
      aside.clear();
      break;
    }
    aside = path_ + ".bad-" + LocalStamp() + "-" + std::to_string(i);
  }
  setAside_ = aside;
  PZLog("TaskList.xml unreadable (" + why + "), " +
        (aside.empty() ? std::string("could not be moved aside") : "moved to " + aside));
  NewDocument();
  if (aside.empty()) path_.clear();  // saving would destroy the unread file
}

void TXMLTaskList::NewDocument() {
  doc_.reset();
  kept_.reset();
  utf8_ = false;
  tasks_.clear();
  positionsValid_ = idsValid_ = false;
  SetOwnDeclaration(doc_.append_child(pugi::node_declaration));
  root_ = doc_.append_child("TaskList");
}

int TXMLTaskList::Count() const { return static_cast<int>(tasks_.size()); }

TXMLTaskList::Task TXMLTaskList::NodeAt(int index) const {
  if (!positionsValid_) {
    byPosition_.clear();
    for (Task t = tasks_.begin(); t != tasks_.end(); ++t) byPosition_.push_back(t);
    positionsValid_ = true;
  }
  if (index < 0 || static_cast<std::size_t>(index) >= byPosition_.size()) return tasks_.end();
  return byPosition_[static_cast<std::size_t>(index)];
}

TXMLTaskList::Task TXMLTaskList::FindNode(std::string_view id) const {
  if (!idsValid_) {
    byId_.clear();
    for (Task t = tasks_.begin(); t != tasks_.end(); ++t) {
      IdEntry& e = byId_[t->id];
      if (e.count++ == 0) e.first = t;
    }
    idsValid_ = true;
  }
  const auto it = byId_.find(std::string(id));
  return it == byId_.end() ? tasks_.end() : it->second.first;
}

bool TXMLTaskList::RemoveNode(Task node) {
  if (node == tasks_.end()) return false;
  if (idsValid_) {
    const auto it = byId_.find(node->id);
    if (it == byId_.end()) {
      idsValid_ = false;
    } else if (--it->second.count == 0) {
      byId_.erase(it);
    } else if (it->second.first == node) {
      // A repeated ID (only a hand-edited file has one): the next holder is
      // further down the list.
      Task next = std::next(node);
      while (next != tasks_.end() && next->id != it->first) ++next;
      it->second.first = next;
    }
  }
  if (positionsValid_) {
    if (!byPosition_.empty() && byPosition_.back() == node)
      byPosition_.pop_back();
    else
      positionsValid_ = false;
  }
  if (pugi::xml_node kept = node->kept) {
    // What was written before the task stays where it was: before the next
    // task, or after the last one.
    if (IsTaskNode(kept.last_child())) RemoveDeep(kept.last_child());
    const Task next = std::next(node);
    if (!kept.first_child()) {
      // Only the node itself was kept.
    } else if (next != tasks_.end()) {
      StoredTask& n = *tasks_.erase(next, next);  // the same task, writable
      if (!n.kept) n.kept = kept_.append_child(pugi::node_element);
      const pugi::xml_node at = n.kept.first_child();
      while (const pugi::xml_node c = kept.first_child()) at ? n.kept.insert_move_before(c, at) : n.kept.append_move(c);
    } else {
      const pugi::xml_node at = root_.first_child();
      for (pugi::xml_node c = kept.first_child(); c; c = c.next_sibling())
        at ? root_.insert_copy_before(c, at) : root_.append_copy(c);
    }
    RemoveDeep(kept);
  }
  tasks_.erase(node);
  return true;
}

TXMLTaskList::StoredTask TXMLTaskList::PackTask(pugi::xml_node node) {
  StoredTask t = StoreNode(node);
  if (!IsPlain(node)) {
    t.kept = kept_.append_child(pugi::node_element);
    t.kept.append_copy(node);
  }
  return t;
}

namespace {

// A hand-edited task, parsed on its own into `one`, read as a whole file
// with it is read: nested no deeper than a file may be, and with the white
// space the user laid it out with, which a save keeps. So one hand edit
// costs what its task costs. False when it cannot be (too deep): the whole
// file is judged then.
bool ReadAsWritten(pugi::xml_document& one, std::string_view text, unsigned options) {
  if (NestedTooDeep(one, 1)) return false;  // the root stands above it
  if (one.load_buffer(text.data(), text.size(), options | pugi::parse_ws_pcdata, pugi::encoding_utf8)) {
    DropLayout(one);
  } else if (one.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8)) {
    DropBlankText(one);  // no memory for the white space: laid out as the writer lays it out
  } else {
    return false;
  }
  return IsTaskNode(one.first_child()) && !one.first_child().next_sibling();
}

}  // namespace

pugi::xml_parse_result TXMLTaskList::Parse(const std::string& bytes, std::optional<pugi::xml_encoding> encoding,
                                           unsigned options, std::list<StoredTask>& packed) {
  if (!encoding) return doc_.load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_auto);
  // The whole file as nodes takes several times its text (15 MB more for
  // 10,000 tasks): only one task at a time is, and the rest of the file.
  std::string rest;
  pugi::xml_document one;
  const bool split = SplitTasks(bytes, rest, [&](std::string_view text) {
    const pugi::xml_parse_result r = one.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    const pugi::xml_node node = one.first_child();
    if (!r || !IsTaskNode(node) || node.next_sibling()) return false;
    if (IsPlain(node))
      DropBlankText(one);
    else if (!ReadAsWritten(one, text, options))
      return false;
    packed.push_back(PackTask(one.first_child()));
    return true;
  });
  one.reset();
  pugi::xml_parse_result res;
  if (split) res = doc_.load_buffer(rest.data(), rest.size(), options, pugi::encoding_utf8);
  if (!split || !res) {
    packed.clear();
    kept_.reset();
    res = doc_.load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_utf8);
  }
  res.encoding = *encoding;
  return res;
}

bool TXMLTaskList::Add(const TTaskRecord& rec) {
  if (!root_) return false;
  StoredTask t;
  WriteNode(t, rec);
  tasks_.push_back(std::move(t));
  const Task n = std::prev(tasks_.end());
  if (positionsValid_) byPosition_.push_back(n);
  if (idsValid_) {
    IdEntry& e = byId_[n->id];
    if (e.count++ == 0) e.first = n;
  }
  SaveAndReload();  // a failed save keeps the task in memory
  return true;
}

TTaskRecord TXMLTaskList::GetByIndex(int index) const {
  auto rec = MakeZeroed<TTaskRecord>();
  if (const Task n = NodeAt(index); n != tasks_.end()) ReadNode(*n, rec);
  return rec;
}

bool TXMLTaskList::FindByID(std::string_view id, TTaskRecord& rec) const {
  const Task n = FindNode(id);
  if (n == tasks_.end()) return false;
  ReadNode(*n, rec);
  return true;
}

void TXMLTaskList::Update(std::string_view id, const TTaskRecord& rec) {
  const Task n = FindNode(id);
  if (n == tasks_.end()) return;
  StoredTask& t = *tasks_.erase(n, n);  // the same task, writable
  WriteNode(t, rec);
  if (id != t.id) idsValid_ = false;
  SaveAndReload();
}

bool TXMLTaskList::Delete(std::string_view id) {
  if (!RemoveNode(FindNode(id))) return false;
  SaveAndReload();
  return true;
}

bool TXMLTaskList::DeleteAt(int index) {
  if (!RemoveNode(NodeAt(index))) return false;
  SaveAndReload();
  return true;
}

int TXMLTaskList::RemoveWhere(const std::function<bool(const TTaskRecord&)>& stale) {
  int removed = 0;
  auto rec = MakeZeroed<TTaskRecord>();
  for (Task n = tasks_.begin(); n != tasks_.end();) {
    const Task next = std::next(n);
    ReadNode(*n, rec);
    if (stale(rec) && RemoveNode(n)) ++removed;
    n = next;
  }
  if (removed > 0) SaveAndReload();
  return removed;
}

void TXMLTaskList::ReleaseSaves() {
  if (holds_ == 0 || --holds_ > 0 || !savePending_) return;
  savePending_ = false;
  SaveAndReload();
}

bool TXMLTaskList::SaveFailed(const std::string& why) {
  PZLog("TaskList.xml not saved: " + why + "; the file stays as it was");
  if (!failureSaid_ && OnSaveFailed) {
    failureSaid_ = true;
    OnSaveFailed(why);
  }
  return false;
}

bool TXMLTaskList::SaveAndReload() {
  if (holds_ > 0) {
    savePending_ = true;
    return true;
  }
  if (path_.empty()) return SaveFailed("the unreadable list could not be moved aside and is never written over");
  std::string bytes = tasklist::WriteTaskList(doc_, root_, tasks_);
  // Measured as the next start measures it: on the bytes of the file, which
  // for UTF-16 are not the UTF-8 text's.
  if (!utf8_) bytes = Utf16FileOf(bytes);  // with its byte-order mark
  if (bytes.size() > maxBytes_)
    return SaveFailed("it would be " + std::to_string(bytes.size()) + " bytes, more than the " +
                      std::to_string(maxBytes_) + " bytes a start reads");
  if (const std::string why = WriteInPlace(bytes); !why.empty()) return SaveFailed(why);
  failureSaid_ = false;
  return true;
}

std::string TXMLTaskList::WriteInPlace(const std::string& bytes) {
  const std::string tmp = path_ + ".tmp";
  const auto failed = [&](const std::string& what) {
    const std::string why = what + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return why;
  };
  // Private: the list names what the user watched and where it came from.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "the temporary file " + tmp + " cannot be made: " + std::strerror(errno);
  const bool ok = ::fchmod(fd, 0600) == 0 && platform::WriteWhole(fd, bytes) && ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  if (!ok) return failed("writing the temporary file " + tmp + " failed");
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return failed("the temporary file could not take the list's place");
  if (const int dfd = ::open(folder_.empty() ? "." : folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// ---------------------------------------------------------------------------

TXMLTaskManager::TXMLTaskManager(std::string appFolder, std::string thumbFolder)
    : list_(std::move(appFolder)), thumbFolder_(std::move(thumbFolder)) {
  Purge();
}

TTaskRecord TXMLTaskManager::ReadChecked(int index) const {
  TTaskRecord rec = list_.GetByIndex(index);
  if (!platform::IsRegularFile(taskrec::FileNameOf(rec))) rec = MakeZeroed<TTaskRecord>();
  return rec;
}

void TXMLTaskManager::Purge() {
  // By position: a node whose ID no lookup can find is removed all the same.
  list_.RemoveWhere([](const TTaskRecord& r) {
    return taskrec::TrimmedId(r).empty() || !platform::IsRegularFile(taskrec::FileNameOf(r));
  });
}

void TXMLTaskManager::UpdateStatus(const TDownloadStatus& st) {
  if (st.code != dscStarted && st.code != dscFinished) return;
  const std::string id(FieldView(st.id));
  auto rec = MakeZeroed<TTaskRecord>();
  if (!list_.FindByID(id, rec)) return;
  if (st.code == dscStarted) {
    rec.TotalSize = st.total;
  } else {
    rec.bFinished = 1;
    // A finished download's size is its file's (an RTMP engine knows no total).
    struct stat fs {};
    if (::stat(taskrec::FileNameOf(rec).c_str(), &fs) == 0 && S_ISREG(fs.st_mode)) rec.TotalSize = fs.st_size;
  }
  list_.Update(id, rec);
}

bool TXMLTaskManager::DeleteThumbnail(std::string_view id) {
  // The name comes from the file; only a task ID may name a picture.
  if (!taskrec::IsBraceGuid(id)) return false;
  return platform::DeleteFileRetry(thumbFolder_ + std::string(id) + ".jpg");
}

bool TXMLTaskManager::DeleteTask(std::string_view id, bool deleteThumb, bool deleteFile) {
  bool result = true;
  if (deleteFile) {
    auto rec = MakeZeroed<TTaskRecord>();
    if (!list_.FindByID(id, rec)) return false;
    result = files_.Delete(taskrec::FileNameOf(rec));
  }
  if (!result) return false;
  result = list_.Delete(id);
  if (result && deleteThumb) result = DeleteThumbnail(id);
  return result;
}

bool TXMLTaskManager::DeleteByIndex(int index, bool deleteThumb) {
  const TTaskRecord rec = list_.GetByIndex(index);
  if (!list_.DeleteAt(index)) return false;
  const std::string id = taskrec::TrimmedId(rec);
  return deleteThumb ? DeleteThumbnail(id) : true;
}

bool TXMLTaskManager::Rename(std::string_view id, std::string_view newPath) {
  auto rec = MakeZeroed<TTaskRecord>();
  if (!list_.FindByID(id, rec)) return false;
  if (!files_.Move(taskrec::FileNameOf(rec), std::string(newPath))) return false;
  taskrec::SetFileName(rec, newPath);
  list_.Update(id, rec);
  return true;
}
