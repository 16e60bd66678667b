#include "platform/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/FolderRule.h"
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

namespace {

std::string WithoutSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The user's cache folder, made when missing; empty (and `why`) when it is not
// one that only we (or root) can write into, or another user can change a
// folder above it.
std::string CacheFolder(std::string& why) {
  std::string base;
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && c[0] == '/') {
    base = WithoutSlash(c);
  } else {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
      home = h;
    } else {
      struct passwd pw {};
      struct passwd* found = nullptr;
      std::vector<char> buf(16384);
      if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir &&
          pw.pw_dir[0] == '/')
        home = pw.pw_dir;
    }
    if (home.empty()) {
      why = "no home folder is known (HOME is not set)";
      return {};
    }
    base = WithoutSlash(home) + "/.cache";
  }
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "the cache folder " + base + " cannot be made: " + std::strerror(errno);
    return {};
  }
  // Another account able to write there could make our folder first.
  std::string reason;
  const std::string real = OnlyUsOrRootCanChange(base, &reason);
  if (real.empty()) why = "the cache folder " + base + " is not safe: " + reason;
  return real;
}

}  // namespace

std::string RuntimeFolder(std::string* why) {
  std::string reason;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    const std::string given = WithoutSlash(xdg);
    if (!CheckedPrivateFolder(given, false).empty()) {
      if (auto real = OnlyUsOrRootCanChange(given, &reason); !real.empty()) {
        if (auto ok = CheckedPrivateFolder(real, false); !ok.empty()) return ok;
      }
    }
  }
  const std::string cache = CacheFolder(reason);
  if (!cache.empty()) {
    const std::string folder = cache + "/quarrow-runtime";
    if (auto ok = CheckedPrivateFolder(folder, true); !ok.empty()) return ok;
    reason = folder + " is not this user's own private folder (a link, another owner or open to others)";
  }
  if (why) *why = "no private runtime folder: XDG_RUNTIME_DIR is not set to one and " + reason;
  return {};
}

}  // namespace platform
