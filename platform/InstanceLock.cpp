#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/Fd.h"
#include "platform/Paths.h"
#include "platform/Socket.h"
#include "platform/WorkerThread.h"

// The lock is an open-file-description lock on a file in the private runtime
// folder: the kernel drops it when the holder dies, and F_OFD_GETLK tells
// whether it is held without taking it (a probe that took the lock, even for
// a moment, could make a starting instance believe another one runs).
// Beside it the holder listens on a Unix socket for "come to the front".

namespace platform {
namespace {

constexpr char kActivate = 'A';
constexpr char kDone = 'K';
constexpr std::chrono::milliseconds kRequestTimeout{2000};
// What a folder lock's holder publishes lies beside the lock file.
constexpr const char* kPublishedSuffix = ".published";
constexpr std::size_t kMaxPublished = 4096;

std::string LockBase(const std::string& name) {
  std::string folder = RuntimeFolder();
  return folder.empty() ? std::string() : folder + "lock-" + NameKey(name);
}

struct Service {
  UniqueFd listenFd;
  Waker waker;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::function<void()> handler;
  WorkerThread thread;

  void serveOne() {
    UniqueFd fd(AcceptCloseOnExec(listenFd.get()));
    if (!fd || !PeerIsSameUser(fd.get())) return;
    SetSocketTimeouts(fd.get(), kRequestTimeout, kRequestTimeout);
    char c = 0;
    if (::recv(fd.get(), &c, 1, 0) != 1 || c != kActivate) return;
    std::function<void()> h;
    {
      std::lock_guard lk(mu);
      h = handler;
    }
    if (h && !stopping) h();
    ::send(fd.get(), &kDone, 1, MSG_NOSIGNAL);
  }

  static void run(std::shared_ptr<Service> self) {
    ServiceLoop(self->waker, self->stopping, self->listenFd.get(), [&](bool readable) {
      if (readable) self->serveOne();
    });
  }
};

// The lock on the file `path`, made when missing; empty when another holds it
// (`held`) or it cannot be had (`why`). The holder removes the file when it
// lets go, so a lock taken on a file that has just been removed or replaced
// is tried again on the new one.
UniqueFd LockFile(const std::string& path, bool& held, std::string& why) {
  held = false;
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      why = path + " cannot be opened: " + std::strerror(errno);
      return {};
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
      why = path + " is not a file of this user's own";
      return {};
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) {
      held = errno == EAGAIN || errno == EACCES;
      why = path + (held ? " is locked by another process" : " cannot be locked: " + std::string(std::strerror(errno)));
      return {};
    }
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) return fd;
  }
  why = path + " keeps being replaced";
  return {};
}

}  // namespace

struct InstanceLock::Impl {
  std::string lockPath;
  UniqueFd lockFd;
  std::string socketPath;
  std::shared_ptr<Service> service;
};

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<InstanceLock> InstanceLock::TryAcquire(const std::string& name) {
  std::string base = LockBase(name);
  if (base.empty()) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->lockPath = base;
  bool held = false;
  std::string why;
  impl->lockFd = LockFile(base, held, why);
  if (!impl->lockFd) return nullptr;

  // Holding the lock makes the socket name ours, so a stale one is removed.
  impl->socketPath = base + ".sock";
  sockaddr_un addr;
  socklen_t len;
  auto service = std::make_shared<Service>();
  service->listenFd.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  ::unlink(impl->socketPath.c_str());
  if (service->waker.valid() && service->listenFd && UnixAddress(impl->socketPath, &addr, &len) &&
      ::bind(service->listenFd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::listen(service->listenFd.get(), 4) == 0) {
    if (service->thread.Start([service] { Service::run(service); })) impl->service = std::move(service);
  }  // else: the lock holds, only the front request is unavailable
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(impl)));
}

bool InstanceLock::IsHeld(const std::string& name) {
  std::string base = LockBase(name);
  if (base.empty()) return false;
  UniqueFd fd(::open(base.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool InstanceLock::RequestActivate(const std::string& name) {
  const std::string base = LockBase(name);
  return !base.empty() && RequestActivateAt(base + ".sock");
}

bool InstanceLock::RequestActivateAt(const std::string& address) {
  // A path only: the folder it lies in is the holder's private runtime folder.
  sockaddr_un addr;
  socklen_t len;
  if (address.empty() || address[0] != '/' || !UnixAddress(address, &addr, &len)) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  SetSocketTimeouts(fd.get(), kRequestTimeout, kRequestTimeout);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
  if (!PeerIsSameUser(fd.get())) return false;
  if (::send(fd.get(), &kActivate, 1, MSG_NOSIGNAL) != 1) return false;
  char c = 0;
  return ::recv(fd.get(), &c, 1, 0) == 1 && c == kDone;
}

std::string InstanceLock::ActivateAddress() const { return impl_->service ? impl_->socketPath : std::string(); }

void InstanceLock::setActivateHandler(std::function<void()> handler) {
  if (!impl_->service) return;
  std::lock_guard lk(impl_->service->mu);
  impl_->service->handler = std::move(handler);
}

FolderLock::FolderLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

std::string FolderLock::PathOf(const std::string& folder, const std::string& name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name + "-" + std::to_string(::geteuid()) + ".lock";
}

std::unique_ptr<FolderLock> FolderLock::TryAcquire(const std::string& folder, const std::string& name, bool& held,
                                                   std::string& why) {
  std::string path = PathOf(folder, name);
  UniqueFd fd = LockFile(path, held, why);
  if (!fd) return nullptr;
  return std::unique_ptr<FolderLock>(new FolderLock(std::move(path), std::move(fd)));
}

bool FolderLock::Publish(const std::string& text) {
  if (text.empty() || text.size() > kMaxPublished || text.find('\n') != std::string::npos) return false;
  // Written whole under a name of its own, then renamed: a reader sees all or nothing.
  const std::string target = path_ + kPublishedSuffix;
  const std::string spare = target + "." + std::to_string(::getpid());
  ::unlink(spare.c_str());
  UniqueFd fd(::open(spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  const std::string line = text + "\n";
  const bool ok =
      fd && WriteWhole(fd.get(), line) && ::fsync(fd.get()) == 0 && ::rename(spare.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(spare.c_str());
  return ok;
}

std::string FolderLock::ReadPublished(const std::string& folder, const std::string& name) {
  const std::string path = PathOf(folder, name) + kPublishedSuffix;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  // Another account must not be able to point a request elsewhere.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_nlink != 1 || st.st_size > static_cast<off_t>(kMaxPublished + 1))
    return {};
  std::string text(kMaxPublished + 2, '\0');
  const ssize_t n = ::read(fd.get(), text.data(), text.size());
  if (n < 2 || text[static_cast<std::size_t>(n) - 1] != '\n') return {};
  text.resize(static_cast<std::size_t>(n) - 1);
  return text.find('\n') == std::string::npos ? text : std::string();
}

FolderLock::~FolderLock() {
  ::unlink((path_ + kPublishedSuffix).c_str());
  ::unlink(path_.c_str());  // before letting go, so nobody locks a removed file for good
}

InstanceLock::~InstanceLock() {
  if (auto& s = impl_->service) {
    ::unlink(impl_->socketPath.c_str());  // still ours: the lock is held until below
    s->stopping = true;
    s->waker.wake();
    s->thread.Stop(WorkerThread::kNoLimit, "instance lock service");
  }
  ::unlink(impl_->lockPath.c_str());  // before letting go, so nobody locks a removed file for good
  impl_->lockFd.reset();
}

}  // namespace platform
