// libFuzzer target: bytes as "Config.xml" (the settings store) and as a
// read-only data store, opened, read and written back.
// Scratch files live under $TMPDIR, which the runner owns.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "outside/log/PZLog.h"

namespace {
const std::string& Folder() {
  static const std::string folder = [] {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/fuzz-settings-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl + "/";
  }();
  return folder;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = Folder() + "Config.xml";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  ConfigFileHandle h = ConfigFileInit(path);
  char16_t buffer[64];
  ConfigGetStrEx(h, "System.DownloadPath", buffer, sizeof buffer);
  ConfigGetStrPtr(h, "System.Language");
  ConfigFileDestroy(h);

  InitGlobalConfig(path);
  int i = 0;
  double d = 0;
  PZGetConfigInt("System.DowmloadCount", &i);
  PZGetConfigDbl("System.Frame", &d);
  PZGetConfigStrPtr("System.DownloadPath");
  PZSetConfigInt("System.DowmloadCount", i + 1);
  ShutdownGlobalConfig();

  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Folder(), ec)) std::filesystem::remove(e.path(), ec);
  return 0;
}
