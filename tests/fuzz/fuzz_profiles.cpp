// libFuzzer target: the profile store's reading of its XML files. The first
// byte picks which file the rest is: the built-in "Format.dat" (no user file)
// or the user's "Profiles/UserFormat.Xml" beside the shipped "Format.dat".
// Every record is then read back the ways the dialogs read them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "conversion/ProfileStore.h"

namespace fs = std::filesystem;

namespace {
std::string g_folder;
std::string g_shipped;

void Write(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void ReadAll(const TXMLProductionFormat& store) {
  TXMlNodeData d;
  for (int i = 0; i < store.BuiltinCount() && i < 64; ++i) {
    store.GetBuiltin(i, d);
    TXMlNodeData found;
    (void)store.FindByID(d.ID, found);
  }
  for (int i = 0; i < store.UserCount() && i < 64; ++i) {
    store.GetUser(i, d);
    (void)store.UserIDExists(d.ID);
  }
  store.GetBuiltin(-1, d);
  (void)store.NextUserID();
  (void)store.FindByID(u"9000", d);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  g_folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-profiles-" + std::to_string(getpid()) + "/";
  g_shipped = QW_SOURCE_DIR "/data/Format.dat";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::error_code ec;
  fs::remove_all(g_folder, ec);
  fs::create_directories(fs::path(g_folder) / "Profiles", ec);
  if (data[0] & 1) {
    fs::copy_file(g_shipped, fs::path(g_folder) / "Format.dat", ec);
    Write(fs::path(g_folder) / "Profiles" / "UserFormat.Xml", data + 1, size - 1);
  } else {
    Write(fs::path(g_folder) / "Format.dat", data + 1, size - 1);
  }
  const TXMLProductionFormat store(g_folder);
  ReadAll(store);
  return 0;
}
