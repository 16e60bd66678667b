#include "platform/NamedEvent.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/Fd.h"
#include "platform/Paths.h"
#include "platform/Socket.h"
#include "platform/WorkerThread.h"

// Every holder binds a datagram socket "ev-<key>.<pid>.<random>" in the
// private runtime folder. Setting the event sends one datagram to every other
// holder; a name nobody is bound to any more (its holder died) is removed on
// the way. The receiver takes only datagrams whose sender is the same user.

namespace platform {
namespace {

constexpr char kProbe = 'P';
constexpr char kSet = 'S';
constexpr char kReset = 'R';

struct Holder {
  UniqueFd fd;
  Waker waker;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::function<void()> onSet;
  bool signalled = false;
  std::uint64_t setCount = 0;    // sets received
  std::uint64_t firedCount = 0;  // sets the watcher has been told of
  WorkerThread thread;

  void receive() {
    char c = 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{&c, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1) return;
    bool sameUser = false;
    for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_CREDENTIALS) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(h), sizeof cred);
        sameUser = cred.uid == ::geteuid();
      }
    }
    if (!sameUser) return;
    std::lock_guard lk(mu);
    if (c == kSet) {
      signalled = true;
      ++setCount;
    } else if (c == kReset) {
      signalled = false;
    }
  }

  void fireIfDue() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      if (!onSet || !signalled || firedCount == setCount) return;
      firedCount = setCount;
      fn = onSet;
    }
    if (!stopping) fn();
  }

  static void run(std::shared_ptr<Holder> self) {
    ServiceLoop(self->waker, self->stopping, self->fd.get(), [&](bool readable) {
      if (readable) self->receive();
      self->fireIfDue();
    });
  }
};

}  // namespace

struct NamedEvent::Impl {
  std::string folder;
  std::string prefix;  // file-name prefix shared by every holder of the event
  std::string ownName;
  std::shared_ptr<Holder> holder;

  // Sends `what` to every other live holder; returns how many there were.
  int broadcast(char what) {
    int live = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    while (dirent* e = ::readdir(dir)) {
      std::string entry = e->d_name;
      if (entry.compare(0, prefix.size(), prefix) != 0 || entry == ownName) continue;
      std::string path = folder + entry;
      sockaddr_un addr;
      socklen_t len;
      if (!UnixAddress(path, &addr, &len)) continue;
      ssize_t r =
          ::sendto(holder->fd.get(), &what, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
      if (r == 1 || errno == EAGAIN) {
        ++live;
      } else if (errno == ECONNREFUSED) {
        ::unlink(path.c_str());  // its holder is gone
      }
    }
    ::closedir(dir);
    return live;
  }
};

NamedEvent::NamedEvent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name, bool* existed) {
  if (existed) *existed = false;
  auto impl = std::make_unique<Impl>();
  impl->folder = RuntimeFolder();
  if (impl->folder.empty()) return nullptr;
  impl->prefix = "ev-" + NameKey(name) + ".";
  impl->ownName = impl->prefix + std::to_string(::getpid()) + "." + RandomHex(8);
  auto holder = std::make_shared<Holder>();
  holder->fd.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int on = 1;
  sockaddr_un addr;
  socklen_t len;
  std::string path = impl->folder + impl->ownName;
  if (!holder->fd || !holder->waker.valid() || !UnixAddress(path, &addr, &len) ||
      ::setsockopt(holder->fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::bind(holder->fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0)
    return nullptr;
  impl->holder = holder;
  int others = impl->broadcast(kProbe);
  if (existed) *existed = others > 0;
  if (!holder->thread.Start([holder] { Holder::run(holder); })) return nullptr;
  return std::unique_ptr<NamedEvent>(new NamedEvent(std::move(impl)));
}

NamedEvent::~NamedEvent() {
  ::unlink((impl_->folder + impl_->ownName).c_str());
  auto& h = impl_->holder;
  h->stopping = true;
  h->waker.wake();
  h->thread.Stop(WorkerThread::kNoLimit, "named event service");
}

void NamedEvent::set() { impl_->broadcast(kSet); }

void NamedEvent::reset() { impl_->broadcast(kReset); }

void NamedEvent::watch(std::function<void()> onSet) {
  {
    std::lock_guard lk(impl_->holder->mu);
    impl_->holder->onSet = std::move(onSet);
    impl_->holder->firedCount = 0;  // a new watcher hears of a set that still stands
  }
  impl_->holder->waker.wake();
}

}  // namespace platform
