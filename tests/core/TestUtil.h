// Small helpers shared by the download-core tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tests/support/TestSupport.h"

namespace coretest {

// A fresh folder under the system's temporary folder, removed at the end;
// its path ends with a slash.
class TempDir {
 public:
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  testsupport::ScratchDir dir_{"qwcore"};
  std::string path_ = dir_.path().empty() ? std::string() : dir_.path().string() + "/";
};

using testsupport::ReadFile;

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace coretest
