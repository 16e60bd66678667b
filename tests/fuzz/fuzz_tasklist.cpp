// libFuzzer target: bytes as "TaskList.xml", opened and every node read, one
// task changed and one deleted; the saved list must say in its declaration,
// read as the XML library reads it, what its bytes are; opened again, every
// task must read as it did before the save, and saved as it is, the list
// must give the same bytes. Scratch files live under $TMPDIR, which the
// runner owns.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/TaskListFile.h"

// Durability is not what is fuzzed: on a disk the two syncs of every save
// held the run to some twenty inputs a second. This binary's own fsync
// stands in for the C library's.
extern "C" int fsync(int) { return 0; }

namespace {
const std::string& Folder() {
  static const std::string folder = [] {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/fuzz-tasklist-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl + "/";
  }();
  return folder;
}

std::string Saved() {
  std::ifstream in(Folder() + "TaskList.xml", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

[[noreturn]] void Stop(const char* why, const std::string& saved) {
  std::fprintf(stderr, "%s:\n", why);
  std::fwrite(saved.data(), 1, saved.size(), stderr);
  std::fprintf(stderr, "\n----\n");
  std::abort();
}

// A saved list is UTF-16 with its byte-order mark or UTF-8; its first node is
// its declaration, which has a version and names no other encoding: other
// XML readers refuse a lie. The declaration is read as the XML library reads
// it, attribute by attribute.
bool DeclarationIsTrue(const std::string& saved) {
  const bool utf16 = saved.starts_with("\xFF\xFE");
  pugi::xml_document doc;
  doc.load_buffer(saved.data(), saved.size(), pugi::parse_declaration | pugi::parse_comments | pugi::parse_pi,
                  utf16 ? pugi::encoding_utf16_le : pugi::encoding_utf8);
  const pugi::xml_node decl = doc.first_child();
  if (decl.type() != pugi::node_declaration || std::strcmp(decl.name(), "xml") != 0) return false;
  if (!std::string_view(decl.attribute("version").value()).starts_with("1.")) return false;
  const pugi::xml_attribute encoding = decl.attribute("encoding");
  if (!encoding) return true;
  std::string name = encoding.value();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == (utf16 ? "utf-16" : "utf-8");
}

// Every task of the list as it reads, byte for byte.
std::vector<TTaskRecord> Tasks(const TXMLTaskList& list) {
  std::vector<TTaskRecord> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.GetByIndex(i));
  return out;
}

bool Same(const std::vector<TTaskRecord>& a, const std::vector<TTaskRecord>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = Folder() + "TaskList.xml";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  bool saved = false;
  std::vector<TTaskRecord> before;
  {
    TXMLTaskList list(Folder());
    const int n = list.Count();
    for (int i = 0; i < n && i < 64; ++i) {
      TTaskRecord rec = list.GetByIndex(i);
      TTaskRecord found{};
      list.FindByID(FieldView(rec.ID), found);
      if (i == 0) list.Update(FieldView(rec.ID), rec);  // written back and read again
    }
    if (n > 2) list.DeleteAt(1);
    saved = list.SaveAndReload();
    before = Tasks(list);
  }
  if (saved) {
    const std::string first = Saved();
    if (!DeclarationIsTrue(first)) Stop("the declaration does not say what the bytes are", first);
    {
      TXMLTaskList list(Folder());
      if (!list.SetAsidePath().empty() || !list.SaveAndReload()) Stop("the saved list was not read back", first);
      if (!Same(Tasks(list), before)) Stop("a task reads otherwise after the save", first);
    }
    if (const std::string second = Saved(); second != first) {
      std::fprintf(stderr, "a second save changed the file, from:\n");
      std::fwrite(first.data(), 1, first.size(), stderr);
      Stop("\n----\nto", second);
    }
  }
  // What was set aside or written goes, so every run starts alike.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Folder(), ec)) std::filesystem::remove(e.path(), ec);
  return 0;
}
