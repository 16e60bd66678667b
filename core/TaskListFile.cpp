#include "core/TaskListFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/WideFileUtils.h"
#include "outside/log/PZLog.h"
#include "platform/Fd.h"
#include "platform/RegularFile.h"

namespace {

constexpr const char* kChildren[] = {"FileName",   "TotalSize", "bFinished",    "tag",           "szFileExt",
                                     "szProtocol", "szDestIP",  "szDestPort",   "szProcoHead",   "szHost",
                                     "szUrl",      "szReferer", "szUserAgent",  "pApp",          "pFlashver",
                                     "pswfURL",    "ptcURL",    "ppageURL",     "pStreamName",   "pOptionInfo",
                                     "nDstPort",   "nReserved", "cbOptionInfo", "pOptionInfoHex"};

// Thousands of tasks take a few MiB; anything far larger is not a task list.
constexpr std::size_t kMaxTaskListBytes = 64u << 20;

constexpr int kMaxOption = static_cast<int>(sizeof(TRtmpStreamInfo{}.pOptionInfo));

// Text as XML 1.0 can carry it: valid UTF-8, no control characters but tab,
// line feed and carriage return (a strict reader rejects the rest).
std::string XmlSafe(std::string_view s) {
  std::string u = WideToUtf8(Utf8ToWide(s));
  u.erase(std::remove_if(u.begin(), u.end(),
                         [](char c) {
                           const auto b = static_cast<unsigned char>(c);
                           return b < 0x20 && b != '\t' && b != '\n' && b != '\r';
                         }),
          u.end());
  return u;
}

std::string TrimmedText(std::string_view s) { return XmlSafe(taskrec::Trim(s)); }

std::int64_t ParseInt(const char* text) {
  std::string_view t = taskrec::Trim(text ? text : "");
  std::int64_t v = 0;
  if (t.empty()) return 0;
  if (t.front() == '+') t.remove_prefix(1);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return 0;
  return v;
}

std::int32_t ClampInt32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

pugi::xml_node OrderedChild(pugi::xml_node node, const char* name) {
  pugi::xml_node c = node.child(name);
  if (!c) return node.append_child(name);
  return node.append_move(c);
}

void SetText(pugi::xml_node node, const char* name, std::string_view value) {
  OrderedChild(node, name).text().set(std::string(value).c_str());
}

void SetInt(pugi::xml_node node, const char* name, long long value) { OrderedChild(node, name).text().set(value); }

template <std::size_t N>
void ReadText(pugi::xml_node node, const char* name, char (&dst)[N]) {
  SetField(dst, node.child(name).text().get());
}

std::string HexOf(const std::uint8_t* p, int n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  s.reserve(static_cast<std::size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string LocalStamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

// ---------------------------------------------------------------------------

TXMLTaskList::TXMLTaskList(std::string folder) : folder_(std::move(folder)), path_(folder_ + "TaskList.xml") {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) {
    NewDocument();
    return;
  }
  // Only a regular file of a sane size is a task list: a FIFO would hang the
  // start and a link to an endless file would eat memory.
  std::string bytes;
  std::string why;
  if (!platform::ReadRegularFile(path_, bytes, platform::Link::Refuse, kMaxTaskListBytes)) {
    why = platform::ReadFailureText(errno, kMaxTaskListBytes);
  } else {
    // Each text is kept in its element rather than in a node of its own:
    // a task's texts would otherwise be a third of its nodes.
    const pugi::xml_parse_result res =
        doc_.load_buffer(bytes.data(), bytes.size(),
                         pugi::parse_default | pugi::parse_declaration | pugi::parse_embed_pcdata, pugi::encoding_auto);
    if (res && doc_.document_element() && std::string_view(doc_.document_element().name()) == "TaskList") {
      root_ = doc_.document_element();
      return;
    }
    why = res.description();
  }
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
  positionsValid_ = idsValid_ = false;
  pugi::xml_node decl = doc_.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-16";
  decl.append_attribute("standalone") = "yes";
  root_ = doc_.append_child("TaskList");
}

int TXMLTaskList::Count() const {
  NodeAt(0);
  return static_cast<int>(byPosition_.size());
}

pugi::xml_node TXMLTaskList::NodeAt(int index) const {
  if (!positionsValid_) {
    byPosition_.clear();
    for (pugi::xml_node c = root_.child("TaskNode"); c; c = c.next_sibling("TaskNode")) byPosition_.push_back(c);
    positionsValid_ = true;
  }
  if (index < 0 || static_cast<std::size_t>(index) >= byPosition_.size()) return {};
  return byPosition_[static_cast<std::size_t>(index)];
}

pugi::xml_node TXMLTaskList::FindNode(std::string_view id) const {
  if (!idsValid_) {
    byId_.clear();
    for (pugi::xml_node c = root_.child("TaskNode"); c; c = c.next_sibling("TaskNode")) {
      IdEntry& e = byId_[c.attribute("ID").value()];
      if (e.count++ == 0) e.first = c;
    }
    idsValid_ = true;
  }
  const auto it = byId_.find(std::string(id));
  return it == byId_.end() ? pugi::xml_node() : it->second.first;
}

bool TXMLTaskList::RemoveNode(pugi::xml_node node) {
  if (!node || node.parent() != root_) return false;
  if (idsValid_) {
    const auto it = byId_.find(node.attribute("ID").value());
    if (it == byId_.end()) {
      idsValid_ = false;
    } else if (--it->second.count == 0) {
      byId_.erase(it);
    } else if (it->second.first == node) {
      // A repeated ID (only a hand-edited file has one): the next holder is
      // further down the list.
      pugi::xml_node next = node.next_sibling("TaskNode");
      while (next && it->first != next.attribute("ID").value()) next = next.next_sibling("TaskNode");
      it->second.first = next;
    }
  }
  if (positionsValid_) {
    if (!byPosition_.empty() && byPosition_.back() == node)
      byPosition_.pop_back();
    else
      positionsValid_ = false;
  }
  return root_.remove_child(node);
}

void TXMLTaskList::WriteNode(pugi::xml_node node, const TTaskRecord& rec) {
  const TSnifferReport& r = rec.report;
  const TRtmpStreamInfo& m = r.rtmp;
  pugi::xml_attribute a = node.attribute("ID");
  if (!a) a = node.append_attribute("ID");
  a.set_value(XmlSafe(FieldView(rec.ID)).c_str());
  SetText(node, "FileName", XmlSafe(taskrec::FileNameOf(rec)));
  SetInt(node, "TotalSize", rec.TotalSize);
  SetInt(node, "bFinished", rec.bFinished);
  SetInt(node, "tag", r.tag);
  SetText(node, "szFileExt", TrimmedText(FieldView(r.szFileExt)));
  SetText(node, "szProtocol", TrimmedText(FieldView(r.szProtocol)));
  SetText(node, "szDestIP", TrimmedText(FieldView(r.szDestIP)));
  SetText(node, "szDestPort", TrimmedText(FieldView(r.szDestPort)));
  SetText(node, "szProcoHead", TrimmedText(FieldView(r.szProcoHead)));
  SetText(node, "szHost", TrimmedText(FieldView(r.szHost)));
  SetText(node, "szUrl", TrimmedText(FieldView(r.szUrl)));
  SetText(node, "szReferer", TrimmedText(FieldView(r.szReferer)));
  SetText(node, "szUserAgent", TrimmedText(FieldView(r.szUserAgent)));
  SetText(node, "pApp", TrimmedText(FieldView(m.pApp)));
  SetText(node, "pFlashver", TrimmedText(FieldView(m.pFlashver)));
  SetText(node, "pswfURL", TrimmedText(FieldView(m.pswfURL)));
  SetText(node, "ptcURL", TrimmedText(FieldView(m.ptcURL)));
  SetText(node, "ppageURL", TrimmedText(FieldView(m.ppageURL)));
  SetText(node, "pStreamName", TrimmedText(FieldView(m.pStreamName)));
  const int cb = std::clamp(m.cbOptionInfo, 0, kMaxOption);
  // The legacy text form: the bytes up to the first zero, read as text.
  const char* opt = reinterpret_cast<const char*>(m.pOptionInfo);
  const void* nul = std::memchr(opt, 0, kMaxOption);
  SetText(node, "pOptionInfo",
          TrimmedText(std::string_view(opt, nul ? static_cast<const char*>(nul) - opt : kMaxOption)));
  SetInt(node, "nDstPort", m.nDstPort);
  SetInt(node, "nReserved", m.nReserved);
  SetInt(node, "cbOptionInfo", m.cbOptionInfo);
  // The option bytes are binary; the text above cannot keep them.
  SetText(node, "pOptionInfoHex", HexOf(m.pOptionInfo, cb));
}

void TXMLTaskList::ReadNode(pugi::xml_node node, TTaskRecord& rec) {
  rec = MakeZeroed<TTaskRecord>();
  const std::string_view id = node.attribute("ID").value();
  if (taskrec::IsBraceGuid(id)) SetField(rec.ID, id);
  taskrec::SetFileName(rec, node.child("FileName").text().get());
  rec.TotalSize = ParseInt(node.child("TotalSize").text().get());
  rec.bFinished = ClampInt32(ParseInt(node.child("bFinished").text().get()));
  TSnifferReport& r = rec.report;
  TRtmpStreamInfo& m = r.rtmp;
  r.tag = ClampInt32(ParseInt(node.child("tag").text().get()));
  ReadText(node, "szFileExt", r.szFileExt);
  ReadText(node, "szProtocol", r.szProtocol);
  ReadText(node, "szDestIP", r.szDestIP);
  ReadText(node, "szDestPort", r.szDestPort);
  ReadText(node, "szProcoHead", r.szProcoHead);
  ReadText(node, "szHost", r.szHost);
  ReadText(node, "szUrl", r.szUrl);
  ReadText(node, "szReferer", r.szReferer);
  ReadText(node, "szUserAgent", r.szUserAgent);
  ReadText(node, "pApp", m.pApp);
  ReadText(node, "pFlashver", m.pFlashver);
  ReadText(node, "pswfURL", m.pswfURL);
  ReadText(node, "ptcURL", m.ptcURL);
  ReadText(node, "ppageURL", m.ppageURL);
  ReadText(node, "pStreamName", m.pStreamName);
  m.nDstPort = ClampInt32(ParseInt(node.child("nDstPort").text().get()));
  m.nReserved = ClampInt32(ParseInt(node.child("nReserved").text().get()));
  m.cbOptionInfo = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(ParseInt(node.child("cbOptionInfo").text().get()), 0, kMaxOption));
  const std::string_view hex = node.child("pOptionInfoHex").text().get();
  bool fromHex = node.child("pOptionInfoHex") && hex.size() == static_cast<std::size_t>(m.cbOptionInfo) * 2;
  for (std::size_t i = 0; fromHex && i < hex.size(); ++i) fromHex = HexDigit(hex[i]) >= 0;
  if (fromHex) {
    for (int i = 0; i < m.cbOptionInfo; ++i)
      m.pOptionInfo[i] = static_cast<std::uint8_t>(HexDigit(hex[2 * i]) * 16 + HexDigit(hex[2 * i + 1]));
  } else {
    const std::string_view text = node.child("pOptionInfo").text().get();
    std::copy_n(text.data(), std::min<std::size_t>(text.size(), kMaxOption), m.pOptionInfo);
  }
}

bool TXMLTaskList::Add(const TTaskRecord& rec) {
  if (!root_) return false;
  const pugi::xml_node n = root_.append_child("TaskNode");
  WriteNode(n, rec);
  if (positionsValid_) byPosition_.push_back(n);
  if (idsValid_) {
    IdEntry& e = byId_[n.attribute("ID").value()];
    if (e.count++ == 0) e.first = n;
  }
  SaveAndReload();  // a failed save keeps the node in memory
  return true;
}

TTaskRecord TXMLTaskList::GetByIndex(int index) const {
  auto rec = MakeZeroed<TTaskRecord>();
  if (pugi::xml_node n = NodeAt(index)) ReadNode(n, rec);
  return rec;
}

bool TXMLTaskList::FindByID(std::string_view id, TTaskRecord& rec) const {
  pugi::xml_node n = FindNode(id);
  if (!n) return false;
  ReadNode(n, rec);
  return true;
}

void TXMLTaskList::Update(std::string_view id, const TTaskRecord& rec) {
  pugi::xml_node n = FindNode(id);
  if (!n) return;
  WriteNode(n, rec);
  if (id != n.attribute("ID").value()) idsValid_ = false;
  SaveAndReload();
}

bool TXMLTaskList::Delete(std::string_view id) {
  pugi::xml_node n = FindNode(id);
  if (!RemoveNode(n)) return false;
  SaveAndReload();
  return true;
}

bool TXMLTaskList::DeleteAt(int index) {
  pugi::xml_node n = NodeAt(index);
  if (!RemoveNode(n)) return false;
  SaveAndReload();
  return true;
}

int TXMLTaskList::RemoveWhere(const std::function<bool(const TTaskRecord&)>& stale) {
  int removed = 0;
  auto rec = MakeZeroed<TTaskRecord>();
  for (pugi::xml_node n = root_.child("TaskNode"); n;) {
    const pugi::xml_node next = n.next_sibling("TaskNode");
    ReadNode(n, rec);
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

bool TXMLTaskList::SaveAndReload() {
  if (path_.empty()) return false;
  if (holds_ > 0) {
    savePending_ = true;
    return true;
  }
  pugi::xml_encoding enc = pugi::encoding_utf16_le;
  if (pugi::xml_node decl = doc_.first_child(); decl.type() == pugi::node_declaration) {
    const std::string_view e = decl.attribute("encoding").value();
    std::string lower(e);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.empty() || lower == "utf-8") enc = pugi::encoding_utf8;
  }
  StringWriter w;
  // UTF-16 needs its byte-order mark; an older UTF-8 file stays as it was.
  doc_.save(w, "\t", pugi::format_indent | (enc == pugi::encoding_utf8 ? 0u : pugi::format_write_bom), enc);
  const std::string tmp = path_ + ".tmp";
  // Private: the list names what the user watched and where it came from.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool ok = ::fchmod(fd, 0600) == 0 && platform::WriteWhole(fd, w.out) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (const int dfd = ::open(folder_.empty() ? "." : folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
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
