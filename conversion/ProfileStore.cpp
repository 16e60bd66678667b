/*
 * Reads conversion profiles from two XML files into lists of records, looks them up by ID, and
 * adds or deletes the user's own. The constructor loads the built-in file first and turns to the
 * user's file only when that one parsed; until then every look-up by ID and every change returns
 * false. The user's XML document stays in memory as the master copy: AddUser and DeleteUser edit
 * its nodes, SaveAll writes the whole document out, and ReadList then rebuilds the record list and
 * the matching node list from it. When a save fails, the edit is undone in the document and the
 * lists are rebuilt once more.
 */
#include "conversion/ProfileStore.h"

#include <QSaveFile>

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>
#include <sstream>
#include <system_error>

#include "common/WideFileUtils.h"
#include "outside/log/PZLog.h"
#include "platform/Paths.h"
#include "platform/RegularFile.h"

namespace fs = std::filesystem;

namespace {

// These names are appended to folders that already end in a slash. The user file must stay
// directly inside kUserFolder, because that is the folder created before a save.
constexpr char kBuiltinFile[] = "Format.dat";
constexpr char kUserFolder[] = "Profiles";
constexpr char kUserFile[] = "Profiles/UserFormat.Xml";

// A missing child gives an empty string here, not a failure, so an absent text or list element
// never makes a profile unreadable.
std::u16string Text(const pugi::xml_node& n) { return Utf8ToWide(n.text().get()); }

// Returns a view into the caller's characters, so it is valid only as long as they are. Line ends
// are stripped too, so a number that stands on its own line inside its element still parses.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool ParseInt(std::string_view s, std::int32_t& out) {
  s = Trimmed(s);
  // from_chars accepts a minus sign but no plus sign, so a leading plus is dropped first: " +640 "
  // reads as 640.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up: "640px" stops at the "p" and is refused, and a value too large
  // for 32 bits fails through ec.
  return ec == std::errc() && p == s.data() + s.size();
}

bool ParseDouble(std::string_view s, double& out) {
  s = Trimmed(s);
  if (s.empty()) return false;
  // from_chars ignores the locale, so the decimal separator is a point whatever language the
  // program runs in.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A value the profile cannot do without.
bool Required(const pugi::xml_node& enc, const char* name, std::int32_t& out) {
  return ParseInt(enc.child(name).text().get(), out);
}

// An optional value: missing or empty reads as 0.
bool Optional(const pugi::xml_node& enc, const char* name, std::int32_t& out) {
  // Only an empty value becomes 0. Text that is present but not a number still fails, and the
  // whole profile with it.
  std::string_view s = Trimmed(enc.child(name).text().get());
  if (s.empty()) {
    out = 0;
    return true;
  }
  return ParseInt(s, out);
}

// Reads one FormatInfo; false (and a reason) when a value it needs is
// missing or not a number. `keepExtra` leaves Formate, Aspect and FieldEnc alone.
bool ReadProfile(const pugi::xml_node& fi, TXMlNodeData& d, std::string* why) {
  // Works on a copy and assigns it back only at the end, so a failure leaves the caller's record
  // as it was. The copy also carries over the fields that are not read here: Formate, Aspect and
  // FieldEnc.
  TXMlNodeData r = d;
  r.ID = Utf8ToWide(fi.attribute("ID").value());
  r.Format = Utf8ToWide(fi.attribute("Format").value());
  r.FourCC = Utf8ToWide(fi.attribute("FourCC").value());
  r.ResolutionList = Text(fi.child("Resolution"));
  r.VideoBitrateList = Text(fi.child("VideoBitrate"));
  r.AudioBitrateList = Text(fi.child("AudioBitrate"));
  r.FrameRateList = Text(fi.child("FrameRate"));
  r.Description = Text(fi.child("Description"));
  r.SampleRateList = Text(fi.child("SampleRate"));
  r.ChannelList = Text(fi.child("Channel"));
  r.AudioEnclist = Text(fi.child("AudioEnclist"));
  r.VideoEnclist = Text(fi.child("VideoEnclist"));
  const pugi::xml_node enc = fi.child("EncParam");
  struct Req {
    const char* name;
    std::int32_t* field;
  };
  // Element names paired with the fields of the working copy. The first one that fails ends the
  // read, and its name becomes the reason that ReadList logs.
  const Req required[] = {{"Width", &r.Width},
                          {"Height", &r.Height},
                          {"VideoBitrate", &r.VideoBitrate},
                          {"SampleRate", &r.SampleRate},
                          {"AudioBitrate", &r.AudioBitrate},
                          {"Channels", &r.Channels},
                          {"Interpolation", &r.Interpolation},
                          {"ResizeStyle", &r.ResizeStyle},
                          {"Zoom", &r.Zoom}};
  for (const Req& q : required) {
    if (!Required(enc, q.name, *q.field)) {
      if (why) *why = q.name;
      return false;
    }
  }
  // Stands apart from the table because this field is a double, while the table holds pointers to
  // 32-bit integers.
  if (!ParseDouble(enc.child("FrameRate").text().get(), r.FrameRate)) {
    if (why) *why = "FrameRate";
    return false;
  }
  const Req optional[] = {{"VFourcc", &r.VFourcc}, {"AFourcc", &r.AFourcc}, {"Norm", &r.Norm}};
  for (const Req& q : optional) {
    if (!Optional(enc, q.name, *q.field)) {
      if (why) *why = q.name;
      return false;
    }
  }
  r.AudioEncoder = Text(enc.child("AudioEncoder"));
  r.VideoEncoder = Text(enc.child("VideoEncoder"));
  d = std::move(r);
  return true;
}

// An empty value still creates its element, so a written profile has the same set of elements
// whatever its contents.
void AddText(pugi::xml_node parent, const char* name, std::u16string_view value) {
  parent.append_child(name).text().set(WideToUtf8(value).c_str());
}

void AddNumber(pugi::xml_node parent, const char* name, long long value) {
  parent.append_child(name).text().set(std::to_string(value).c_str());
}

// Writes the elements that ReadProfile looks for, under the same names, so a change to one needs
// the same change in the other. The ID comes from the parameter and not from the record; Formate,
// Aspect and FieldEnc are not stored.
void WriteProfile(pugi::xml_node fi, const TXMlNodeData& d, int id) {
  fi.append_attribute("ID").set_value(std::to_string(id).c_str());
  fi.append_attribute("Format").set_value(WideToUtf8(d.Format).c_str());
  fi.append_attribute("FourCC").set_value(WideToUtf8(d.FourCC).c_str());
  AddText(fi, "Resolution", d.ResolutionList);
  AddText(fi, "VideoBitrate", d.VideoBitrateList);
  AddText(fi, "AudioBitrate", d.AudioBitrateList);
  AddText(fi, "FrameRate", d.FrameRateList);
  AddText(fi, "Description", d.Description);
  AddText(fi, "SampleRate", d.SampleRateList);
  AddText(fi, "Channel", d.ChannelList);
  AddText(fi, "AudioEnclist", d.AudioEnclist);
  AddText(fi, "VideoEnclist", d.VideoEnclist);
  pugi::xml_node enc = fi.append_child("EncParam");
  AddNumber(enc, "Width", d.Width);
  AddNumber(enc, "Height", d.Height);
  AddNumber(enc, "VideoBitrate", d.VideoBitrate);
  // The cast truncates toward zero, so half is added away from zero first to round to the nearest
  // whole number: 29969.7 becomes 29970.2 and is written as 29970.
  AddNumber(enc, "FrameRate", static_cast<long long>(d.FrameRate + (d.FrameRate < 0 ? -0.5 : 0.5)));
  AddNumber(enc, "SampleRate", d.SampleRate);
  AddNumber(enc, "AudioBitrate", d.AudioBitrate);
  AddNumber(enc, "Channels", d.Channels);
  AddNumber(enc, "Interpolation", d.Interpolation);
  AddNumber(enc, "ResizeStyle", d.ResizeStyle);
  AddNumber(enc, "Zoom", d.Zoom);
  AddNumber(enc, "VFourcc", d.VFourcc);
  AddNumber(enc, "AFourcc", d.AFourcc);
  AddNumber(enc, "Norm", d.Norm);
  AddText(enc, "AudioEncoder", d.AudioEncoder);
  AddText(enc, "VideoEncoder", d.VideoEncoder);
}

// What the getters hand out for an index outside the list: ID "0", with the other fields at their
// defaults.
TXMlNodeData EmptyRecord() {
  TXMlNodeData r;
  r.ID.assign(1, u'0');
  return r;
}

// Gives no number unless the ID is exactly four characters long and parses as an integer, so IDs
// of another shape do not count when NextUserID looks for the largest.
std::optional<int> UserNumber(std::u16string_view id) {
  std::int32_t n = 0;
  if (id.size() != 4 || !ParseInt(WideToUtf8(id), n)) return std::nullopt;
  return n;
}

}  // namespace

struct TXMLProductionFormat::Impl {
  std::string folder;      // of "Format.dat"
  std::string userFolder;  // of "Profiles/UserFormat.Xml"
  bool open = false;
  std::vector<TXMlNodeData> builtin;
  pugi::xml_document userDoc;
  std::vector<TXMlNodeData> user;
  std::vector<pugi::xml_node> userNodes;  // the readable items, in list order

  // Reads the FormatInfo items of a Product root; unreadable ones are logged and skipped.
  static void ReadList(const pugi::xml_node& root, const std::string& file, std::vector<TXMlNodeData>& out,
                       std::vector<pugi::xml_node>* nodes) {
    // Both lists are cleared and filled in step, so user[i] and userNodes[i] stay the same
    // profile; DeleteUser relies on this. A null root has no children and simply gives empty
    // lists. Skipped items remain in the document, so a later save writes them back.
    out.clear();
    if (nodes) nodes->clear();
    int index = 0;
    for (pugi::xml_node fi : root.children("FormatInfo")) {
      TXMlNodeData d;
      std::string why;
      if (ReadProfile(fi, d, &why)) {
        out.push_back(std::move(d));
        if (nodes) nodes->push_back(fi);
      } else {
        PZLog("Profile " + std::to_string(index) + " of " + file + " skipped: " + why + " missing or not a number");
      }
      // Counts skipped items as well, so the number in the log is the item's zero-based position
      // in the file: a bad second item is reported as 1.
      ++index;
    }
  }

  // Builds an empty document in memory; nothing reaches the disk before the next save. The Product
  // root must exist, because AddUser appends below it and appending to a null node does nothing.
  // The reset invalidates any node handles into the old document.
  void NewUserDoc() {
    userDoc.reset();
    pugi::xml_node decl = userDoc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    decl.append_attribute("standalone") = "yes";
    userDoc.append_child("Product");
  }

  // Ends with a usable document in each case: the parsed file, or a new empty one when there was
  // no file or it could not be used.
  void OpenUser() {
    const std::string path = userFolder + kUserFile;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      fs::create_directories(userFolder + kUserFolder, ec);
      NewUserDoc();
      return;
    }
    // The user's own file: a FIFO, a link or a huge file there is not it.
    std::string bytes;
    std::string why;
    if (!platform::ReadRegularFile(path, bytes, platform::Link::Refuse)) {
      why = platform::ReadFailureText(errno);
    } else {
      pugi::xml_parse_result res = userDoc.load_buffer(bytes.data(), bytes.size());
      if (!res)
        why = res.description();
      else if (!userDoc.child("Product"))
        why = "no Product root";
    }
    if (!why.empty()) {
      // Keep what the user had: move the file aside, never over it.
      std::string aside = path + ".unreadable";
      // Looks for a name not yet taken: first ".unreadable", then ".unreadable1", ".unreadable2"
      // and so on.
      for (int n = 1; fs::exists(aside, ec) && n < 1000; ++n) aside = path + ".unreadable" + std::to_string(n);
      fs::rename(path, aside, ec);
      PZLog("User profiles " + path + " cannot be read (" + why + "); moved to " + aside);
      NewUserDoc();
      return;
    }
    // Reached only with a parsed document that has a Product root.
    ReadList(userDoc.child("Product"), path, user, &userNodes);
  }
};

TXMLProductionFormat::TXMLProductionFormat(std::string programFolder, std::string userFolder)
    : d_(std::make_unique<Impl>()) {
  // Paths are built by plain concatenation, so a folder must end in a slash. An empty one is left
  // empty, since a lone slash would mean the root folder.
  const auto withSlash = [](std::string f) {
    if (!f.empty() && f.back() != '/') f += '/';
    return f;
  };
  // What the store writes goes where the program keeps its files, which a
  // test run points at a scratch folder; the shipped profiles stay where they are.
  if (userFolder.empty()) userFolder = programFolder.empty() ? platform::AppFolder() : programFolder;
  // programFolder is moved from here, so the default for userFolder has to be taken from it before
  // this line.
  d_->folder = withSlash(programFolder.empty() ? platform::ProgramFolder() : std::move(programFolder));
  d_->userFolder = withSlash(std::move(userFolder));
  const std::string builtinPath = BuiltinPath();
  pugi::xml_document doc;
  std::string bytes;
  if (!platform::ReadRegularFile(builtinPath, bytes)) {
    PZLog("Profiles " + builtinPath + " cannot be read: " + platform::ReadFailureText(errno));
    // Leaving with open false also skips the user's profiles. SaveAll then refuses to run, which
    // keeps the still empty document from replacing the user's file.
    return;
  }
  pugi::xml_parse_result res = doc.load_buffer(bytes.data(), bytes.size());
  if (!res) {
    PZLog("Profiles " + builtinPath + " cannot be read: " + res.description());
    return;
  }
  // Set as soon as the XML parses, so a file without readable profiles still counts as open, with
  // a count of 0.
  d_->open = true;
  Impl::ReadList(doc.child("Product"), builtinPath, d_->builtin, nullptr);
  d_->OpenUser();
}

TXMLProductionFormat::~TXMLProductionFormat() = default;

bool TXMLProductionFormat::IsOpen() const { return d_->open; }
int TXMLProductionFormat::BuiltinCount() const { return static_cast<int>(d_->builtin.size()); }
int TXMLProductionFormat::UserCount() const { return static_cast<int>(d_->user.size()); }

void TXMLProductionFormat::GetBuiltin(int index, TXMlNodeData& out) const {
  out = index >= 0 && index < BuiltinCount() ? d_->builtin[static_cast<std::size_t>(index)] : EmptyRecord();
}

void TXMLProductionFormat::GetUser(int index, TXMlNodeData& out) const {
  out = index >= 0 && index < UserCount() ? d_->user[static_cast<std::size_t>(index)] : EmptyRecord();
}

bool TXMLProductionFormat::FindByID(std::u16string_view id, TXMlNodeData& data) const {
  if (!d_->open) return false;
  // The first character alone picks the list, and an empty ID goes to the built-in one. If an ID
  // occurs twice, the first in list order wins.
  const auto& list = !id.empty() && id.front() == u'9' ? d_->user : d_->builtin;
  for (const TXMlNodeData& p : list) {
    if (p.ID == id) {
      // Saved before the whole record is overwritten and put back after it, since these three
      // belong to the caller and not to the stored profile.
      const auto formate = data.Formate, aspect = data.Aspect, fieldEnc = data.FieldEnc;
      data = p;
      data.Formate = formate;
      data.Aspect = aspect;
      data.FieldEnc = fieldEnc;
      return true;
    }
  }
  return false;
}

bool TXMLProductionFormat::UserIDExists(std::u16string_view id) const {
  return d_->open && std::any_of(d_->user.begin(), d_->user.end(), [&](const auto& p) { return p.ID == id; });
}

// With 9000 and 9005 in use the result is 9006, so the gap is left alone. With 9001 and 9999 the
// next would be 10000, so the search restarts at the bottom and finds 9000.
int TXMLProductionFormat::NextUserID() const {
  std::set<int> used;
  for (const TXMlNodeData& p : d_->user)
    if (auto n = UserNumber(p.ID)) used.insert(*n);
  if (used.empty()) return kFirstUserProfileId;
  // The set is sorted, so its last element is the largest. The lower bound matters when only
  // smaller numbers are present: 1234 alone gives 9000, not 1235.
  const int next = std::max(*used.rbegin() + 1, kFirstUserProfileId);
  if (next <= kLastUserProfileId) return next;
  for (int id = kFirstUserProfileId; id <= kLastUserProfileId; ++id)
    if (!used.count(id)) return id;
  return -1;
}

bool TXMLProductionFormat::AddUser(const TXMlNodeData& data) {
  if (!d_->open) return false;
  const int id = NextUserID();
  if (id < 0) {
    PZLog("No free user profile ID is left");
    return false;
  }
  pugi::xml_node fi = d_->userDoc.child("Product").append_child("FormatInfo");
  WriteProfile(fi, data, id);
  if (!SaveAll()) {
    // SaveAll rebuilt the lists with the new node in them even though the write failed. After
    // removing the node they must be rebuilt again, or userNodes would keep a handle to a deleted
    // node.
    d_->userDoc.child("Product").remove_child(fi);
    Impl::ReadList(d_->userDoc.child("Product"), UserPath(), d_->user, &d_->userNodes);
    return false;
  }
  return true;
}

bool TXMLProductionFormat::DeleteUser(std::u16string_view id) {
  if (!d_->open) return false;
  for (std::size_t i = 0; i < d_->user.size(); ++i) {
    if (d_->user[i].ID != id) continue;
    // Copies the handle, the node's content and its next sibling before the removal, because the
    // handle is dead afterwards and a failed save needs all of this to restore the profile in
    // place.
    pugi::xml_node node = d_->userNodes[i];
    pugi::xml_document keep;
    keep.append_copy(node);
    pugi::xml_node next = node.next_sibling();
    d_->userDoc.child("Product").remove_child(node);
    if (!SaveAll()) {
      // Put it back where it was, so memory and disk still agree.
      pugi::xml_node root = d_->userDoc.child("Product");
      // No next sibling means the deleted profile was the last one, so it goes back at the end.
      if (next)
        root.insert_copy_before(keep.first_child(), next);
      else
        root.append_copy(keep.first_child());
      Impl::ReadList(root, UserPath(), d_->user, &d_->userNodes);
      return false;
    }
    // Must leave the loop here: SaveAll has rebuilt the lists it runs over. Only the first profile
    // with this ID is deleted.
    return true;
  }
  return false;
}

bool TXMLProductionFormat::SaveAll() {
  if (!d_->open) return false;
  std::error_code ec;
  // The error code is ignored because a missing folder makes the open below fail, which is
  // reported there.
  fs::create_directories(d_->userFolder + kUserFolder, ec);
  std::ostringstream text;
  d_->userDoc.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
  const std::string bytes = text.str();
  QSaveFile file(QString::fromStdString(UserPath()));
  // QSaveFile writes to a temporary file and replaces the real one only in commit(). The chain
  // stops at the first failure, so a short write is never committed and the old file stays intact.
  bool ok = file.open(QIODevice::WriteOnly) &&
            file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size()) &&
            file.commit();
  if (!ok) PZLog("User profiles " + UserPath() + " cannot be written: " + file.errorString().toStdString());
  // Rebuilds from the document in memory, after a failed write too, so a caller that then undoes
  // its edit has to call ReadList again.
  Impl::ReadList(d_->userDoc.child("Product"), UserPath(), d_->user, &d_->userNodes);
  return ok;
}

std::string TXMLProductionFormat::BuiltinPath() const { return d_->folder + kBuiltinFile; }
std::string TXMLProductionFormat::UserPath() const { return d_->userFolder + kUserFile; }
