// libFuzzer target: bytes as "TaskList.xml", opened and every node read, one
// task changed and one deleted; the saved list must say in its declaration
// what its bytes are, and opened again and saved as it is, it must give the
// same bytes. Scratch files live under $TMPDIR, which the runner owns.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/TaskListFile.h"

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

// A saved list is UTF-16 with its byte-order mark or UTF-8, and its
// declaration names no other encoding: other XML readers refuse a lie. (The
// name "encoding" is as XML spells it; the encoding's own name is in any case.)
bool DeclarationIsTrue(const std::string& saved) {
  const bool utf16 = saved.starts_with("\xFF\xFE");
  std::string head;
  // Up to the first ">", as ASCII; any other character is a "?".
  for (std::size_t i = utf16 ? 2 : 0; i + (utf16 ? 1 : 0) < saved.size(); i += utf16 ? 2 : 1) {
    const unsigned c =
        static_cast<unsigned char>(saved[i]) | (utf16 ? static_cast<unsigned char>(saved[i + 1]) << 8 : 0u);
    if (c == '>') break;
    head.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  // The XML library takes "<?XML" for a declaration too.
  std::string open = head.substr(0, 6);
  for (char& c : open) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (open != "<?xml ") return false;
  const std::size_t at = head.find(" encoding=\"");
  if (at == std::string::npos) return true;
  std::string name = head.substr(at + 11, head.find('"', at + 11) - (at + 11));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == (utf16 ? "utf-16" : "utf-8");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = Folder() + "TaskList.xml";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  bool saved = false;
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
  }
  if (saved) {
    const std::string first = Saved();
    if (!DeclarationIsTrue(first)) {
      std::fprintf(stderr, "the declaration does not say what the bytes are:\n");
      std::fwrite(first.data(), 1, first.size(), stderr);
      std::abort();
    }
    {
      TXMLTaskList list(Folder());
      if (!list.SetAsidePath().empty() || !list.SaveAndReload()) std::abort();
    }
    if (const std::string second = Saved(); second != first) {
      std::fprintf(stderr, "a second save changed the file, from and to:\n");
      std::fwrite(first.data(), 1, first.size(), stderr);
      std::fprintf(stderr, "\n----\n");
      std::fwrite(second.data(), 1, second.size(), stderr);
      std::fprintf(stderr, "\n----\n");
      std::abort();
    }
  }
  // What was set aside or written goes, so every run starts alike.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Folder(), ec)) std::filesystem::remove(e.path(), ec);
  return 0;
}
