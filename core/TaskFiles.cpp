/*
 * Deletes and renames task files, but only regular files lying in a download folder or in an
 * earlier one that still passes an ownership check. Each action first opens the file's folder and
 * matches it against the two lists, then checks the entry by its bare name relative to that open
 * descriptor. The removal or rename uses the same descriptor, so check and action concern one
 * folder. A refusal leaves its reason in a string, which ends up in the log.
 */
#include "core/TaskFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "outside/log/PZLog.h"
#include "platform/FolderRule.h"

// On success the caller owns the returned descriptor and must close it; on -1 `why` is set. For
// "/a/b.flv", `base` is "b.flv" and the folder opened is "/a".
int TTaskFiles::OpenTaskFolder(const std::string& path, std::string& base, std::string& why) const {
  const std::size_t slash = path.rfind('/');
  if (path.empty() || path.front() != '/' || slash == std::string::npos) {
    why = "not an absolute path";
    return -1;
  }
  base = path.substr(slash + 1);
  // These would name a folder rather than an entry in it; "/a/" gives an empty name.
  if (base.empty() || base == "." || base == "..") {
    why = "not a file name";
    return -1;
  }
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat dst {};
  if (dir < 0 || ::fstat(dir, &dst) != 0) {
    // The error text is taken before the close, which may change errno.
    why = std::string("its folder cannot be opened: ") + std::strerror(errno);
    if (dir >= 0) ::close(dir);
    return -1;
  }
  // Compared as folders, not as texts: the download folder may be reached
  // through a link of the user's, and "a/../b" must not pass for "a".
  auto same = [&](const std::string& folder) {
    struct stat fst {};
    // An inode number is unique only within one device, so both must match.
    return ::stat(folder.c_str(), &fst) == 0 && S_ISDIR(fst.st_mode) && fst.st_dev == dst.st_dev &&
           fst.st_ino == dst.st_ino;
  };
  // Only the folder itself matches, so a file in a subfolder is refused. A match here needs no
  // ownership check.
  if (std::any_of(downloadFolders_.begin(), downloadFolders_.end(), same)) return dir;
  // The folder as opened, the one the action goes through, must be one
  // whose way no other account can change, the way as written included.
  std::string reason;
  for (const std::string& earlier : earlierFolders_) {
    if (!same(earlier)) continue;
    std::string fault;
    const std::string real = platform::OnlyUsOrRootCanChange(earlier, &fault);
    // The resolved path is compared with the open descriptor again, as the folder may have been
    // replaced since the first comparison.
    if (!real.empty() && same(real)) return dir;
    // The first reason is kept while later entries may still match and pass.
    if (reason.empty()) reason = real.empty() ? fault : earlier + " changed while it was checked";
  }
  if (!reason.empty()) {
    ::close(dir);
    why = "its folder, an earlier download folder, can be changed by another account: " + reason;
    return -1;
  }
  ::close(dir);
  why = "not inside the download folder";
  return -1;
}

// Download folders are returned as written, earlier ones as the path the ownership check gave
// back; those that fail it are left out.
std::vector<std::string> TTaskFiles::UsableFolders() const {
  std::vector<std::string> usable = downloadFolders_;
  for (const std::string& folder : earlierFolders_)
    if (std::string real = platform::OnlyUsOrRootCanChange(folder); !real.empty()) usable.push_back(std::move(real));
  return usable;
}

bool TTaskFiles::EntryAllowed(int folder, const std::string& base, bool mayBeMissing, std::string& why) {
  struct stat st {};
  // Without following links, a link is seen as itself and refused below, even when it points to a
  // regular file.
  if (::fstatat(folder, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Lets a rename target through, which normally does not exist yet.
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
  return static_cast<bool>(CheckedFolder(path, mayBeMissing, action, whyOut));
}

// The returned descriptor lets a caller act in the very folder that was checked; it is empty on
// refusal, after logging.
platform::UniqueFd TTaskFiles::CheckedFolder(const std::string& path, bool mayBeMissing, std::string_view action,
                                             std::string* whyOut) const {
  std::string base;
  std::string why;
  platform::UniqueFd dir(OpenTaskFolder(path, base, why));
  if (dir && EntryAllowed(dir.get(), base, mayBeMissing, why)) return dir;
  PZLog("Task list: " + std::string(action) + " refused for " + path + ": " + why);
  if (whyOut) *whyOut = why;
  return {};
}

bool TTaskFiles::Delete(const std::string& file) const {
  std::string base;
  std::string why;
  const int dir = OpenTaskFolder(file, base, why);
  // Checked and removed through the same opened folder, so a folder
  // swapped for a link in between cannot redirect the removal.
  bool result = dir >= 0 && EntryAllowed(dir, base, false, why) && ::unlinkat(dir, base.c_str(), 0) == 0;
  // An empty `why` means the entry passed and the removal itself failed. It is tried once more
  // after 10 ms, with the entry checked afresh; a refusal is not retried.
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
  // Stops at the first failure, so `why` holds that one's reason. An existing regular file passes
  // as target here and is refused by the rename itself.
  bool ok = toDir >= 0 && EntryAllowed(fromDir, fromBase, false, why) && EntryAllowed(toDir, toBase, true, why);
  if (ok) {
    ok = ::renameat2(fromDir, fromBase.c_str(), toDir, toBase.c_str(), RENAME_NOREPLACE) == 0;
    // Other errors, such as an existing target or another file system, end the move.
    if (!ok && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the flag: a hard link also refuses an existing target.
      ok = ::linkat(fromDir, fromBase.c_str(), toDir, toBase.c_str(), 0) == 0;
      // If the old name cannot be removed, the new link is taken back so that the file is not left
      // under two names.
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
