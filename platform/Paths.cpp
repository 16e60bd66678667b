#include "platform/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/PrivateFolder.h"

namespace platform {
namespace {

// The override lives in the environment so that every copy of this library in
// a process (the program and each shared library link it) sees the same one.
constexpr const char* kAppFolderVariable = "QW_APP_FOLDER_FOR_TESTING";

std::string WithSlash(std::string s) {
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

}  // namespace

std::string ProgramPath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string ProgramFolder() {
  const std::string exe = ProgramPath();
  const auto slash = exe.rfind('/');
  return slash == std::string::npos ? "./" : exe.substr(0, slash + 1);
}

std::string AppFolder() {
  const char* v = std::getenv(kAppFolderVariable);
  if (v && *v) return WithSlash(v);
  return ProgramFolder();
}

void SetAppFolderForTesting(const std::string& folder) {
  if (folder.empty())
    ::unsetenv(kAppFolderVariable);
  else
    ::setenv(kAppFolderVariable, folder.c_str(), 1);
}

std::string CheckedPrivateFolder(const std::string& path, bool create) {
  if (path.empty() || path[0] != '/') return {};
  if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return {};
  return WithSlash(path);
}

std::string RuntimeFolder() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    std::string p = xdg;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (auto ok = CheckedPrivateFolder(p, false); !ok.empty()) return ok;
  }
  return CheckedPrivateFolder("/tmp/quarrow-" + std::to_string(::geteuid()), true);
}

}  // namespace platform
