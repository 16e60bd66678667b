#include "core/TaskFiles.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "outside/log/PZLog.h"

int TTaskFiles::OpenTaskFolder(const std::string& path, std::string& base, std::string& why) const {
  const std::size_t slash = path.rfind('/');
  if (path.empty() || path.front() != '/' || slash == std::string::npos) {
    why = "not an absolute path";
    return -1;
  }
  base = path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    why = "not a file name";
    return -1;
  }
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat dst {};
  if (dir < 0 || ::fstat(dir, &dst) != 0) {
    why = std::string("its folder cannot be opened: ") + std::strerror(errno);
    if (dir >= 0) ::close(dir);
    return -1;
  }
  // Compared as folders, not as texts: the download folder may be reached
  // through a link of the user's, and "a/../b" must not pass for "a".
  auto same = [&](const std::string& folder) {
    struct stat fst {};
    return ::stat(folder.c_str(), &fst) == 0 && S_ISDIR(fst.st_mode) && fst.st_dev == dst.st_dev &&
           fst.st_ino == dst.st_ino;
  };
  if (std::any_of(downloadFolders_.begin(), downloadFolders_.end(), same)) return dir;
  const auto earlier = std::find_if(earlierFolders_.begin(), earlierFolders_.end(), same);
  if (earlier != earlierFolders_.end()) {
    // The folder as opened, the one the action goes through, and the way to it.
    if (!OthersCanWrite(dst.st_uid, dst.st_mode, dst.st_gid) && WayIsOurs(*earlier)) return dir;
    ::close(dir);
    why = "its folder, an earlier download folder, can be changed by another account";
    return -1;
  }
  ::close(dir);
  why = "not inside the download folder";
  return -1;
}

bool TTaskFiles::OthersCanWrite(uid_t owner, mode_t mode, gid_t group) {
  if (owner != ::geteuid() || (mode & S_IWOTH)) return true;
  if (!(mode & S_IWGRP)) return false;
  // A group of the user's own name with no other member (a private group,
  // as many systems make for each account) lets no one else in.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* me = nullptr;
  struct group gr {};
  struct group* g = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size() / 2, &me) != 0 || !me) return true;
  if (::getgrgid_r(group, &gr, buf.data() + buf.size() / 2, buf.size() / 2, &g) != 0 || !g) return true;
  if (std::strcmp(g->gr_name, me->pw_name) != 0) return true;
  for (char** member = g->gr_mem; member && *member; ++member)
    if (std::strcmp(*member, me->pw_name) != 0) return true;
  return false;
}

bool TTaskFiles::WayIsOurs(const std::string& folder) {
  // Every folder above it, as written and as the links lead: another
  // account able to rename an entry there could put another folder in its
  // place. Root's folders, and folders where only an entry's owner may
  // rename it (sticky, as /tmp), cannot be changed so.
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) return false;
  const std::string resolved(real);
  std::free(real);
  for (std::string path : {folder, resolved}) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (std::size_t slash; (slash = path.rfind('/')) != std::string::npos;) {
      path = slash == 0 ? "/" : path.substr(0, slash);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return false;
      const bool ours = st.st_uid == ::geteuid();
      if (!ours && st.st_uid != 0) return false;
      if (S_ISDIR(st.st_mode) && !(st.st_mode & S_ISVTX) &&
          (ours ? OthersCanWrite(st.st_uid, st.st_mode, st.st_gid) : (st.st_mode & (S_IWGRP | S_IWOTH)) != 0))
        return false;
      if (path == "/") break;
    }
  }
  return true;
}

std::vector<std::string> TTaskFiles::UsableFolders() const {
  std::vector<std::string> usable = downloadFolders_;
  for (const std::string& folder : earlierFolders_) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !OthersCanWrite(st.st_uid, st.st_mode, st.st_gid) &&
        WayIsOurs(folder))
      usable.push_back(folder);
  }
  return usable;
}

bool TTaskFiles::EntryAllowed(int folder, const std::string& base, bool mayBeMissing, std::string& why) {
  struct stat st {};
  if (::fstatat(folder, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT && mayBeMissing) return true;
    why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = S_ISLNK(st.st_mode) ? "a link" : "not a regular file";
    return false;
  }
  return true;
}

bool TTaskFiles::Allowed(const std::string& path, bool mayBeMissing, std::string_view action,
                         std::string* whyOut) const {
  std::string base;
  std::string why;
  const int dir = OpenTaskFolder(path, base, why);
  const bool ok = dir >= 0 && EntryAllowed(dir, base, mayBeMissing, why);
  if (dir >= 0) ::close(dir);
  if (!ok) PZLog("Task list: " + std::string(action) + " refused for " + path + ": " + why);
  if (!ok && whyOut) *whyOut = why;
  return ok;
}

bool TTaskFiles::Delete(const std::string& file) const {
  std::string base;
  std::string why;
  const int dir = OpenTaskFolder(file, base, why);
  // Checked and removed through the same opened folder, so a folder
  // swapped for a link in between cannot redirect the removal.
  bool result = dir >= 0 && EntryAllowed(dir, base, false, why) && ::unlinkat(dir, base.c_str(), 0) == 0;
  if (!result && dir >= 0 && why.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    result = EntryAllowed(dir, base, false, why) && ::unlinkat(dir, base.c_str(), 0) == 0;
    if (!result && why.empty()) why = std::strerror(errno);
  }
  if (dir >= 0) ::close(dir);
  if (!result && !why.empty()) PZLog("Task list: deleting the file refused for " + file + ": " + why);
  return result;
}

bool TTaskFiles::Move(const std::string& from, const std::string& to) const {
  std::string fromBase, toBase, why;
  const int fromDir = OpenTaskFolder(from, fromBase, why);
  const int toDir = fromDir >= 0 ? OpenTaskFolder(to, toBase, why) : -1;
  bool ok = toDir >= 0 && EntryAllowed(fromDir, fromBase, false, why) && EntryAllowed(toDir, toBase, true, why);
  if (ok) {
    ok = ::renameat2(fromDir, fromBase.c_str(), toDir, toBase.c_str(), RENAME_NOREPLACE) == 0;
    if (!ok && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the flag: a hard link also refuses an existing target.
      ok = ::linkat(fromDir, fromBase.c_str(), toDir, toBase.c_str(), 0) == 0;
      if (ok && ::unlinkat(fromDir, fromBase.c_str(), 0) != 0) {
        ::unlinkat(toDir, toBase.c_str(), 0);
        ok = false;
      }
    }
  } else {
    PZLog("Task list: renaming refused for " + from + " to " + to + ": " + why);
  }
  if (fromDir >= 0) ::close(fromDir);
  if (toDir >= 0) ::close(toDir);
  return ok;
}
