#include "platform/FolderRule.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

std::string OnlyUsOrRootCanChange(const std::string& folder, std::string* why) {
  auto refuse = [&](const std::string& reason) {
    if (why) *why = reason;
    return std::string();
  };
  if (folder.empty() || folder.front() != '/') return refuse(folder + " is not a whole path");
  // The steps still to walk, the next one last; a link's target goes in
  // their place, so every entry the kernel would pass through is checked.
  std::vector<std::string> steps;
  auto push = [&steps](const std::string& path) {
    std::vector<std::string> names;
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      if (end > start) names.push_back(path.substr(start, end - start));
      start = end + 1;
    }
    steps.insert(steps.end(), names.rbegin(), names.rend());
  };
  auto othersCanWrite = [](const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; };
  auto check = [&](const std::string& path, struct stat& st) -> std::string {
    if (::lstat(path.c_str(), &st) != 0) return path + " cannot be read: " + std::strerror(errno);
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return path + " belongs to another account";
    if (S_ISLNK(st.st_mode)) return {};
    if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
    if (othersCanWrite(st) && !(st.st_mode & S_ISVTX)) return path + " can be written by other accounts";
    return {};
  };
  struct stat st {};
  std::string at = "/";  // the real path walked so far
  if (std::string reason = check(at, st); !reason.empty()) return refuse(reason);
  push(folder);
  int links = 0;
  while (!steps.empty()) {
    const std::string name = std::move(steps.back());
    steps.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // `at` holds no link, so its parent is the real one, already checked.
      at = at.substr(0, std::max<std::size_t>(at.rfind('/'), 1));
      continue;
    }
    const std::string next = (at == "/" ? at : at + "/") + name;
    if (std::string reason = check(next, st); !reason.empty()) return refuse(reason);
    if (!S_ISLNK(st.st_mode)) {
      at = next;
      continue;
    }
    if (++links > 40) return refuse(next + " leads through too many links");
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return refuse(next + " cannot be read");
    target.resize(static_cast<std::size_t>(n));
    // Not `at = "/"`: GCC 12 takes that for an overlapping copy here.
    if (target.front() == '/') at.assign(1, '/');
    push(target);
  }
  // Sticky or not: where others may add entries, they may add one in the
  // place of an entry of ours that is gone.
  if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse(at + " is not a folder");
  if (othersCanWrite(st)) return refuse(at + " can be written by other accounts");
  return at;
}

}  // namespace platform
