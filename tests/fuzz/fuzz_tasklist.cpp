// libFuzzer target: bytes as "TaskList.xml", opened and every node read.
// Scratch files live under $TMPDIR, which the runner owns.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = Folder() + "TaskList.xml";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  {
    TXMLTaskList list(Folder());
    const int n = list.Count();
    for (int i = 0; i < n && i < 64; ++i) {
      TTaskRecord rec = list.GetByIndex(i);
      TTaskRecord found{};
      list.FindByID(FieldView(rec.ID), found);
      if (i == 0) list.Update(FieldView(rec.ID), rec);  // written back and read again
    }
  }
  // What was set aside or written goes, so every run starts alike.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Folder(), ec)) std::filesystem::remove(e.path(), ec);
  return 0;
}
