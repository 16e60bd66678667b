// The real probe program over the real message pipe.
#include "common/Records.h"
#include "outside/ipc/IPC.h"
#include "tests/probe/AsfFixtures.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

using namespace testnet;
using namespace std::chrono_literals;

namespace {

using Answer = TValidatorResult;

// Keeps a copy of the bytes of each message. mu guards messages, which the callback fills and the
// test reads. The destructor body runs before the members go, so they still exist while the server
// is taken down.
struct Server {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> messages;
  IPCServer* server = nullptr;
  Server() {
    server = IPCCreateServer([this](const void* d, std::uint32_t n) {
      std::lock_guard l(mu);
      messages.emplace_back(static_cast<const std::uint8_t*>(d), static_cast<const std::uint8_t*>(d) + n);
      cv.notify_all();
      return 0;
    });
  }
  ~Server() { IPCDestroyServer(server); }
};

std::string Coldharp() { return std::string(std::getenv("QW_BIN_DIR")) + "/Coldharp"; }

// Runs the probe program and gives its one answer.
std::optional<Answer> Ask(const std::string& target, int number, std::chrono::milliseconds bound) {
  // Created first, because its pipe name is the program's first argument.
  Server s;
  if (!s.server) return std::nullopt;
  Child c = StartProgram(Coldharp(), {IPCGetPipeNameUtf8(s.server), target, std::to_string(number)});
  if (!c.valid()) return std::nullopt;
  std::unique_lock l(s.mu);
  // The predicate is checked before waiting, so an answer that arrived early is not missed;
  // nullopt here means the bound ran out.
  if (!s.cv.wait_for(l, bound, [&] { return !s.messages.empty(); })) return std::nullopt;
  EXPECT_EQ(s.messages[0].size(), 16u);
  Answer a;
  std::memcpy(&a, s.messages[0].data(), sizeof a);
  // Released before the wait for the exit, so that the callback is not blocked if another message
  // comes in.
  l.unlock();
  EXPECT_TRUE(c->waitFor(5s)) << "the probe program ends after answering";
  EXPECT_EQ(c->exitCode(), 0);
  return a;
}

}  // namespace

TEST(Coldharp, AnswersWithKindAndScheme) {
  TempDir dir;
  ASSERT_TRUE(MakeAsfFixtures(dir.file("www")));
  auto nginx = StartNginx(dir, "127.0.0.1", dir.file("www"));
  ASSERT_TRUE(nginx);
  const std::string host = "127.0.0.1:" + std::to_string(nginx->port);
  struct Case {
    std::string target;
    int number;
    std::uint8_t http;
    int kind;
  } cases[] = {
      {host + "/clip.wmv", 7, 1, 1},
      {host + "/tone.wma", 8, 1, 2},
      {host + "/note.txt", 9, 0, 0},
      {"127.0.0.1:" + std::to_string(FreePort("127.0.0.1")) + "/clip.wmv", 10, 0, 0},  // nobody there
      {"file:///etc/passwd", 11, 0, 0},
      {host + "/clip.wmv x", 12, 0, 0},  // not one plain target
  };
  // Each number goes out as an argument and must return in taskNumber: clip.wmv sends 7 and
  // expects 7, httpWorks 1 and kind 1, while note.txt is on the server as well but expects 0 for
  // both.
  for (const auto& c : cases) {
    const auto a = Ask(c.target, c.number, 30s);
    ASSERT_TRUE(a) << c.target;
    EXPECT_EQ(a->taskNumber, c.number) << c.target;
    EXPECT_EQ(a->httpWorks, c.http) << c.target;
    EXPECT_EQ(a->mmsWorks, 0) << c.target << ": no MMS server runs here";
    EXPECT_EQ(a->kind, c.kind) << c.target;
  }
}
