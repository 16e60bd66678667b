/*
 * Drives the download manager from worker threads and from the user-interface thread, and checks
 * what its status handler receives. Statuses enter through QueueStatus, the sink or the RTMP
 * callback, wait in a queue, and reach OnStatus only when posted events are handled, so the tests
 * run events before they look at the results. The fixture collects what arrives in got_ and points
 * the process-wide app folder at a temporary one; tear-down destroys the manager before it clears
 * such settings. The last test needs no manager and checks how RTMP parameters are built from the
 * stream info.
 */
#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <map>
#include <thread>

#include "common/Guid.h"
#include "core/DownloaderManager.h"
#include "core/RtmpDownloader.h"
#include "platform/Paths.h"
#include "platform/UiPost.h"
#include "tests/core/QtTestApp.h"
#include "tests/core/TestUtil.h"

using coretest::PumpUntil;
using coretest::TempDir;

namespace {

// The percent field carries a sequence number, so a test can tell which report survived and in
// what order. The default code is a progress report, the kind that gets merged; pass another code
// where every status must arrive.
TDownloadStatus Numbered(const std::string& source, int seq, std::int32_t code = dscDownloading) {
  TDownloadStatus st = taskrec::MakeStatus(source, code);
  st.percent = seq;
  return st;
}

TSnifferReport ReportWith(const std::string& protocol) {
  auto r = MakeZeroed<TSnifferReport>();
  SetField(r.szProtocol, protocol);
  SetField(r.szHost, "127.0.0.1:9");
  SetField(r.szUrl, "/x.flv");
  return r;
}

RtmpDownloadStatus RtmpStatus(const Guid& g, std::uint64_t bytes, std::int32_t duration) {
  auto s = MakeZeroed<RtmpDownloadStatus>();
  std::copy(g.bytes.begin(), g.bytes.end(), s.guid);
  s.code = dscDownloading;
  s.percent = 42;
  s.speed = 1234;
  s.duration = duration;
  s.bytesWritten = bytes;
  return s;
}

class EngineManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coretest::App();
    platform::SetAppFolderForTesting(app_.path());
    mgr_ = std::make_unique<TDownLoaderManager>(downloads_ / "sub/", app_ / "Thumbnail/");
    mgr_->OnStatus = [this](const TDownloadStatus& st) {
      EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
      got_.push_back(st);
    };
  }
  void TearDown() override {
    // The manager goes first: its handler writes into got_, which is declared after mgr_ and would
    // otherwise be destroyed before it. The manager also must not outlive the thumbnail maker and
    // the app folder that are reset below.
    mgr_.reset();
    SetEngineThumbnailMaker({});
    platform::SetAppFolderForTesting("");
  }
  TempDir app_, downloads_;
  std::unique_ptr<TDownLoaderManager> mgr_;
  std::vector<TDownloadStatus> got_;
};

}  // namespace

// Statuses other than progress reports are never merged.
TEST_F(EngineManagerTest, StatusesFromManyThreadsArriveInOrderOnceEach) {
  constexpr int kThreads = 4, kEach = 2000;
  const EngineStatusSink sink = mgr_->StatusSink();
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([t, sink] {
      // dscStarted keeps the 8000 statuses (4 threads of 2000) from being merged. The threads
      // interleave freely, so order is checked per source only: the numbers of each must run 0, 1,
      // 2 and so on without a gap.
      for (int i = 0; i < kEach; ++i) sink(Numbered("T" + std::to_string(t), i, dscStarted));
    });
  for (auto& w : workers) w.join();
  EXPECT_TRUE(got_.empty()) << "nothing is delivered off the user-interface thread";
  ASSERT_TRUE(PumpUntil([&] { return got_.size() >= kThreads * kEach; }, 10000));
  PumpUntil([] { return false; }, 50);  // later events find the queue empty
  ASSERT_EQ(got_.size(), static_cast<std::size_t>(kThreads * kEach));
  std::map<std::string, int> next;
  for (const auto& st : got_) {
    const std::string src(FieldView(st.id));
    EXPECT_EQ(st.percent, next[src]++) << src;
  }
}

TEST_F(EngineManagerTest, AFailingHandlerDoesNotStopTheOthers) {
  mgr_->OnStatus = [this](const TDownloadStatus& st) {
    got_.push_back(st);
    // The status is recorded before the throw, so the third one counts too. If the exception made
    // the manager drop the rest of the queue, got_ would stay at 3 and the wait for 10 would time
    // out.
    if (st.percent == 3) throw std::runtime_error("handler");
  };
  for (int i = 1; i <= 10; ++i) mgr_->QueueStatus(Numbered("A", i, dscStarted));
  ASSERT_TRUE(PumpUntil([&] { return got_.size() == 10; }, 5000));
  EXPECT_EQ(got_.back().percent, 10);
}

// A progress report replaces its task's queued one only where nothing else
// of that task came after it; statuses of other kinds keep their place.
TEST_F(EngineManagerTest, ProgressReportsMergeWithoutPassingOtherStatuses) {
  struct Sent {
    const char* task;
    std::int32_t code;
    int seq;
  };
  const std::int32_t P = dscDownloading, S = dscStarted, F = dscFinished;
  const struct {
    const char* name;
    std::vector<Sent> sent, want;
  } cases[] = {
      {"a task's progress keeps only the latest", {{"A", P, 1}, {"A", P, 2}, {"A", P, 3}}, {{"A", P, 3}}},
      {"other tasks in between do not matter",
       {{"A", P, 1}, {"B", P, 1}, {"B", F, 2}, {"A", P, 2}},
       {{"A", P, 2}, {"B", P, 1}, {"B", F, 2}}},
      {"never across a status of another kind",
       {{"A", P, 1}, {"A", S, 2}, {"A", P, 3}, {"A", P, 4}, {"A", F, 5}, {"A", P, 6}},
       {{"A", P, 1}, {"A", S, 2}, {"A", P, 4}, {"A", F, 5}, {"A", P, 6}}},
      {"other kinds are never merged",
       {{"A", S, 1}, {"A", S, 2}, {"A", F, 3}},
       {{"A", S, 1}, {"A", S, 2}, {"A", F, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    got_.clear();
    // The whole row is queued before any event runs, so merging happens in the queue. In the
    // second row A's report 2 takes the place of report 1 and so arrives before B's. In the third,
    // 4 replaces 3, but 3 cannot replace 1 because the started status 2 lies between them.
    for (const Sent& s : c.sent) mgr_->QueueStatus(Numbered(s.task, s.seq, s.code));
    ASSERT_TRUE(PumpUntil([&] { return got_.size() >= c.want.size(); }, 5000));
    PumpUntil([] { return false; }, 20);
    ASSERT_EQ(got_.size(), c.want.size());
    for (std::size_t i = 0; i < got_.size(); ++i) {
      EXPECT_EQ(std::string(FieldView(got_[i].id)), c.want[i].task) << i;
      EXPECT_EQ(got_[i].code, c.want[i].code) << i;
      EXPECT_EQ(got_[i].percent, c.want[i].seq) << i;
    }
  }
}

// Engines that keep reporting while the window drains, by construction:
// handling a status makes its engine report again (a run of progress reports
// and then another status). A drain hands over exactly what was queued when
// it began and returns; what was queued meanwhile waits for the next drain,
// its progress reports kept as the latest one, however many came.
TEST_F(EngineManagerTest, DrainEndsAndTheQueueStaysBoundedWhileEnginesReport) {
  constexpr int kTasks = 3, kRun = 1000, kPasses = 5;
  // Stops the engines at last even where a drain would never end by itself.
  constexpr std::size_t kSafetyStop = 20 * kTasks * kPasses;
  bool reporting = true;
  mgr_->OnStatus = [&](const TDownloadStatus& st) {
    got_.push_back(st);
    // got_ is emptied before each drain, and an expected drain delivers at most 6 statuses. The
    // limit of 20 * 3 * 5 = 300 is therefore reached only by a drain that keeps feeding on its own
    // output.
    if (got_.size() >= kSafetyStop) reporting = false;
    if (!reporting || st.code == dscDownloading) return;
    const std::string id(FieldView(st.id));
    // Handling "T0" with number 0 queues reports 1 to 1000, which merge into 1000, and then a
    // started status 1001. The next pass expects those two, and its 1001 leads to 2001 and 2002.
    // Per pass, 3 * 1001 = 3003 queued statuses leave only 6 waiting.
    for (int i = 1; i <= kRun; ++i) mgr_->QueueStatus(Numbered(id, st.percent + i));
    mgr_->QueueStatus(Numbered(id, st.percent + kRun + 1, dscStarted));
  };
  // One drain: the posted drain message, and none posted meanwhile.
  const auto drainOnce = [&] {
    got_.clear();
    QCoreApplication::sendPostedEvents(mgr_.get(), platform::MessageEvent::eventType());
    return got_;
  };
  const auto check = [](const std::vector<TDownloadStatus>& got, const std::vector<TDownloadStatus>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(FieldView(got[i].id), FieldView(want[i].id)) << i;
      EXPECT_EQ(got[i].code, want[i].code) << i;
      EXPECT_EQ(got[i].percent, want[i].percent) << i;
    }
  };
  std::vector<TDownloadStatus> queued;
  for (int t = 0; t < kTasks; ++t) {
    queued.push_back(Numbered("T" + std::to_string(t), 0, dscStarted));
    mgr_->QueueStatus(queued.back());
  }
  for (int pass = 0; pass < kPasses; ++pass) {
    SCOPED_TRACE(pass);
    // What this drain's handling queues: per task its latest progress report
    // and the status after it.
    std::vector<TDownloadStatus> next;
    for (const TDownloadStatus& st : queued) {
      if (st.code == dscDownloading) continue;
      const std::string id(FieldView(st.id));
      next.push_back(Numbered(id, st.percent + kRun));
      next.push_back(Numbered(id, st.percent + kRun + 1, dscStarted));
    }
    if (pass == kPasses - 1) reporting = false;  // the engines stop: this drain queues nothing
    check(drainOnce(), queued);
    queued.clear();
    for (const TDownloadStatus& st : next)
      if (pass < kPasses - 1) queued.push_back(st);
  }
  // Nothing is left, and no drain waits.
  EXPECT_TRUE(drainOnce().empty());
  EXPECT_TRUE(mgr_->Shutdown().empty());
}

TEST_F(EngineManagerTest, StartStopAndProtocols) {
  const std::string folder = downloads_ / "sub/";
  // Unknown protocols make no engine but count as started.
  EXPECT_TRUE(mgr_->Start("{A}", downloads_ / "a", true, ReportWith("MMS")));
  EXPECT_EQ(mgr_->EngineCount(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // Letter case does not matter.
  EXPECT_TRUE(mgr_->Start("{H}", downloads_ / "h", true, ReportWith(" http ")));
  // "{R}" is not a GUID, so this engine fails to start. Start still returns true and the engine
  // stays in the list until it is stopped; the failure shows only later, as a dscFailed status.
  EXPECT_TRUE(mgr_->Start("{R}", downloads_ / "r", false, ReportWith("rtmp")));
  ASSERT_EQ(mgr_->EngineCount(), 2);
  EXPECT_EQ(mgr_->EngineAt(mgr_->FindEngine("{H}"))->GetTaskID(), "{H}");
  EXPECT_NE(dynamic_cast<TRtmpDownloader*>(mgr_->EngineAt(mgr_->FindEngine("{R}"))), nullptr);
  // A second start for the same ID: false, but the folder is made again.
  std::filesystem::remove_all(folder);
  EXPECT_FALSE(mgr_->Start("{H}", downloads_ / "h", true, ReportWith("HTTP")));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(mgr_->EngineCount(), 2);
  EXPECT_TRUE(mgr_->Stop("{nobody}"));
  EXPECT_EQ(mgr_->EngineCount(), 2);
  EXPECT_TRUE(mgr_->Stop("{H}"));
  EXPECT_EQ(mgr_->EngineCount(), 1);
  EXPECT_EQ(mgr_->FindEngine("{H}"), -1);
  // The RTMP start with a malformed ID failed: reported, not thrown.
  ASSERT_TRUE(PumpUntil([&] { return !got_.empty(); }, 5000));
  EXPECT_EQ(std::string(FieldView(got_[0].id)), "{R}");
  EXPECT_EQ(got_[0].code, dscFailed);
}

TEST_F(EngineManagerTest, RtmpStatusMappingAndThumbnailRequests) {
  const Guid g = NewGuid();
  const std::string id = GuidToString(g);
  // A duration of -1 comes out as live = 1 and 60000 as live = 0. Code, percent and speed pass
  // unchanged, and the binary GUID becomes its text form.
  const TDownloadStatus live = RtmpStatusToDownloadStatus(RtmpStatus(g, 0, -1));
  EXPECT_EQ(std::string(FieldView(live.id)), id);
  EXPECT_EQ(live.code, dscDownloading);
  EXPECT_EQ(live.percent, 42);
  EXPECT_EQ(live.speed, 1234);
  EXPECT_EQ(live.total, 0);
  EXPECT_EQ(live.live, 1);
  EXPECT_EQ(RtmpStatusToDownloadStatus(RtmpStatus(g, 0, 60000)).live, 0);

  std::atomic<int> calls{0};
  SetEngineThumbnailMaker([&](const std::string&, const std::string& image) {
    EXPECT_NE(QThread::currentThread(), QCoreApplication::instance()->thread()) << "never waits on the UI thread";
    EXPECT_EQ(image, app_ / ("Thumbnail/" + id + ".jpg"));
    return ++calls >= 2;  // the first try fails, the second makes it
  });
  auto report = ReportWith("RTMP");
  SetField(report.rtmp.ptcURL, "rtmp://127.0.0.1:9/vod");
  SetField(report.rtmp.pStreamName, "x");
  ASSERT_TRUE(mgr_->Start(id, downloads_ / "r.flv", false, report));
  // The callback receives nothing but the status, so the GUID inside it is what ties a report to
  // the engine started above.
  auto send = [&](std::uint64_t bytes) {
    const RtmpDownloadStatus s = RtmpStatus(g, bytes, -1);
    RtmpDownloadCallback(&s);
  };
  send(204800);  // exactly the limit asks for nothing
  PumpUntil([] { return false; }, 100);
  EXPECT_EQ(calls.load(), 0);
  for (int round = 1; round <= 3; ++round) {
    send(204801);
    // Round 1 waits for the first call, which fails, and round 2 for the second, which succeeds.
    // Round 3 waits for min(3, 2) = 2, which is already true, so only the 100 ms that follow can
    // reveal a third call.
    ASSERT_TRUE(PumpUntil([&] { return calls.load() >= std::min(round, 2); }, 5000));
    PumpUntil([] { return false; }, 100);
  }
  EXPECT_EQ(calls.load(), 2) << "tried again after a failure, never after a success";
  ASSERT_TRUE(PumpUntil(
      [&] { return std::any_of(got_.begin(), got_.end(), [](const auto& s) { return s.code == dscThumbnail; }); },
      5000));
}

TEST_F(EngineManagerTest, CallbacksDuringTearDownAreDroppedSafely) {
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  const EngineStatusSink sink = mgr_->StatusSink();
  std::vector<std::thread> hammer;
  // One thread goes through the RTMP callback with a GUID that no engine was started for, the
  // other two through the sink. t is captured by value because the loop variable changes and is
  // gone before the threads end.
  for (int t = 0; t < 3; ++t)
    hammer.emplace_back([&, t] {
      const Guid g = NewGuid();
      while (!stop.load()) {
        if (t == 0) {
          const RtmpDownloadStatus s = RtmpStatus(g, 300000, -1);
          RtmpDownloadCallback(&s);
        } else {
          sink(Numbered("X", 1));
        }
        ++sent;
      }
    });
  // Waiting for 1000 calls makes sure the threads are busy when the manager is destroyed. The
  // second wait, for 1000 more, makes them keep calling after it is gone.
  PumpUntil([&] { return sent.load() > 1000; }, 5000);
  mgr_.reset();
  const long after = sent.load();
  PumpUntil([&] { return sent.load() > after + 1000; }, 5000);
  stop = true;
  for (auto& h : hammer) h.join();
  PumpUntil([] { return false; }, 50);
  // A new manager starts with an empty queue.
  mgr_ = std::make_unique<TDownLoaderManager>(downloads_.path(), "");
  std::vector<TDownloadStatus> fresh;
  mgr_->OnStatus = [&](const TDownloadStatus& st) { fresh.push_back(st); };
  sink(Numbered("X", 2));  // the old manager's sink reaches nobody
  PumpUntil([] { return false; }, 50);
  EXPECT_TRUE(fresh.empty());
}

TEST(RtmpEngine, ParametersPointIntoTheStreamInfo) {
  auto info = MakeZeroed<TRtmpStreamInfo>();
  SetField(info.pApp, "vod");
  SetField(info.pFlashver, "WIN 9,0,45,0");
  SetField(info.pswfURL, "http://s/p.swf");
  SetField(info.ptcURL, "rtmp://h/vod");
  SetField(info.ppageURL, "http://page/");
  SetField(info.pStreamName, "clip");
  info.pOptionInfo[0] = 0x02;
  // Port and reserved value are cut to their low 16 bits: 0x12345 becomes 0x2345 and 0x10007
  // becomes 7.
  info.nDstPort = 0x12345;
  info.nReserved = 0x10007;
  struct Case {
    std::int32_t cb, want;
  } cases[] = {{5, 5}, {-3, 0}, {1042, 1042}, {5000, 1042}};
  // The option length is clamped to the range 0 to 1042, so -3 gives 0 and 5000 gives 1042.
  for (const Case& c : cases) {
    info.cbOptionInfo = c.cb;
    const RtmpStreamParams p = TRtmpDownloader::BuildParams(info);
    // EXPECT_EQ on character pointers compares addresses, not text. The parameters must point into
    // info itself, which therefore has to outlive them.
    EXPECT_EQ(p.pApp, info.pApp);
    EXPECT_EQ(p.pFlashver, info.pFlashver);
    EXPECT_EQ(p.pswfURL, info.pswfURL);
    EXPECT_EQ(p.ptcURL, info.ptcURL);
    EXPECT_EQ(p.ppageURL, info.ppageURL);
    EXPECT_EQ(p.pStreamName, info.pStreamName);
    EXPECT_EQ(p.pOptionInfo, info.pOptionInfo);
    EXPECT_EQ(p.cbOptionInfo, c.want);
    EXPECT_EQ(p.nDstPort, 0x2345);
    EXPECT_EQ(p.nReserved, 7);
  }
}
