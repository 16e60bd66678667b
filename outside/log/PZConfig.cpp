// The settings store on "Config.xml" and the read-only data stores ("Sys.dat").
// Both files: <Config><Value name="System.X" type="int|str|dbl">text</Value></Config>, UTF-8.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <pugixml.hpp>

#include "common/WideFileUtils.h"
#include "outside/log/PZLog.h"
#include "outside/log/PZLogInternal.h"
#include "platform/Fd.h"
#include "platform/RegularFile.h"

namespace {

constexpr const char* kInt = "int";
constexpr const char* kStr = "str";
constexpr const char* kDbl = "dbl";

// Values keep their type and text exactly as read, so an entry this program
// cannot interpret is written back unchanged instead of being dropped.
struct Entry {
  std::string type;
  std::string text;
};
using Values = std::map<std::string, Entry, std::less<>>;

enum class ReadResult { Ok, Missing, Unreadable, Unparseable };

// Far above any real store; what is larger is not a store.
constexpr std::size_t kMaxStoreBytes = 16u << 20;

ReadResult ReadFile(const std::string& path, std::string& out, platform::Link link) {
  if (platform::ReadRegularFile(path, out, link, kMaxStoreBytes)) return ReadResult::Ok;
  return errno == ENOENT ? ReadResult::Missing : ReadResult::Unreadable;
}

ReadResult LoadValues(const std::string& path, Values& values, std::string& why, platform::Link link) {
  values.clear();
  std::string bytes;
  ReadResult r = ReadFile(path, bytes, link);
  if (r != ReadResult::Ok) {
    if (r == ReadResult::Unreadable) why = platform::ReadFailureText(errno, kMaxStoreBytes);
    return r;
  }
  pugi::xml_document doc;
  // No line-end normalisation: a text with a CR must read back as it was set.
  pugi::xml_parse_result parsed =
      doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default & ~pugi::parse_eol, pugi::encoding_utf8);
  if (!parsed) {
    why = std::string(parsed.description()) + " at byte " + std::to_string(parsed.offset);
    return ReadResult::Unparseable;
  }
  pugi::xml_node root = doc.document_element();
  if (std::strcmp(root.name(), "Config") != 0) {
    why = std::string("root element is <") + root.name() + ">, not <Config>";
    return ReadResult::Unparseable;
  }
  for (pugi::xml_node v : root.children("Value")) {
    const char* name = v.attribute("name").value();
    if (*name == 0) continue;
    values[name] = Entry{v.attribute("type").value(), v.text().get()};
  }
  return ReadResult::Ok;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  text = Trim(text);
  if (text.empty()) return false;
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = v;
  return true;
}

std::string FormatInt(int value) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

// Shortest text that reads back as the same double, in any locale.
std::string FormatDouble(double value) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string Serialize(const Values& values) {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = doc.append_child("Config");
  for (const auto& [name, e] : values) {
    pugi::xml_node v = root.append_child("Value");
    v.append_attribute("name") = name.c_str();
    v.append_attribute("type") = e.type.c_str();
    v.text().set(e.text.c_str());
  }
  struct Writer : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
  } w;
  doc.save(w, "  ", pugi::format_default, pugi::encoding_utf8);
  return std::move(w.out);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Temporary file in the same folder, fsync, rename over the old file, fsync the
// folder: a crash at any point leaves either the old or the new whole file.
bool AtomicWrite(const std::string& path, const std::string& content, std::string& why) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  // Private: the settings name what the user watched and where it went.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    why = "cannot create " + tmp + ": " + std::strerror(errno);
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0 && platform::WriteWhole(fd, content) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    why = "cannot write " + path + ": " + std::strerror(err);
    return false;
  }
  int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// A process killed while saving leaves its temporary file behind; remove those
// whose writer no longer runs.
void RemoveStaleTemporaries(const std::string& path) {
  std::string prefix = path.substr(path.rfind('/') + 1) + ".tmp.";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(FolderOf(path), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    int pid = 0;
    if (!ParseNumber(std::string_view(name).substr(prefix.size()), pid) || pid <= 0) continue;
    if (pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
  }
}

// ---- the settings store

struct Store {
  std::string path;
  Values values;
  bool dirty = false;  // the file lags behind (an earlier write failed)
};

std::mutex g_storeMu;
std::unique_ptr<Store> g_store;

bool SaveLocked(Store& s) {
  std::string why;
  if (!AtomicWrite(s.path, Serialize(s.values), why)) {
    s.dirty = true;
    PZLog("Settings: " + why);
    return false;
  }
  s.dirty = false;
  return true;
}

void SetValue(std::string_view key, const char* type, std::string text) {
  std::lock_guard<std::mutex> lock(g_storeMu);
  if (!g_store) {
    PZLog("Settings: store not open, " + std::string(key) + " not saved");
    return;
  }
  auto it = g_store->values.find(key);
  if (it != g_store->values.end() && it->second.type == type && it->second.text == text && !g_store->dirty)
    return;  // unchanged: spare the disk a write
  g_store->values[std::string(key)] = Entry{type, std::move(text)};
  SaveLocked(*g_store);
}

const Entry* FindLocked(std::string_view key, const char* type) {
  if (!g_store) return nullptr;
  auto it = g_store->values.find(key);
  if (it == g_store->values.end() || it->second.type != type) return nullptr;
  return &it->second;
}

// ---- read-only data stores; handles are numbers that are never reused, so a
// closed handle cannot reach a store opened later.

std::mutex g_filesMu;
std::map<std::uintptr_t, Values> g_files;
std::uintptr_t g_nextHandle = 1;

}  // namespace

bool InitGlobalConfig(const std::string& path, int, int, int) {
  std::string full = pzlog::ResolvePath(path);
  auto store = std::make_unique<Store>();
  store->path = full;
  RemoveStaleTemporaries(full);
  std::string why;
  // The store is this program's own file: a link or FIFO there is not it.
  ReadResult r = LoadValues(full, store->values, why, platform::Link::Refuse);
  if (r == ReadResult::Unparseable || r == ReadResult::Unreadable) {
    // Never overwrite a file we could not read: keep it for the user.
    std::string bad = platform::MoveAside(full);
    if (!bad.empty())
      PZLog("Settings: " + full + " cannot be used (" + why + "); kept as " + bad + ", starting empty");
    else
      PZLog("Settings: " + full + " cannot be used (" + why + ") nor moved aside: " + std::strerror(errno));
    store->values.clear();
  }

  std::lock_guard<std::mutex> lock(g_storeMu);
  if (g_store && g_store->dirty) SaveLocked(*g_store);
  g_store = std::move(store);
  return r == ReadResult::Ok || r == ReadResult::Missing;
}

bool PZGetConfigInt(std::string_view key, int* value) {
  if (!value) return false;
  std::lock_guard<std::mutex> lock(g_storeMu);
  const Entry* e = FindLocked(key, kInt);
  return e && ParseNumber(e->text, *value);
}

bool PZGetConfigDbl(std::string_view key, double* value) {
  if (!value) return false;
  std::lock_guard<std::mutex> lock(g_storeMu);
  const Entry* e = FindLocked(key, kDbl);
  return e && ParseNumber(e->text, *value);
}

std::optional<std::u16string> PZGetConfigStrPtr(std::string_view key) {
  std::lock_guard<std::mutex> lock(g_storeMu);
  const Entry* e = FindLocked(key, kStr);
  if (!e) return std::nullopt;
  return Utf8ToWide(e->text);
}

void PZSetConfigInt(std::string_view key, int value) { SetValue(key, kInt, FormatInt(value)); }

void PZSetConfigStr(std::string_view key, std::u16string_view value) { SetValue(key, kStr, WideToUtf8(value)); }

void PZSetConfigDbl(std::string_view key, double value) { SetValue(key, kDbl, FormatDouble(value)); }

bool PZConfigFlush() {
  std::lock_guard<std::mutex> lock(g_storeMu);
  return g_store && SaveLocked(*g_store);
}

void ShutdownGlobalConfig() {
  std::lock_guard<std::mutex> lock(g_storeMu);
  if (g_store && g_store->dirty) SaveLocked(*g_store);
  g_store.reset();
}

ConfigFileHandle ConfigFileInit(const std::string& path, int, int, int) {
  std::string full = pzlog::ResolvePath(path);
  Values values;
  std::string why;
  ReadResult r = LoadValues(full, values, why, platform::Link::Follow);
  if (r != ReadResult::Ok) {
    PZLog("Data store " + full + " cannot be read" + (why.empty() ? std::string() : ": " + why));
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_filesMu);
  std::uintptr_t id = g_nextHandle++;
  g_files.emplace(id, std::move(values));
  return reinterpret_cast<ConfigFileHandle>(id);
}

namespace {
// The value of `key` as a text, whatever its type: a data store holds texts.
std::optional<std::string> DataValue(ConfigFileHandle h, std::string_view key) {
  std::lock_guard<std::mutex> lock(g_filesMu);
  auto f = g_files.find(reinterpret_cast<std::uintptr_t>(h));
  if (f == g_files.end()) return std::nullopt;
  auto it = f->second.find(key);
  if (it == f->second.end()) return std::nullopt;
  return it->second.text;
}
}  // namespace

std::optional<std::u16string> ConfigGetStrPtr(ConfigFileHandle h, std::string_view key) {
  std::optional<std::string> v = DataValue(h, key);
  if (!v) return std::nullopt;
  return Utf8ToWide(*v);
}

bool ConfigGetStrEx(ConfigFileHandle h, std::string_view key, char16_t* buffer, int bytes) {
  if (!buffer || bytes < 2) return false;
  size_t room = static_cast<size_t>(bytes) / 2 - 1;
  std::optional<std::u16string> v = ConfigGetStrPtr(h, key);
  if (!v) {
    buffer[0] = 0;
    return false;
  }
  size_t n = std::min(room, v->size());
  // Never end on the first half of a surrogate pair.
  if (n > 0 && n < v->size() && (*v)[n - 1] >= 0xD800 && (*v)[n - 1] <= 0xDBFF) --n;
  std::memcpy(buffer, v->data(), n * sizeof(char16_t));
  buffer[n] = 0;
  return true;
}

void ConfigFileDestroy(ConfigFileHandle h) {
  std::lock_guard<std::mutex> lock(g_filesMu);
  g_files.erase(reinterpret_cast<std::uintptr_t>(h));
}
