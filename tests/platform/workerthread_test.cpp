// The bounded stop: joined in time, detached past the limit with its state
// kept alive, one log line, and a stop from the worker itself.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/WorkerThread.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

struct State {
  std::atomic<bool> stop{false};
  std::atomic<bool> release{false};  // lets a stuck worker end at the end of a test
  std::atomic<int> rounds{0};
};

}  // namespace

TEST(WorkerThread, StopsInTimeOrIsLeftBehindWithItsState) {
  struct Case {
    const char* name;
    bool obeys;  // does the worker watch the stop flag?
    bool joined;
    // Ample for a worker that obeys; a stuck one is held until released, past any limit.
    std::chrono::milliseconds limit;
  } cases[] = {{"obeys", true, true, 60s}, {"stuck", false, false, 100ms}};
  for (const Case& c : cases) {
    auto st = std::make_shared<State>();
    std::weak_ptr<State> watch = st;
    platform::WorkerThread w;
    ASSERT_TRUE(w.Start([st, obeys = c.obeys] {
      while (!(obeys ? st->stop.load() : st->release.load())) {
        ++st->rounds;
        std::this_thread::sleep_for(1ms);
      }
    }));
    EXPECT_TRUE(w.Running());
    std::vector<std::string> lines;
    const auto log = [&](const std::string& l) { lines.push_back(l); };
    st->stop = true;
    EXPECT_EQ(w.Stop(c.limit, "test worker", log), c.joined) << c.name;
    EXPECT_FALSE(w.Running()) << c.name;
    EXPECT_EQ(w.LeftBehind(), !c.joined) << c.name;
    EXPECT_EQ(lines.size(), c.joined ? 0u : 1u) << c.name;
    if (!c.joined) {
      EXPECT_NE(lines[0].find("test worker"), std::string::npos);
      // A second stop logs nothing more.
      EXPECT_TRUE(w.Stop(100ms, "test worker", log));
      EXPECT_EQ(lines.size(), 1u);
    }
    // The left-behind worker still runs on its own state after we let go of it.
    const int before = st->rounds;
    State* raw = st.get();
    st.reset();
    if (!c.joined) {
      EXPECT_TRUE(testsupport::WaitFor([&] { return raw->rounds > before + 2; }, 5000));
      raw->release = true;
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return watch.expired(); }, 5000)) << c.name;
  }
}

TEST(WorkerThread, StopFromTheWorkerItselfDetaches) {
  auto w = std::make_shared<platform::WorkerThread>();
  std::atomic<int> result{-1};
  std::atomic<bool> go{false};
  ASSERT_TRUE(w->Start([&, w] {
    while (!go) std::this_thread::sleep_for(1ms);
    result = w->Stop(1000ms, "self", [](const std::string&) {}) ? 1 : 0;
  }));
  go = true;
  EXPECT_TRUE(testsupport::WaitFor([&] { return result != -1; }, 5000));
  EXPECT_EQ(result, 0);
}

TEST(WorkerThread, WaitDoneAndStartTwice) {
  platform::WorkerThread w;
  EXPECT_TRUE(w.WaitDone(0ms));
  EXPECT_TRUE(w.Stop(0ms, "idle"));
  std::atomic<bool> go{false};
  ASSERT_TRUE(w.Start([&] {
    while (!go) std::this_thread::sleep_for(1ms);
  }));
  EXPECT_FALSE(w.Start([] {}));
  EXPECT_FALSE(w.WaitDone(20ms));
  go = true;
  EXPECT_TRUE(w.WaitDone(5s));
  EXPECT_TRUE(w.Stop(0ms, "done"));
}
