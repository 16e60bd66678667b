// Child program for the message pipe tests. Exit code 0 means the case held.
#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/ipc/IPC.h"
#include "platform/Fd.h"
#include "platform/Socket.h"

using namespace std::chrono_literals;

namespace {

std::vector<unsigned char> Pattern(size_t size, unsigned seed) {
  std::vector<unsigned char> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<unsigned char>(i * 7 + seed);
  return v;
}

int Ignore(const void*, std::uint32_t) { return 0; }

bool BecomeNobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  std::string name = argv[2];

  if (mode == "send") {  // 12 bytes, then 1160 bytes
    IPCClient* c = IPCCreateClient(name, Ignore);
    if (!c) return 3;
    auto a = Pattern(12, 1), b = Pattern(1160, 2);
    int r = IPCSendMessageToServer(c, a.data(), 12) | IPCSendMessageToServer(c, b.data(), 1160);
    IPCDestroyClient(c);
    return r == 0 ? 0 : 4;
  }
  if (mode == "race") {  // connect job and control, announce on control, expect the job
    std::mutex mu;
    std::condition_variable cv;
    std::uint32_t got = 0;
    IPCClient* job = IPCCreateClient(name, [&](const void*, std::uint32_t size) {
      std::lock_guard lk(mu);
      got = size;
      cv.notify_all();
      return 0;
    });
    IPCClient* control = IPCCreateClient(std::string(argv[3]), Ignore);
    if (!job || !control) return 3;
    auto ready = Pattern(12, 3);
    if (IPCSendMessageToServer(control, ready.data(), 12) != 0) return 4;
    std::unique_lock lk(mu);
    bool ok = cv.wait_for(lk, 10s, [&] { return got != 0; });
    lk.unlock();
    IPCDestroyClient(job);
    IPCDestroyClient(control);
    return ok && got == 4524 ? 0 : 5;
  }
  if (mode == "serve") {  // a server that reports its name on fd 3 and waits to be killed
    IPCServer* s = IPCCreateServer(Ignore);
    if (!s) return 3;
    std::string line = IPCGetPipeNameUtf8(s) + "\n";
    if (::write(3, line.data(), line.size()) < 0) return 4;
    std::this_thread::sleep_for(60s);
    return 0;
  }
  if (mode == "foreign-client") {  // as another user, our client must refuse the server
    if (!BecomeNobody()) return 6;
    return IPCCreateClient(name, Ignore) == nullptr ? 0 : 5;
  }
  if (mode == "foreign-raw") {  // as another user, the server must close us without reading
    if (!BecomeNobody()) return 6;
    sockaddr_un addr;
    socklen_t len;
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd || !platform::UnixAddress(name, &addr, &len)) return 3;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return 0;  // refused outright
    ::send(fd.get(), "intruder", 8, MSG_NOSIGNAL);
    if (!platform::WaitReadable(fd.get(), 10s)) return 5;
    char c;
    return ::recv(fd.get(), &c, 1, MSG_DONTWAIT) <= 0 ? 0 : 5;
  }
  return 2;
}
