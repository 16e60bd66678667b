/*
 * Exercises both ends of a message pipe, within this process and against child programs that take
 * a mode word and a pipe name and report their verdict as an exit code. Received messages arrive
 * in callbacks on other threads, so Inbox gathers them under a lock and the tests wait for a count
 * before they look at the contents. Both sides compute message bytes from a size and a seed, so
 * contents can be checked without sending the expected bytes along. Objects a callback captures
 * are declared before the pipe that calls it, so that they outlive it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "outside/ipc/IPC.h"
#include "platform/Socket.h"
#include "tests/platform/TestChild.h"
#include "tests/support/Capability.h"

using namespace std::chrono_literals;
using testing_child::LinePipe;
using testing_child::Start;
using Bytes = std::vector<unsigned char>;

namespace {

const std::string kPeer = IPC_PEER;
const std::string kPythonPeer = PYTHON_PEER;

// Byte i is i * 7 + seed modulo 256, so seed 1 gives 1, 8, 15. As 7 is odd, the run repeats only
// after 256 bytes, and a shifted message compares unequal. The peer's function of the same name
// must keep the same formula.
Bytes Pattern(size_t size, unsigned seed) {
  Bytes v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<unsigned char>(i * 7 + seed);
  return v;
}

// Collects what a pipe's callback receives.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> messages;

  // The returned callback holds this Inbox by pointer, so the Inbox must outlive the pipe it is
  // given to. The bytes are copied during the call, so nothing depends on how long the sender's
  // buffer lasts.
  IPCReceiveCallback callback() {
    return [this](const void* data, std::uint32_t size) {
      auto* p = static_cast<const unsigned char*>(data);
      std::lock_guard lk(mu);
      messages.emplace_back(p, p + size);
      cv.notify_all();
      return 0;
    };
  }
  // True as soon as at least that many messages are in, at once if they already are, and false on
  // timeout. More may have come, so tests that need an exact number check size() as well.
  bool waitFor(size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return messages.size() >= count; });
  }
  size_t size() {
    std::lock_guard lk(mu);
    return messages.size();
  }
};

// Destroys the server on every way out of a test, including the early return of a failed ASSERT.
// The pointer is null if creation failed, so tests that depend on it check s first.
struct ServerHandle {
  IPCServer* s;
  explicit ServerHandle(IPCReceiveCallback cb) : s(IPCCreateServer(std::move(cb))) {}
  ~ServerHandle() { IPCDestroyServer(s); }
};

int Nothing(const void*, std::uint32_t) { return 0; }

}  // namespace

TEST(IPC, ChildMessagesArriveWholeAndInOrder) {
  Inbox in;
  ServerHandle server(in.callback());
  ASSERT_TRUE(server.s);
  std::string name = IPCGetPipeNameUtf8(server.s);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(name.rfind("@ipc-" + std::to_string(::getpid()) + "-", 0), 0u) << name;
  // With process number 1234 the name has 5 + 4 + 1 + 32 = 42 characters, the last 32 being the
  // part that follows the second dash.
  EXPECT_EQ(name.size(), std::string("@ipc-").size() + std::to_string(::getpid()).size() + 1 + 32);
  EXPECT_EQ(IPCGetPipeName(server.s), std::u16string(name.begin(), name.end()));

  auto child = Start(kPeer, {"send", name});
  EXPECT_EQ(child.waitOrKill(10s), 0);
  ASSERT_TRUE(in.waitFor(2));
  // Gives a surplus third message time to show up before the exact count is checked.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in.messages[0], Pattern(12, 1));
  EXPECT_EQ(in.messages[1], Pattern(1160, 2));
}

TEST(IPC, IndependentPeerSizesAndSecondConnectionRefused) {
  Inbox in;
  std::atomic<IPCServer*> server{nullptr};
  // The message is stored first and the Inbox lock released before size() takes it again. The
  // reply therefore goes out from inside the callback of the third message. The pointer is atomic
  // because this callback reads it on another thread; the peer starts only after it is set.
  server = IPCCreateServer([&](const void* data, std::uint32_t size) {
    in.callback()(data, size);
    if (in.size() == 3) IPCSendMessageToClient(server, "thanks", 6);
    return 0;
  });
  ASSERT_TRUE(server);
  auto py = Start("python3", {kPythonPeer, IPCGetPipeNameUtf8(server)});
  EXPECT_EQ(py.waitOrKill(30s), 0);
  ASSERT_TRUE(in.waitFor(3));
  // With the server gone, the messages are read below without taking the lock.
  IPCDestroyServer(server);
  ASSERT_EQ(in.messages.size(), 3u);
  const size_t sizes[] = {1, 4524, 65536};
  // The index is also the seed, so a swapped order fails as well as a wrong length.
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(in.messages[i], Pattern(sizes[i], i)) << sizes[i];
}

TEST(IPC, ReplyOnAnotherPipeRightAfterTheFirstMessageArrives) {
  // The child connects both pipes and announces itself on the second; the
  // answer goes out on the first at once, possibly before its server thread
  // has taken the connection. It must not be lost.
  for (int round = 0; round < 10; ++round) {
    ServerHandle job(Nothing);
    IPCServer* jobServer = job.s;
    // Starts at a value that is not success, so a callback that never ran fails the check below.
    std::atomic<int> sent{1};
    // Declared after job, so it is destroyed first and its callback cannot reach a job server that
    // is already gone.
    ServerHandle control([&](const void*, std::uint32_t) {
      Bytes list = Pattern(4524, 9);
      sent = IPCSendMessageToClient(jobServer, list.data(), static_cast<std::uint32_t>(list.size()));
      return 0;
    });
    ASSERT_TRUE(job.s && control.s);
    auto child = Start(kPeer, {"race", IPCGetPipeNameUtf8(job.s), IPCGetPipeNameUtf8(control.s)});
    // The peer waits up to 10 seconds for the list, so 20 leave it time to report its own failure
    // before it is killed.
    EXPECT_EQ(child.waitOrKill(20s), 0) << "round " << round;
    EXPECT_EQ(sent, 0) << "round " << round;
  }
}

TEST(IPC, SendRightAfterConnectIsNotLost) {
  // Sent while the connection may still wait in the backlog.
  for (int round = 0; round < 50; ++round) {
    ServerHandle server(Nothing);
    sockaddr_un addr;
    socklen_t len;
    ASSERT_TRUE(platform::UnixAddress(IPCGetPipeNameUtf8(server.s), &addr, &len));
    // A raw socket lets the test send directly after connect returns. SOCK_SEQPACKET keeps message
    // bounds, so one recv into 8 bytes yields just the 3 of "job".
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(IPCSendMessageToClient(server.s, "job", 3), 0) << "round " << round;
    ASSERT_TRUE(platform::WaitReadable(fd.get(), 10s));
    char buf[8];
    EXPECT_EQ(::recv(fd.get(), buf, sizeof buf, 0), 3);
  }
}

TEST(IPC, ServerKilledFiresTheNotificationOnceAndSendsFail) {
  LinePipe out;
  // The peer insists on two arguments; in this mode the second is unused, hence the dash. It
  // writes the name of its own pipe as one line, which is read back next.
  auto child = Start(kPeer, {"serve", "-"}, &out);
  std::string name = out.line();
  ASSERT_FALSE(name.empty());

  IPCClient* client = IPCCreateClient(std::u16string(name.begin(), name.end()), Nothing);
  ASSERT_TRUE(client);
  std::mutex mu;
  std::condition_variable cv;
  int fired = 0;
  IPCSetCrashNotification(client, [&] {
    std::lock_guard lk(mu);
    ++fired;
    cv.notify_all();
  });
  EXPECT_EQ(IPCSendMessageToServer(client, "x", 1), 0);
  child.kill(SIGKILL);
  ASSERT_TRUE(child.waitFor(10s));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return fired > 0; }));
  }
  // The peer is gone: sends fail instead of raising SIGPIPE.
  EXPECT_EQ(IPCSendMessageToServer(client, "x", 1), -1);
  EXPECT_EQ(IPCSendMessageToServer(client, "x", 1), -1);

  // A notification handed over after the peer went still fires.
  std::atomic<int> late{0};
  // Setting a second notification must not run the first again: fired has to stay at 1 while late
  // reaches 1. The loop below allows 1000 * 10 ms, about 10 seconds.
  IPCSetCrashNotification(client, [&] { ++late; });
  for (int i = 0; i < 1000 && late == 0; ++i) std::this_thread::sleep_for(10ms);
  IPCDestroyClient(client);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(late, 1);
}

TEST(IPC, SendToAClientThatEndedFails) {
  Inbox in;
  ServerHandle server(in.callback());
  auto child = Start(kPeer, {"send", IPCGetPipeNameUtf8(server.s)});
  ASSERT_EQ(child.waitOrKill(10s), 0);
  ASSERT_TRUE(in.waitFor(2));
  // The child has exited and both its messages were taken, so the server's only client is gone and
  // the send must report failure.
  EXPECT_EQ(IPCSendMessageToClient(server.s, "bye", 3), -1);
}

TEST(IPC, SizesAndNullHandles) {
  Inbox serverIn, clientIn;
  ServerHandle server(serverIn.callback());
  IPCClient* client = IPCCreateClient(IPCGetPipeNameUtf8(server.s), clientIn.callback());
  ASSERT_TRUE(client);
  // One byte over the limit, so the oversized case still points at memory that is really there.
  Bytes big(kIPCMaxMessage + 1, 0x5a);
  Bytes max = Pattern(kIPCMaxMessage, 4);
  struct Case {
    const void* data;
    std::uint32_t size;
    int result;
  } cases[] = {
      {big.data(), 0, -1}, {big.data(), kIPCMaxMessage + 1, -1}, {nullptr, 5, -1}, {max.data(), kIPCMaxMessage, 0}};
  // Each case runs in both directions. Only the last is accepted, and since it must be the first
  // message received on either side, the refused ones are shown to have delivered nothing.
  for (auto& c : cases) {
    EXPECT_EQ(IPCSendMessageToServer(client, c.data, c.size), c.result) << c.size;
    EXPECT_EQ(IPCSendMessageToClient(server.s, c.data, c.size), c.result) << c.size;
  }
  ASSERT_TRUE(serverIn.waitFor(1));
  ASSERT_TRUE(clientIn.waitFor(1));
  EXPECT_EQ(serverIn.messages.at(0), max);
  EXPECT_EQ(clientIn.messages.at(0), max);
  IPCDestroyClient(client);

  EXPECT_EQ(IPCGetPipeNameUtf8(nullptr), "");
  EXPECT_EQ(IPCGetPipeName(nullptr), u"");
  EXPECT_EQ(IPCSendMessageToClient(nullptr, "x", 1), -1);
  EXPECT_EQ(IPCSendMessageToServer(nullptr, "x", 1), -1);
  // This call and the two below have no result to check; they pass by returning.
  IPCSetCrashNotification(nullptr, [] {});
  IPCDestroyServer(nullptr);
  IPCDestroyClient(nullptr);
}

TEST(IPC, ConnectFailuresAndPathNames) {
  EXPECT_EQ(IPCCreateClient(std::string("@ipc-0-nobody-listens-here"), Nothing), nullptr);
  EXPECT_EQ(IPCCreateClient(std::string(""), Nothing), nullptr);
  EXPECT_EQ(IPCCreateClient(std::string("/nonexistent/socket"), Nothing), nullptr);

  // Without a client a send does not wait for one.
  ServerHandle lonely(Nothing);
  EXPECT_EQ(IPCSendMessageToClient(lonely.s, "x", 1), -1);

  // A "/path" name reaches a socket bound in the file system.
  std::string path = std::filesystem::temp_directory_path() / ("ipc-test-" + platform::RandomHex(6));
  platform::UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un addr;
  socklen_t len;
  ASSERT_TRUE(platform::UnixAddress(path, &addr, &len));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  Inbox in;
  // Connecting succeeds before accept4 is called, because the listening socket queues the
  // connection. That lets one thread play both ends.
  IPCClient* client = IPCCreateClient(std::u16string(path.begin(), path.end()), in.callback());
  ASSERT_TRUE(client);
  platform::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn);
  ASSERT_EQ(::send(conn.get(), "hello", 5, 0), 5);
  ASSERT_TRUE(in.waitFor(1));
  EXPECT_EQ(in.messages[0], (Bytes{'h', 'e', 'l', 'l', 'o'}));
  IPCDestroyClient(client);
  ::unlink(path.c_str());
}

// Runs once for each end. A thread floods the end under test while it is destroyed, and no
// callback may still be running or start once the destroy call has returned.
TEST(IPC, NoCallbackAfterDestroy) {
  for (bool destroyServer : {true, false}) {
    std::atomic<bool> destroyed{false}, stop{false};
    std::atomic<int> late{0}, calls{0};
    auto cb = [&](const void*, std::uint32_t) {
      ++calls;
      // The pause makes it likely that destruction falls in the middle of a callback; one that
      // outlasts it then sees the flag and is counted.
      std::this_thread::sleep_for(200us);
      if (destroyed) ++late;
      return 0;
    };
    IPCServer* server = IPCCreateServer(destroyServer ? IPCReceiveCallback(cb) : IPCReceiveCallback(Nothing));
    IPCClient* client = IPCCreateClient(IPCGetPipeNameUtf8(server),
                                        destroyServer ? IPCReceiveCallback(Nothing) : IPCReceiveCallback(cb));
    ASSERT_TRUE(server && client);
    std::thread flood([&] {
      Bytes m = Pattern(300, 5);
      while (!stop) {
        if (destroyServer)
          IPCSendMessageToServer(client, m.data(), 300);
        else
          IPCSendMessageToClient(server, m.data(), 300);
      }
    });
    while (calls < 20) std::this_thread::sleep_for(1ms);
    // Only the receiving end goes here. The flooding thread still uses the other one, which must
    // stay alive until that thread has been joined.
    if (destroyServer)
      IPCDestroyServer(server);
    else
      IPCDestroyClient(client);
    destroyed = true;
    // At 200 microseconds a callback, this leaves room for some 250 late ones to show themselves.
    std::this_thread::sleep_for(50ms);
    stop = true;
    flood.join();
    if (destroyServer)
      IPCDestroyClient(client);
    else
      IPCDestroyServer(server);
    EXPECT_EQ(late, 0);
  }
}

TEST(IPC, DestroyFromItsOwnCallback) {
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};
  std::atomic<IPCServer*> server{nullptr};
  server = IPCCreateServer([&](const void*, std::uint32_t) {
    ++calls;
    // The callback goes on to use its captures after this call, so destruction must neither wait
    // for the callback to end nor free what it still needs. done is set only if the call returns.
    IPCDestroyServer(server);
    done = true;
    return 0;
  });
  IPCClient* client = IPCCreateClient(IPCGetPipeNameUtf8(server), Nothing);
  ASSERT_TRUE(client);
  // Several messages may already be queued when the first destroys the server; the rest must not
  // be delivered, so calls stays at 1.
  for (int i = 0; i < 5; ++i) IPCSendMessageToServer(client, "x", 1);
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(done);
  EXPECT_EQ(calls, 1);
  IPCDestroyClient(client);
}

TEST(IPC, PeerOfAnotherUserIsRefused) {
  // The peer drops its groups and switches to user 65534, which needs root.
  if (::geteuid() != 0) QW_NEEDS_CAPABILITY("root, to run a peer as another user");
  Inbox in;
  ServerHandle server(in.callback());
  std::string name = IPCGetPipeNameUtf8(server.s);

  // Our server closes a foreign peer without reading it, and our client
  // refuses a server of another user.
  EXPECT_EQ(Start(kPeer, {"foreign-raw", name}).waitOrKill(20s), 0);
  EXPECT_EQ(Start(kPeer, {"foreign-client", name}).waitOrKill(20s), 0);
  // The raw peer may have sent bytes before it was closed; none of them may reach the callback.
  EXPECT_EQ(in.size(), 0u);

  // The pipe still takes its rightful client afterwards.
  EXPECT_EQ(Start(kPeer, {"send", name}).waitOrKill(10s), 0);
  ASSERT_TRUE(in.waitFor(2));
  EXPECT_EQ(in.messages[0], Pattern(12, 1));
}
