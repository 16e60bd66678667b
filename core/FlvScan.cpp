#include "core/FlvScan.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

bool EndsWithFlvAnyCase(const char* name) {
  const size_t n = std::strlen(name);
  return n >= 4 && strcasecmp(name + n - 4, ".flv") == 0;
}

std::int64_t Millis(const struct timespec& t) { return std::int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

// Whether this process may read a file, from its mode bits (no call per file).
class ReadRights {
 public:
  ReadRights() : uid_(geteuid()), gid_(getegid()) {
    const int n = getgroups(0, nullptr);
    if (n > 0) {
      groups_.resize(size_t(n));
      groups_.resize(size_t(std::max(0, getgroups(n, groups_.data()))));
    }
  }
  bool CanRead(const struct stat& st) const {
    if (uid_ == 0) return true;
    if (st.st_uid == uid_) return st.st_mode & S_IRUSR;
    if (st.st_gid == gid_ || std::find(groups_.begin(), groups_.end(), st.st_gid) != groups_.end())
      return st.st_mode & S_IRGRP;
    return st.st_mode & S_IROTH;
  }

 private:
  uid_t uid_;
  gid_t gid_;
  std::vector<gid_t> groups_;
};

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// Looks the candidates of one folder up; the lookups dominate a scan, so a
// large folder is shared between a few threads, each filling its own found.
void StatAll(int fd, const std::string& folder, const std::vector<std::string>& names, const ReadRights& rights,
             TFileInfoNodeArray& out) {
  std::vector<TFileInfoNode> found(names.size());
  std::vector<char> keep(names.size(), 0);
  auto work = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      struct stat st {};
      // A link to a file is taken as that file; a link to anything else is not.
      if (fstatat(fd, names[i].c_str(), &st, 0) != 0) continue;
      if (!S_ISREG(st.st_mode) || st.st_size <= 0 || !rights.CanRead(st)) continue;
      found[i].Size = st.st_size;
      found[i].DateMs = Millis(st.st_mtim);
      keep[i] = 1;
    }
  };
  const size_t threads = names.size() < 512 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::vector<std::thread> pool;
  const size_t step = (names.size() + threads - 1) / threads;
  for (size_t t = 1; t < threads; ++t) {
    const size_t from = std::min(names.size(), t * step);
    pool.emplace_back(work, from, std::min(names.size(), from + step));
  }
  work(0, std::min(names.size(), step));
  for (std::thread& t : pool) t.join();
  for (size_t i = 0; i < names.size(); ++i) {
    if (!keep[i]) continue;
    found[i].FileName = names[i];
    found[i].Folder = folder;
    out.push_back(std::move(found[i]));
  }
}

void ScanOne(int dirFd, const std::string& folder, bool recurse, const ReadRights& rights, TFileInfoNodeArray& out) {
  // fdopendir takes the descriptor over.
  DIR* dir = fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return;
  }
  const int fd = dirfd(dir);
  std::vector<std::string> candidates;
  while (dirent* e = readdir(dir)) {
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const unsigned char type = e->d_type;
    if (type == DT_DIR || (type == DT_UNKNOWN && recurse)) {
      if (!recurse) continue;
      // O_NOFOLLOW: a folder link is never entered, so a loop cannot hold the scan.
      const int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        ScanOne(sub, WithSlash(folder + name), recurse, rights, out);
        continue;
      }
      if (type == DT_DIR) continue;
    }
    if (!EndsWithFlvAnyCase(name)) continue;
    if (type != DT_REG && type != DT_LNK && type != DT_UNKNOWN) continue;  // FIFOs, sockets, devices
    candidates.emplace_back(name);
  }
  StatAll(fd, folder, candidates, rights, out);
  closedir(dir);
}

}  // namespace

TFileInfoNodeArray ScanFolderForFlv(const fs::path& folder, bool recurse) {
  TFileInfoNodeArray out;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  ScanOne(fd, WithSlash(folder.string()), recurse, ReadRights(), out);
  return out;
}
