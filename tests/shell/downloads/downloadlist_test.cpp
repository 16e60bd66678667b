/*
 * Tests the download list from its queue down to what its view draws. Most tests use a fixture
 * that joins a real task manager to the list but puts recording engines underneath, so that
 * reports and statuses go in at one end and row states, task records, files and hook calls are
 * checked at the other. Further tests run real HTTP and RTMP transfers against local servers, and
 * plain ones check sorting, button and naming rules without a list. The list is attached to the
 * task manager before anything is sent and detached before that manager goes. Rows move when the
 * list is sorted, so tests mostly keep a row's ID and look up its index again.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QTextDocument>
#include <QToolTip>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <functional>
#include <random>

#include "common/Records.h"
#include "core/SettingsKeys.h"
#include "core/TaskManager.h"
#include "core/ThumbnailMaker.h"
#include "platform/Process.h"
#include "shell/downloads/DownloadList.h"
#include "shell/downloads/DownloadView.h"
#include "shell/downloads/Repair.h"
#include "shell/widgets/FileNameEditor.h"
#include "tests/core/HttpPeers.h"
#include "tests/rtmp/FakeServer.h"
#include "tests/rtmp/Peers.h"
#include "tests/shell/ShellTestEnv.h"
#include "tests/support/TestSupport.h"

using shelltest::AppFolder;
namespace fs = std::filesystem;

namespace {

// The engine layer stands in: it records what would run.
class FakeEngines : public TDownLoaderManager {
 public:
  using TDownLoaderManager::TDownLoaderManager;
  // Success is reported at once and no transfer begins, so a row stays started until the test
  // sends a status for it. The IDs are kept in call order, which lets tests check which row the
  // queue chose.
  bool Start(std::string_view id, std::string_view, bool, const TSnifferReport&) override {
    starts.emplace_back(id);
    return true;
  }
  bool Stop(std::string_view id) override {
    stops.emplace_back(id);
    return true;
  }
  std::vector<std::string> starts, stops;
};

// Joins list, task manager and fake engines over a temporary application folder. Tests send
// statuses either straight to the list with Status() or through tm_->HandleStatus(), which also
// keeps the task record up to date.
class DownloadListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engines move into the task manager below, so the plain pointer is taken first and is
    // valid only while tm_ lives. The empty detection parts mean that no sniffer takes part and
    // reports come only from the tests.
    auto engines = std::make_unique<FakeEngines>(env_.Downloads().string() + "/", env_.Folder() + "Thumbnail/");
    engines_ = engines.get();
    tm_ = std::make_unique<TTaskManager>(env_.Downloads().string() + "/", env_.Folder() + "Thumbnail/",
                                         TaskManagerDetection{}, std::move(engines));
    list_.Attach(tm_.get());
    // Keeps the text and the failure flag of what the list would tell the user, so tests can count
    // and read the messages.
    list_.Hooks().message = [this](const QString&, const QString& text, bool failure) {
      messages_.push_back({text.toStdString(), failure});
    };
  }
  void TearDown() override {
    // list_ is a member and outlives tm_, so it has to let go of the task manager before that is
    // freed.
    list_.Attach(nullptr);
    tm_.reset();
  }

  // Sends n reports the way a sniffer would, so queueing and starting follow the current download
  // count. The counter runs on over the whole test: a second call continues with new names instead
  // of repeating clip0.
  void AddTasks(int n) {
    for (int i = 0; i < n; ++i) {
      auto r = MakeZeroed<TSnifferReport>();
      SetField(r.szProtocol, "HTTP");
      SetField(r.szHost, "127.0.0.1");
      SetField(r.szUrl, "/v/clip" + std::to_string(names_++) + ".flv");
      SetField(r.szFileExt, ".flv");
      tm_->HandleReport(r);
    }
  }
  // A finished or paused row over a real file.
  int AddRow(int state, const std::string& fileName, bool makeFile = true) {
    // Puts the record into the task list first and then has the list load it as it does at
    // start-up. Loading yields only finished or paused rows, so the wanted state is written into
    // the row afterwards. With makeFile false the path is set but no file is made, for tests that
    // write their own or need it absent.
    auto rec = MakeZeroed<TTaskRecord>();
    const std::string id = "{0000000" + std::to_string(rows_++) + "-0000-0000-0000-000000000000}";
    SetField(rec.ID, id);
    const fs::path file = env_.Downloads() / fileName;
    if (makeFile) shelltest::WriteFile(file, "data");
    taskrec::SetFileName(rec, file.string());
    rec.bFinished = state == dscFinished ? 1 : 0;
    tm_->TaskList()->Add(rec);
    list_.TaskManagerTaskLoaded(fileName, rec);
    // The row is looked up by ID because a sorted list may have placed it anywhere. The returned
    // index holds only until rows move again.
    const int row = list_.Model()->FindById(id);
    list_.Model()->Change(row, [state](TDownloadRow& d) { d.State = state; });
    return row;
  }
  std::vector<int> States() const {
    std::vector<int> s;
    for (const auto& r : list_.Model()->Rows()) s.push_back(r.State);
    return s;
  }
  std::string Id(int row) { return list_.Model()->Row(row).Id; }
  // Sends a status straight to the list with fixed figures: 40 percent, 2048 for the speed and a
  // total of 5,000,000,000, which is too big for 32 bits and so shows up a narrowed size.
  void Status(const std::string& id, int code, bool live = false) {
    TDownloadStatus st = taskrec::MakeStatus(id, code);
    st.live = live ? 1 : 0;
    st.percent = 40;
    st.speed = 2048;
    st.total = 5'000'000'000LL;
    list_.TaskManagerStatus(st);
  }
  // Replaces the selection with whole rows. The indexes must be current, so callers that hold an
  // ID look it up just before the call.
  void Choose(std::initializer_list<int> rows) {
    list_.Selection()->clearSelection();
    for (int r : rows) {
      list_.Selection()->select(list_.Model()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
  }

  // The folder is declared first and therefore destroyed last, after the list and the task manager
  // that use files in it.
  AppFolder env_;
  FakeEngines* engines_ = nullptr;
  std::unique_ptr<TTaskManager> tm_;
  TDownloadList list_;
  int names_ = 0, rows_ = 0;
  std::vector<std::pair<std::string, bool>> messages_;
};

}  // namespace

// ---- Queue and slots

TEST_F(DownloadListTest, SlotsFollowTheDownloadCountReadEachTime) {
  PZSetConfigInt(settings::DowmloadCount, 2);
  AddTasks(3);
  EXPECT_EQ(States(), (std::vector<int>{dscStarted, dscStarted, dscWaiting}));
  EXPECT_EQ(engines_->starts.size(), 2u);

  Status(Id(0), dscFinished);  // frees a slot: the waiting row starts at once
  EXPECT_EQ(engines_->starts.size(), 3u);
  // Counts started rows and does not compare positions, since a change of state may move rows.
  const std::vector<int> now = States();
  EXPECT_EQ(std::count(now.begin(), now.end(), dscStarted), 2);

  PZSetConfigInt(settings::DowmloadCount, 0);
  bool can = true;
  list_.TaskManagerCanStart(can);
  EXPECT_FALSE(can) << "the count is read on every question";
}

TEST_F(DownloadListTest, PauseFreesTheSlotThroughThePostedMessage) {
  PZSetConfigInt(settings::DowmloadCount, 2);
  AddTasks(3);
  // The IDs are noted while the row order is known; every later look at these rows goes through
  // FindById.
  const std::string paused = Id(0), waiting = Id(2);
  Status(paused, dscDownloading);
  Choose({list_.Model()->FindById(paused)});
  list_.PauseChosen();
  EXPECT_EQ(list_.Model()->Row(list_.Model()->FindById(paused)).State, dscPaused);
  EXPECT_EQ(list_.Model()->Row(list_.Model()->FindById(waiting)).State, dscWaiting) << "starts only once posted";
  // The engine is stopped within the pause itself, while the freed slot is filled only when the
  // event loop delivers the posted message. That is why the waiting row is checked once before and
  // once after pumping.
  EXPECT_EQ(engines_->stops, std::vector<std::string>{paused});
  shelltest::PumpUntil([&] { return list_.Model()->Row(list_.Model()->FindById(waiting)).State == dscStarted; }, 2000);
  EXPECT_EQ(list_.Model()->Row(list_.Model()->FindById(waiting)).State, dscStarted);

  // A status already on its way from the stopped engine changes nothing.
  Status(paused, dscDownloading);
  // A paused row ignores both running codes. If it took them, a status sent just before the stop
  // would show a row as running with no engine behind it.
  Status(paused, dscStarted);
  EXPECT_EQ(list_.Model()->Row(list_.Model()->FindById(paused)).State, dscPaused);
}

TEST_F(DownloadListTest, PausingALiveStreamFinishesIt) {
  PZSetConfigInt(settings::DowmloadCount, 5);
  AddTasks(1);
  const std::string id = Id(0);
  // The live flag carried by this status decides the outcome: the same pause on a row that is not
  // live ends in dscPaused. Finished must also reach the task record, or the row would load as
  // paused next time.
  Status(id, dscDownloading, true);
  Choose({0});
  list_.PauseChosen();
  EXPECT_EQ(list_.Model()->Row(0).State, dscFinished);
  TTaskRecord rec{};
  ASSERT_TRUE(tm_->TaskList()->List().FindByID(id, rec));
  EXPECT_EQ(rec.bFinished, 1);
}

TEST_F(DownloadListTest, AFinishedRowsSizeIsItsFiles) {
  PZSetConfigInt(settings::DowmloadCount, 5);
  AddTasks(1);
  // Goes through the task manager, not through Status(), because the record's size is checked as
  // well as the row's. The file is written between the two statuses, so 3143 can only come from
  // measuring it when the download finishes.
  const std::string id = Id(0);
  // An RTMP engine reports no total: dscStarted and dscFinished carry 0.
  tm_->HandleStatus(taskrec::MakeStatus(id, dscStarted));
  shelltest::WriteFile(list_.Model()->Row(0).FileName, std::string(3143, 'v'));
  tm_->HandleStatus(taskrec::MakeStatus(id, dscFinished));
  EXPECT_EQ(list_.Model()->Row(0).TotalSize, 3143);
  TTaskRecord rec{};
  ASSERT_TRUE(tm_->TaskList()->List().FindByID(id, rec));
  EXPECT_EQ(rec.TotalSize, 3143);
}

// Every way a row ends shows its file's size; a live stream shows its bytes
// so far while it runs.
TEST_F(DownloadListTest, EveryEndOfARowShowsItsFilesSize) {
  PZSetConfigInt(settings::DowmloadCount, 5);
  auto send = [&](const std::string& id, int code, bool live, std::int64_t total = 0) {
    TDownloadStatus st = taskrec::MakeStatus(id, code);
    st.live = live ? 1 : 0;
    st.total = total;
    tm_->HandleStatus(st);
  };
  // Each row is one way to end, with what the engine said at the start. For a failed download only
  // the row's size is checked, not the one in the task list.
  const struct {
    const char* how;
    bool live;
    std::int64_t total;  // as the engine started it: a server's, or none
    std::function<void(const std::string& id)> end;
    int state;
    bool recorded;  // the task list keeps the size
  } cases[] = {
      {"finished", false, 0, [&](const std::string& id) { send(id, dscFinished, false); }, dscFinished, true},
      {"a live stream finished", true, 0, [&](const std::string& id) { send(id, dscFinished, true); }, dscFinished,
       true},
      {"a live stream paused", true, 0,
       [&](const std::string& id) {
         Choose({list_.Model()->FindById(id)});
         list_.PauseChosen();
       },
       dscFinished, true},
      {"failed part way", false, 5'000'000, [&](const std::string& id) { send(id, dscFailed, false); }, dscFailed,
       false},
  };
  for (const auto& c : cases) {
    AddTasks(1);
    // Earlier cases have all ended by now, so the one started row is the task just added.
    const auto added = std::find_if(list_.Model()->Rows().begin(), list_.Model()->Rows().end(),
                                    [](const TDownloadRow& r) { return r.State == dscStarted; });
    ASSERT_NE(added, list_.Model()->Rows().end());
    // Copied out of the row, because the statuses that follow may change or move it.
    const std::string id = added->Id, file = added->FileName;
    send(id, dscStarted, c.live, c.total);
    shelltest::WriteFile(file, std::string(1500, 'v'));
    send(id, dscDownloading, c.live);
    // With 1500 bytes on disk a live row shows 1500, while one that is not live keeps what the
    // server announced, here 0 or 5,000,000.
    EXPECT_EQ(list_.Model()->Row(list_.Model()->FindById(id)).TotalSize, c.live ? 1500 : c.total) << c.how;
    // The file grows without a status being sent. The end therefore has to measure it again; a row
    // that kept its last figure would still show 1500.
    shelltest::WriteFile(file, std::string(2345, 'v'));
    c.end(id);
    const TDownloadRow& r = list_.Model()->Row(list_.Model()->FindById(id));
    EXPECT_EQ(r.State, c.state) << c.how;
    EXPECT_EQ(r.TotalSize, 2345) << c.how;
    TTaskRecord rec{};
    ASSERT_TRUE(tm_->ReadTask(id, rec)) << c.how;
    if (c.recorded) {
      EXPECT_EQ(rec.TotalSize, 2345) << c.how;
    }
  }
}

TEST_F(DownloadListTest, FailureFreesTheSlotAndStartIsAllowedAgain) {
  PZSetConfigInt(settings::DowmloadCount, 1);
  // With a single slot the second task can start only when the first lets go, so its start proves
  // that the failure freed the slot.
  AddTasks(2);
  const std::string failed = Id(0), next = Id(1);
  Status(failed, dscFailed);
  EXPECT_EQ(list_.Model()->Row(list_.Model()->FindById(failed)).State, dscFailed);
  EXPECT_EQ(engines_->stops, std::vector<std::string>{failed}) << "the engine is let go";
  EXPECT_EQ(list_.Model()->Row(list_.Model()->FindById(next)).State, dscStarted);
  EXPECT_EQ(StateText(list_.Model()->Row(list_.Model()->FindById(failed))), "Failed");

  // Ends the other download first. Otherwise the only slot would be taken and the failed row could
  // not start at once.
  Status(next, dscFinished);
  Choose({list_.Model()->FindById(failed)});
  EXPECT_TRUE(list_.ButtonStates().start) << "tool bar and menu offer the start";
  list_.StartChosen();
  EXPECT_EQ(list_.Model()->Row(list_.Model()->FindById(failed)).State, dscStarted);

  // Failing again, a double-click starts it like a paused row.
  Status(failed, dscFailed);
  ASSERT_EQ(list_.Model()->Row(list_.Model()->FindById(failed)).State, dscFailed);
  // The failed task was started before, so the count before the double-click is needed to show
  // that exactly one further start came from it.
  const std::size_t startsBefore = engines_->starts.size();
  Choose({list_.Model()->FindById(failed)});
  list_.DoubleClick();
  EXPECT_EQ(list_.Model()->Row(list_.Model()->FindById(failed)).State, dscStarted);
  ASSERT_EQ(engines_->starts.size(), startsBefore + 1);
  EXPECT_EQ(engines_->starts.back(), failed);
}

// A start refused for the file fails the row and lets the next waiting one
// have the slot; a delete refused after its row went puts the row back. Each
// action says what was refused once.
TEST_F(DownloadListTest, RefusedFilesKeepTheQueueGoingAndTheirRows) {
  PZSetConfigInt(settings::DowmloadCount, 1);
  PZSetConfigInt(settings::AskDelete, 0);
  PZSetConfigInt(settings::DoDeleFiles, 1);
  std::vector<std::string> said;
  list_.Hooks().refused = [&](const QString& text) { said.push_back(text.toStdString()); };
  const fs::path elsewhere = env_.Root() / "elsewhere";
  fs::create_directories(elsewhere);
  shelltest::WriteFile(elsewhere / "outside.flv", "precious");
  // Made as an ordinary row without a file. Only the task record is then pointed at a path outside
  // the download folder, so the refusal must come from checking the record when the row is
  // started.
  const int outsideRow = AddRow(dscWaiting, "outside.flv", false);
  const std::string outside = Id(outsideRow);
  {
    auto rec = MakeZeroed<TTaskRecord>();
    ASSERT_TRUE(tm_->ReadTask(outside, rec));
    taskrec::SetFileName(rec, (elsewhere / "outside.flv").string());
    tm_->TaskList()->List().Update(outside, rec);
  }
  const std::string inside = Id(AddRow(dscWaiting, "inside.flv"));
  // One call has to do it all: the first waiting row is refused and marked failed, and the queue
  // goes on to the second instead of stopping there.
  list_.WMStartNextDownload();
  EXPECT_EQ(list_.Model()->Row(list_.Model()->FindById(outside)).State, dscFailed);
  EXPECT_EQ(list_.Model()->Row(list_.Model()->FindById(inside)).State, dscStarted);
  EXPECT_EQ(engines_->starts, std::vector<std::string>{inside});
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("outside.flv was not resumed: not inside the download folder"), std::string::npos) << said[0];

  // The last row's file turns into a link between the parts of a long delete.
  said.clear();
  const int first = list_.Model()->rowCount();
  // Adds one row more than a single part of a delete handles, so the last row falls into the
  // second part. That leaves a moment, after the rows have gone and before that file is deleted,
  // in which the file can be swapped.
  for (int i = 0; i <= TDownloadList::kDeletePart; ++i) AddRow(dscFinished, "d" + std::to_string(i) + ".flv");
  const int last = list_.Model()->rowCount() - 1;
  const std::string lastId = Id(last);
  const fs::path lastFile = list_.Model()->Row(last).FileName;
  list_.Selection()->select(QItemSelection(list_.Model()->index(first, 0), list_.Model()->index(last, 0)),
                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
  list_.DeleteChosen();
  EXPECT_EQ(list_.Model()->FindById(lastId), -1) << "the rows go at once";
  ASSERT_TRUE(list_.DeletesPending());
  // The file becomes a link to one outside the download folder. The second part must notice this
  // when it gets there, as a check made at the start of the delete would have seen a plain file.
  fs::remove(lastFile);
  fs::create_symlink(elsewhere / "outside.flv", lastFile);
  ASSERT_TRUE(shelltest::PumpUntil([&] { return !list_.DeletesPending(); }, 30000));
  TTaskRecord rec{};
  EXPECT_TRUE(tm_->ReadTask(lastId, rec));
  EXPECT_GE(list_.Model()->FindById(lastId), 0) << "the task stays, and so does its row";
  // Three rows remain: the failed one, the started one and the one put back.
  EXPECT_EQ(list_.Model()->rowCount(), 3);
  EXPECT_EQ(testsupport::ReadFile(elsewhere / "outside.flv"), "precious");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find(lastFile.string() + " was not deleted: a link"), std::string::npos) << said[0];
}

// Every status code against every state a row can be in.
TEST_F(DownloadListTest, StatusTable) {
  PZSetConfigInt(settings::DowmloadCount, 0);  // nothing else starts
  const int states[] = {dscWaiting, dscStarted, dscFailed, dscDownloading, dscFinished, dscPaused};
  const int codes[] = {dscIdle,     dscWaiting, dscStarted,   dscFailed,      dscDownloading,
                       dscFinished, dscPaused,  dscThumbnail, dscPropWaiting, 999};
  // The rules the list must follow. Running codes are ignored by rows that have stopped, finished
  // is taken from any state, and a failure counts only for a row that is started or downloading,
  // so a late one cannot undo a pause. Any other code leaves the state alone.
  auto expected = [](int state, int code) {
    const bool stopped = state == dscPaused || state == dscFinished || state == dscFailed;
    switch (code) {
      case dscStarted:
        return stopped ? state : dscStarted;
      case dscDownloading:
        return stopped ? state : dscDownloading;
      case dscFinished:
        return static_cast<int>(dscFinished);
      case dscFailed:
        return (state == dscStarted || state == dscDownloading) ? dscFailed : state;
      default:
        return state;
    }
  };
  int n = 0;
  for (int state : states) {
    for (int code : codes) {
      const int row = AddRow(state, "t" + std::to_string(n++) + ".flv");
      const std::string id = Id(row);
      Status("  " + id + " ", code);  // the ID is compared trimmed
      const int now = list_.Model()->FindById(id);
      const TDownloadRow& r = list_.Model()->Row(now);
      EXPECT_EQ(r.State, expected(state, code)) << "state " << state << " code " << code;
      // The announced total is checked where the status really moved the row to started, so in
      // practice for the waiting and downloading rows.
      if (r.State == dscStarted && state != dscStarted) {
        EXPECT_EQ(r.TotalSize, 5'000'000'000LL);
      }
      if (code == dscThumbnail) {
        EXPECT_TRUE(r.HasThumbnail);
      }
      if (code == dscFinished) {
        EXPECT_EQ(r.Speed, 0);
      }
    }
  }
  const auto before = States();
  Status("{FFFFFFFF-0000-0000-0000-000000000000}", dscFinished);
  EXPECT_EQ(States(), before) << "an unknown task changes nothing";
}

// An MP4 whose index is at its end gives no picture part way, where the
// engine asks for one; its row gets one when the download finishes.
TEST_F(DownloadListTest, FinishedDownloadWithoutAPictureGetsOneFromTheWholeFile) {
  const fs::path mp4 = env_.Root() / "whole.mp4";
  // Four seconds at about 2 Mbit/s make a file well over the 100 KB the test cuts off. The
  // assertions after it pin down the layout: a single index, placed behind the media. With the
  // index in front, the cut file could give a picture and the test would prove nothing.
  const std::string make =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 4 "
      "-c:v mpeg4 -b:v 2M '" +
      mp4.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string bytes = testsupport::ReadFile(mp4);
  ASSERT_GT(bytes.size(), 102400u);
  ASSERT_EQ(bytes.substr(4, 4), "ftyp");
  ASSERT_EQ(bytes.rfind("moov"), bytes.find("moov")) << "one index";
  ASSERT_GT(bytes.find("moov"), bytes.find("mdat")) << "the index comes after the media";

  const int row = AddRow(dscDownloading, "clip.mp4", false);
  const std::string id = Id(row);
  const fs::path file = list_.Model()->Row(row).FileName;
  const fs::path picture = env_.App() / "Thumbnail" / (id + ".jpg");
  // What the engine has after 100 KB.
  shelltest::WriteFile(file, bytes.substr(0, 102401));
  // Shows first that the partial file really yields no picture. The thumbnail found after the
  // finish must then come from the whole file.
  EXPECT_FALSE(MakeThumbnail(file, picture));
  EXPECT_FALSE(list_.Model()->Row(row).HasThumbnail);

  shelltest::WriteFile(file, bytes);
  Status(id, dscFinished);
  const TDownloadRow& r = list_.Model()->Row(list_.Model()->FindById(id));
  EXPECT_EQ(r.State, dscFinished);
  EXPECT_TRUE(r.HasThumbnail);
  EXPECT_TRUE(fs::exists(picture));
}

// ---- Sorting

// Two names and which comes first (-1, 0 or 1).
struct OrderCase {
  std::string a, b;
  int want;
};

// `compare` gives each case its order, and the opposite with the names swapped.
void ExpectOrders(const std::vector<OrderCase>& cases,
                  const std::function<int(const std::string&, const std::string&)>& compare) {
  // Swapping the names must negate the result, so one table row checks both directions; a 0 has to
  // stay 0.
  for (const OrderCase& c : cases) {
    EXPECT_EQ(compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// Digits compare by value and letters without case, so "video 2" equals "VIDEO 02". Forty nines
// sort before a 1 with forty zeros, numbers far too large for a 64-bit integer. Non-ASCII letters
// are not folded: the two umlauts differ in their last byte, a4 against 84, and the larger one
// comes last.
TEST(DownloadSort, FileNameOrder) {
  ExpectOrders(
      {
          {"/d/Video 1.flv", "/d/Video 10.flv", -1},
          {"/d/Video 10.flv", "/d/Video 1.flv", 1},
          {"/d/Video 2.flv", "/d/Video 2.flv", 0},
          {"/d/video 2.flv", "/d/VIDEO 02.flv", 0},
          {"/d/Alpha.flv", "/d/beta.flv", -1},
          {"/d/x" + std::string(40, '9') + ".flv", "/d/x1" + std::string(40, '0') + ".flv", -1},
          {"/d/x.flv/Clip 3.flv", "/d/x.flv/Clip 20.flv", -1},  // a folder named like a file
          {"/d/\xc3\xa4.flv", "/d/\xc3\x84.flv", 1},            // only A-Z fold
      },
      CompareFileNames);
}

// The File column shows names: rows of an earlier download folder sort
// among the others by name, and the folder only breaks a tie.
TEST(DownloadSort, FileColumnOrdersTheShownNames) {
  ExpectOrders(
      {
          {"/z/new/Video 1.flv", "/a/old/Video 2.flv", -1},
          {"/a/old/Video 10.flv", "/z/new/Video 9.flv", 1},
          {"/a/old/clip.flv", "/z/new/Clip.flv", -1},  // equal names: the folder decides
          {"/z/new/clip.flv", "/a/old/Clip.flv", 1},
          {"/d/Clip.flv", "/d/Clip.flv", 0},
          {"clip 2.flv", "/a/clip 1.flv", 1},  // a name without a folder
      },
      [](const std::string& x, const std::string& y) {
        // Only the file name is filled in, so the result cannot depend on another column.
        TDownloadRow a, b;
        a.FileName = x;
        b.FileName = y;
        return CompareRows(a, b, dcFile);
      });
}

// std::sort requires a consistent order and may misbehave without one. Sixty names give 216,000
// triples to check for transitivity, and names equal in all but case or leading zeros, such as
// "a7" and "A07", bring in the ties where such orders tend to break.
TEST(DownloadSort, NameOrderIsAStrictWeakOrder) {
  // A fixed seed gives the same names on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const char* bases[] = {"/d/a", "/d/A", "/d/b", "/d/clip ", "/d/Clip ", "/e.flv/a"};
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    std::string n = bases[rng() % 6];
    if (rng() % 3) n += std::string(rng() % 3, '0') + std::to_string(rng() % 12);
    names.push_back(n + ".flv");
  }
  for (const auto& a : names) {
    EXPECT_EQ(CompareFileNames(a, a), 0);
    for (const auto& b : names) {
      EXPECT_EQ(CompareFileNames(a, b), -CompareFileNames(b, a));
      for (const auto& c : names) {
        if (CompareFileNames(a, b) <= 0 && CompareFileNames(b, c) <= 0) {
          EXPECT_LE(CompareFileNames(a, c), 0);
        }
      }
    }
  }
}

TEST(DownloadSort, StateRanksAndHeaderClicks) {
  std::vector<int> states = {dscFinished, dscPaused, dscFailed, dscWaiting, dscDownloading, dscStarted};
  // Sorting by rank alone shows the order behind the state column: running rows first, then
  // waiting, failed, paused and finished ones.
  std::sort(states.begin(), states.end(), [](int a, int b) { return StateRank(a) < StateRank(b); });
  EXPECT_EQ(states, (std::vector<int>{dscStarted, dscDownloading, dscWaiting, dscFailed, dscPaused, dscFinished}));

  // A new sort state begins on column 3, ascending, so the first click on 3 reverses it. After the
  // thumbnail column has cleared the sort, the next column starts ascending again.
  SortState s;
  EXPECT_EQ(s.column, 3);
  s.Click(3);
  EXPECT_FALSE(s.ascending) << "the current column flips";
  s.Click(2);
  EXPECT_EQ(s.column, 2);
  EXPECT_TRUE(s.ascending) << "a new column starts ascending";
  s.Click(1);
  EXPECT_EQ(s.column, -1) << "the thumbnail column clears the sort";
  s.Click(4);
  EXPECT_EQ(s.column, 4);
  EXPECT_TRUE(s.ascending);
}

// Rows stay in the order they were added until the header is clicked. "Video 10" is chosen at
// index 0 and must still be the chosen row after it has moved to the end, which is checked by ID.
TEST_F(DownloadListTest, SortKeepsTheSelectionAndOnlyRunsWhenAsked) {
  AddRow(dscFinished, "Video 10.flv");
  AddRow(dscFinished, "Video 2.flv");
  AddRow(dscFinished, "Video 1.flv");
  Choose({0});
  const std::string chosen = Id(0);
  list_.HeaderClick(dcFile);
  std::vector<std::string> names;
  for (const auto& r : list_.Model()->Rows()) names.push_back(fs::path(r.FileName).filename());
  EXPECT_EQ(names, (std::vector<std::string>{"Video 1.flv", "Video 2.flv", "Video 10.flv"}));
  ASSERT_EQ(list_.ChosenRows().size(), 1u);
  EXPECT_EQ(Id(list_.ChosenRows()[0]), chosen);
}

// A list sorted by its header keeps that order as rows come and are renamed,
// both ways; the chosen row stays chosen wherever it moves.
TEST_F(DownloadListTest, SortedListStaysSortedAsRowsComeAndAreRenamed) {
  for (bool ascending : {true, false}) {
    const std::string base = ascending ? "Up " : "Down ";
    SCOPED_TRACE(base);
    const auto names = [&] {
      std::vector<std::string> n;
      for (const auto& r : list_.Model()->Rows()) n.push_back(fs::path(r.FileName).filename());
      return n;
    };
    // The names with these numbers, in the header's order.
    const auto order = [&](std::vector<int> numbers) {
      if (!ascending) std::reverse(numbers.begin(), numbers.end());
      std::vector<std::string> n;
      for (int i : numbers) n.push_back(base + std::to_string(i) + ".flv");
      return n;
    };
    // Drops the first direction's rows, so the second pass starts with an empty list; the task
    // records of the first pass stay.
    list_.Model()->Clear();
    AddRow(dscFinished, base + "5.flv");
    AddRow(dscFinished, base + "3.flv");
    list_.Sort() = SortState{dcFile, ascending};
    list_.SortDownloads();
    // A row copied in from a browser's cache.
    shelltest::WriteFile(env_.Downloads() / (base + "4.flv"), "data");
    ASSERT_TRUE(list_.ImportCopiedFile(base + "4.flv", env_.Downloads().string(), 4));
    EXPECT_EQ(names(), order({3, 4, 5}));
    // A new download.
    auto rec = MakeZeroed<TTaskRecord>();
    // AddRow numbers its IDs from 0 and uses 0 to 3 over both passes, so 8 and 9 cannot meet one
    // of them.
    SetField(rec.ID, ascending ? "{00000008-0000-0000-0000-000000000000}" : "{00000009-0000-0000-0000-000000000000}");
    taskrec::SetFileName(rec, (env_.Downloads() / (base + "1.flv")).string());
    list_.TaskManagerTaskAdded(base + "1.flv", rec, false);
    EXPECT_EQ(names(), order({1, 3, 4, 5}));
    // A rename, of the chosen row.
    const int three = ascending ? 1 : 2;
    ASSERT_EQ(names()[three], base + "3.flv");
    const std::string chosen = Id(three);
    Choose({three});
    // 99 is larger than the other numbers, so the rename sends the row to the far end in either
    // direction. Compared as text it would also follow 5, but a row left in place would not.
    ASSERT_TRUE(list_.RenameAccepted(three, (env_.Downloads() / (base + "99.flv")).string()));
    EXPECT_EQ(names(), order({1, 4, 5, 99}));
    ASSERT_EQ(list_.ChosenRows().size(), 1u);
    EXPECT_EQ(Id(list_.ChosenRows()[0]), chosen);
  }
}

// ---- Actions

TEST_F(DownloadListTest, DeleteTable) {
  // The user is asked only when ask is 1, and a refusal then keeps both task and file. The file
  // goes only if the row is removed and withFiles is set as well.
  struct Case {
    int ask;
    bool confirm;
    int withFiles;
    bool removed;
    bool fileGone;
  } cases[] = {
      {1, false, 1, false, false}, {1, true, 0, true, false},
      {1, true, 1, true, true},    {0, false, 1, true, true},  // not asked
      {0, false, 0, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    PZSetConfigInt(settings::AskDelete, c.ask);
    PZSetConfigInt(settings::DoDeleFiles, c.withFiles);
    int asked = 0;
    list_.Hooks().confirmDelete = [&] {
      ++asked;
      return c.confirm;
    };
    const std::string name = "del" + std::to_string(n++) + ".flv";
    const int row = AddRow(dscFinished, name);
    const std::string id = Id(row);
    Choose({row});
    list_.DeleteChosen();
    EXPECT_EQ(asked, c.ask == 1 ? 1 : 0) << name;
    EXPECT_EQ(list_.Model()->FindById(id) < 0, c.removed) << name;
    TTaskRecord rec{};
    EXPECT_EQ(!tm_->TaskList()->List().FindByID(id, rec), c.removed) << name;
    EXPECT_EQ(!fs::exists(env_.Downloads() / name), c.fileGone) << name;
  }
}

namespace {
// Counts the times a file is put in place in a folder (each save renames a
// new file over the old one), as the kernel saw them.
class SaveCounter {
 public:
  // The watch is on the folder, since a save puts a new file under the name and a watch on the old
  // file would lose it. Non-blocking reads let Take() return when no event is waiting.
  SaveCounter(const std::string& folder, std::string name)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~SaveCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  // Saves since the last call.
  int Take() {
    int saves = 0;
    // The kernel packs several records into one read, and they are read in place, so the buffer
    // needs the record's alignment.
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      // Records vary in length: the name follows the fixed part and len counts its padded bytes.
      // Only a move onto the watched name counts as a save, so writes to a temporary file, or to
      // others in the folder, add nothing.
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        if (ev->len > 0 && name_ == ev->name && (ev->mask & IN_MOVED_TO)) ++saves;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return saves;
  }

 private:
  int fd_;
  std::string name_;
};
}  // namespace

// Many rows, one user action: "TaskList.xml" is written once.
TEST_F(DownloadListTest, OneSavePerActionOnManyRows) {
  SaveCounter saves(env_.Folder(), "TaskList.xml");
  ASSERT_TRUE(saves.Ok());
  PZSetConfigInt(settings::AskDelete, 0);
  PZSetConfigInt(settings::DoDeleFiles, 1);
  PZSetConfigInt(settings::DowmloadCount, 0);
  constexpr int kRows = 1000;
  {
    // While the batch lives, changes to the task list are held back, and the single save comes
    // when the block ends. Without it a thousand added rows would be a thousand saves.
    TaskListBatch setup(tm_.get());
    for (int i = 0; i < kRows; ++i) AddRow(dscPaused, "many" + std::to_string(i) + ".flv");
  }
  EXPECT_EQ(saves.Take(), 1) << "the setup itself is one batch";

  // Start all (no slot: they wait), pause the waiting ones, then delete all.
  list_.Selection()->select(QItemSelection(list_.Model()->index(0, 0), list_.Model()->index(kRows - 1, 0)),
                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
  // The download count is 0, so all the rows end up waiting and no engine starts. At most one save
  // is allowed here, as this step need not change what is stored.
  list_.StartChosen();
  EXPECT_LE(saves.Take(), 1);
  list_.Selection()->select(QItemSelection(list_.Model()->index(0, 0), list_.Model()->index(kRows - 1, 0)),
                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
  list_.DeleteChosen();
  EXPECT_EQ(list_.Model()->rowCount(), 0);
  ASSERT_TRUE(shelltest::PumpUntil([&] { return !list_.DeletesPending(); }, 30000));
  EXPECT_EQ(saves.Take(), 1);
  EXPECT_EQ(tm_->TaskList()->Count(), 0);
  EXPECT_FALSE(fs::exists(env_.Downloads() / "many0.flv"));
  EXPECT_FALSE(fs::exists(env_.Downloads() / ("many" + std::to_string(kRows - 1) + ".flv")));
  // What was saved is what the list holds.
  TXMLTaskList reread(env_.Folder());
  EXPECT_EQ(reread.Count(), 0);

  // A single change outside a batch is saved at once, as before.
  AddRow(dscFinished, "single.flv");
  EXPECT_EQ(saves.Take(), 1);
}

// A long delete runs in parts between which the window's thread handles its
// events; the task list is still written once, at the end.
TEST_F(DownloadListTest, ALongDeleteLetsTheWindowRunBetweenItsParts) {
  SaveCounter saves(env_.Folder(), "TaskList.xml");
  ASSERT_TRUE(saves.Ok());
  PZSetConfigInt(settings::AskDelete, 0);
  PZSetConfigInt(settings::DoDeleFiles, 1);
  // Two full parts and one row over, so the delete needs three parts and has to return to the
  // event loop between them.
  constexpr int kRows = 2 * TDownloadList::kDeletePart + 1;
  {
    TaskListBatch setup(tm_.get());
    for (int i = 0; i < kRows; ++i) AddRow(dscFinished, "part" + std::to_string(i) + ".flv");
  }
  const fs::path thumb = env_.App() / "Thumbnail" / (Id(0) + ".jpg");
  shelltest::WriteFile(thumb, "jpg");
  // Throws away the save made by the setup batch, so the counts below belong to the delete alone.
  saves.Take();
  list_.Selection()->select(QItemSelection(list_.Model()->index(0, 0), list_.Model()->index(kRows - 1, 0)),
                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
  list_.DeleteChosen();
  EXPECT_EQ(list_.Model()->rowCount(), 0) << "the rows go at once";
  // The first part runs inside DeleteChosen() and the others wait for events. The task list is
  // therefore one part shorter while the view is already empty, and nothing has been saved yet.
  EXPECT_EQ(tm_->TaskList()->Count(), kRows - TDownloadList::kDeletePart) << "one part, then the event loop";
  EXPECT_EQ(saves.Take(), 0);
  // Counts how often the waiting loop got to run its check; at least two turns show that the rest
  // was not done in one go.
  int turns = 0;
  ASSERT_TRUE(shelltest::PumpUntil(
      [&] {
        ++turns;
        return !list_.DeletesPending();
      },
      30000));
  EXPECT_GE(turns, 2);
  EXPECT_EQ(tm_->TaskList()->Count(), 0);
  EXPECT_EQ(saves.Take(), 1);
  EXPECT_FALSE(fs::exists(env_.Downloads() / "part0.flv"));
  EXPECT_FALSE(fs::exists(env_.Downloads() / ("part" + std::to_string(kRows - 1) + ".flv")));
  EXPECT_FALSE(fs::exists(thumb));
}

// Rows chosen here and there over a long list: the others stay, in order.
TEST_F(DownloadListTest, ScatteredRowsAreDeletedAndTheOthersKept) {
  PZSetConfigInt(settings::AskDelete, 0);
  PZSetConfigInt(settings::DoDeleFiles, 0);
  constexpr int kRows = 200;
  {
    TaskListBatch setup(tm_.get());
    for (int i = 0; i < kRows; ++i) AddRow(dscFinished, "s" + std::to_string(i) + ".flv");
  }
  auto fileOf = [](const std::string& path) { return fs::path(path).filename().string(); };
  std::vector<std::string> kept;
  list_.Selection()->clearSelection();
  for (int r = 0; r < kRows; ++r) {
    // Chooses rows 1, 4, 7 up to 199, so 67 of the 200 go and 133 stay, with a gap after each kept
    // pair. Deleting by index without allowing for rows already removed would take wrong ones
    // here.
    if (r % 3 == 1)
      list_.Selection()->select(list_.Model()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    else
      kept.push_back(fileOf(list_.Model()->Row(r).FileName));
  }
  list_.DeleteChosen();
  ASSERT_TRUE(shelltest::PumpUntil([&] { return !list_.DeletesPending(); }, 30000));
  std::vector<std::string> rows, saved;
  for (int r = 0; r < list_.Model()->rowCount(); ++r) rows.push_back(fileOf(list_.Model()->Row(r).FileName));
  EXPECT_EQ(rows, kept);
  // The task list must have kept the same files in the same order as the view, or the rows would
  // come back rearranged after a restart.
  for (int i = 0; i < tm_->TaskList()->Count(); ++i)
    saved.push_back(fileOf(taskrec::FileNameOf(tm_->TaskList()->List().GetByIndex(i))));
  EXPECT_EQ(saved, kept);
}

TEST_F(DownloadListTest, RenameOntoAnExistingNameIsRefused) {
  const int row = AddRow(dscFinished, "mine.flv");
  shelltest::WriteFile(env_.Downloads() / "other.flv", "someone else's");
  const QModelIndex cell = list_.Model()->index(row, dcFile);
  // The editor holds the name without its extension, so "other" means other.flv, which exists.
  // Both the row and the other file must be left alone.
  EXPECT_FALSE(list_.Model()->setData(cell, "other", Qt::EditRole));
  EXPECT_EQ(fs::path(list_.Model()->Row(row).FileName).filename(), "mine.flv");
  std::ifstream other(env_.Downloads() / "other.flv");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), {}), "someone else's");

  EXPECT_FALSE(list_.Model()->setData(cell, "../escape", Qt::EditRole)) << "a name, never a path";
  EXPECT_TRUE(list_.Model()->setData(cell, "renamed", Qt::EditRole));
  EXPECT_TRUE(fs::exists(env_.Downloads() / "renamed.flv"));
  EXPECT_FALSE(fs::exists(env_.Downloads() / "mine.flv"));

  const int downloading = AddRow(dscDownloading, "busy.flv");
  // A running download is guarded twice: the cell is not editable, and RenameAccepted refuses on
  // its own if it is called directly.
  EXPECT_FALSE(list_.Model()->flags(list_.Model()->index(downloading, dcFile)) & Qt::ItemIsEditable);
  EXPECT_FALSE(list_.RenameAccepted(downloading, (env_.Downloads() / "b2.flv").string()));
}

TEST(FileNameEditorRules, PathAndRefusalTables) {
  const QString longStem(kMaxFileNamePath - 10, u'n');
  // A missing result means the rename is refused. Line breaks are dropped before the name is
  // judged, so "\n" counts as empty, and only the last extension is kept back: "c.d" typed for
  // a.b.flv gives c.d.flv. The limit covers the whole path: "/d/" and ".flv" take 7 characters, so
  // a stem of the maximum less 7 just fits and one more is refused.
  const struct {
    QString old, typed;
    std::optional<QString> want;
  } rows[] = {
      {"/d/clip.flv", "new", "/d/new.flv"},
      {"/d/clip.flv", "a\nb", "/d/ab.flv"},
      {"/d/clip.flv", "a\r\nb\n", "/d/ab.flv"},
      {"/d/a.b.flv", "c.d", "/d/c.d.flv"},
      {"/d/noext", "other", "/d/other"},
      {"/d/clip.flv", QString(kMaxFileNamePath - 7, u'n'), "/d/" + QString(kMaxFileNamePath - 7, u'n') + ".flv"},
      // Refused: the file stays as it is.
      {"/d/clip.flv", "x/y", std::nullopt},
      {"/d/clip.flv", "../up", std::nullopt},
      {"/d/clip.flv", "..", std::nullopt},
      {"/d/clip.flv", ".", std::nullopt},
      {"/d/clip.flv", "", std::nullopt},
      {"/d/clip.flv", "   ", std::nullopt},
      {"/d/clip.flv", "\n", std::nullopt},
      {"/d/clip.flv", QString("a") + QChar(u'\0') + "b", std::nullopt},
      {"/d/clip.flv", "clip", std::nullopt},
      {"/d/clip.flv", QString(kMaxFileNamePath - 6, u'n'), std::nullopt},
      {"/d/clip.flv", longStem + longStem, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(FileNameEditorPath(r.old, r.typed), r.want) << r.typed.left(20).toStdString();
  }
  EXPECT_EQ(FileNameEditorText("/d/clip.flv"), "clip");
  EXPECT_EQ(FileNameEditorText("/d/a.b.flv"), "a.b");
  EXPECT_EQ(FileNameEditorText("/d/noext"), "noext");
}

TEST_F(DownloadListTest, RefusedNamesMoveNothing) {
  const int row = AddRow(dscFinished, "keep.flv");
  const QModelIndex cell = list_.Model()->index(row, dcFile);
  const QString refused[] = {QString("a") + QChar(u'\0') + "b", QString(kMaxFileNamePath, u'x'), "sub/x", ".."};
  for (const QString& name : refused) EXPECT_FALSE(list_.Model()->setData(cell, name, Qt::EditRole));
  EXPECT_EQ(fs::path(list_.Model()->Row(row).FileName).filename(), "keep.flv");
  EXPECT_EQ(testsupport::ReadFile(env_.Downloads() / "keep.flv"), "data");
  // Exactly one file in the folder shows that no refused name left a copy or a new file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(env_.Downloads()), fs::directory_iterator()), 1);
}

// Renaming in the list goes through the file-name editor: Enter renames,
// Escape leaves the row, Up and Down move the list's current row.
TEST_F(DownloadListTest, TheNameEditorInTheList) {
  for (const char* name : {"first.flv", "second.flv", "third.flv"}) AddRow(dscFinished, name);
  list_.SortDownloads();
  TDownloadView view(&list_);
  view.resize(700, 300);
  view.show();
  view.activateWindow();
  // Keyboard focus follows the active window, and the focus is checked after Escape, so the test
  // gives the window time to become active.
  shelltest::PumpUntil([&] { return view.isActiveWindow(); }, 2000);
  auto row = [&](const char* file) {
    for (int r = 0; r < list_.Model()->rowCount(); ++r)
      if (fs::path(list_.Model()->Row(r).FileName).filename() == file) return r;
    return -1;
  };
  auto key = [](QWidget* w, int k) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
  };
  // Opens the editor the way the user does, by choosing the row and asking the view to rename. The
  // result is null if no editor came up, so callers check it before use.
  auto openEditor = [&](int r) -> TFileNameEditor* {
    Choose({r});
    view.Rename();
    shelltest::Pump(20);
    return view.findChild<TFileNameEditor*>();
  };

  TFileNameEditor* editor = openEditor(row("first.flv"));
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->toPlainText(), "first");
  EXPECT_EQ(editor->textCursor().selectedText(), "first");
  // A pasted line break must vanish, giving "renamed", and must not end up in the file name.
  editor->setPlainText("re\nnamed");
  key(editor, Qt::Key_Return);
  shelltest::Pump(20);
  EXPECT_NE(row("renamed.flv"), -1);
  EXPECT_TRUE(fs::exists(env_.Downloads() / "renamed.flv"));
  EXPECT_FALSE(fs::exists(env_.Downloads() / "first.flv"));

  editor = openEditor(row("second.flv"));
  ASSERT_NE(editor, nullptr);
  editor->setPlainText("not this");
  key(editor, Qt::Key_Escape);
  // Closing an editor deletes it later from the event loop. Waiting for that keeps the next lookup
  // from finding the old one.
  shelltest::PumpUntil([&] { return view.findChild<TFileNameEditor*>() == nullptr; }, 1000);
  EXPECT_NE(row("second.flv"), -1);
  EXPECT_FALSE(fs::exists(env_.Downloads() / "not this.flv"));
  EXPECT_TRUE(view.hasFocus());

  const int start = row("second.flv");
  editor = openEditor(start);
  ASSERT_NE(editor, nullptr);
  // The renamed row may have moved the others, so the test steps to whichever neighbour exists:
  // down unless this is the last row.
  const int step = start + 1 < list_.Model()->rowCount() ? 1 : -1;
  key(editor, step > 0 ? Qt::Key_Down : Qt::Key_Up);
  EXPECT_TRUE(shelltest::PumpUntil([&] { return view.currentIndex().row() == start + step; }, 1000));
  EXPECT_NE(row("second.flv"), -1) << "an untouched name renames nothing";
}

// A refused name is explained where the editor was; the row stays.
TEST_F(DownloadListTest, ARefusedRenameSaysWhy) {
  const int mine = AddRow(dscFinished, "mine.flv");
  AddRow(dscFinished, "other.flv");
  TDownloadView view(&list_);
  view.resize(700, 300);
  view.show();
  const struct {
    const char* typed;
    const char* says;
  } cases[] = {{"a/b", "cannot hold \"/\""}, {"other", "\"other.flv\" is already there"}};
  for (const auto& c : cases) {
    Choose({list_.Model()->FindById(Id(mine))});
    view.Rename();
    TFileNameEditor* editor = nullptr;
    // The lookup both waits for the editor and stores it, so editor is set once the loop succeeds.
    ASSERT_TRUE(shelltest::PumpUntil([&] { return (editor = view.findChild<TFileNameEditor*>()) != nullptr; }, 1000));
    editor->setPlainText(c.typed);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(editor, &enter);
    QLabel* note = view.viewport()->findChild<QLabel*>(kRefusalNoteName);
    ASSERT_NE(note, nullptr) << c.typed;
    EXPECT_TRUE(note->isVisible());
    EXPECT_TRUE(note->text().contains(c.says)) << note->text().toStdString();
    // The note covers the spot where the editor stood, so it starts at the file cell's top left
    // corner.
    EXPECT_EQ(note->geometry().topLeft(), view.visualRect(list_.Model()->index(mine, dcFile)).topLeft());
    EXPECT_EQ(fs::path(list_.Model()->Row(list_.Model()->FindById(Id(mine))).FileName).filename(), "mine.flv");
    // The editor has to be gone before the next name is tried, or findChild could return the old
    // one and the text would go to the wrong editor.
    ASSERT_TRUE(shelltest::PumpUntil([&] { return view.findChild<TFileNameEditor*>() == nullptr; }, 1000));
  }
}

TEST_F(DownloadListTest, PlayHandsOverFinishedAndPausedFilesThatExist) {
  std::vector<std::string> lists;
  // Notes the file list and reports a failed hand-over, which also tests the message to the user.
  list_.Hooks().play = [&](const std::string& l, std::string* error) {
    lists.push_back(l);
    *error = "No player is installed";
    return false;
  };
  const int a = AddRow(dscFinished, "a.flv");
  const int b = AddRow(dscPaused, "b c.flv");
  const int gone = AddRow(dscFinished, "gone.flv", false);
  const int busy = AddRow(dscDownloading, "busy.flv");
  const int quoted = AddRow(dscFinished, "say \"hi\".flv");
  // Of five chosen rows two are played. One file is missing, one is still downloading, and one has
  // quotation marks in its name, which would break a list that is itself put together with
  // quotation marks.
  Choose({a, b, gone, busy, quoted});
  list_.PlayChosen();
  ASSERT_EQ(lists.size(), 1u);
  const std::string d = env_.Downloads().string();
  // Each path is preceded by a space and quoted, so "b c.flv" stays one entry despite its space.
  EXPECT_EQ(lists[0], " \"" + d + "/a.flv\" \"" + d + "/b c.flv\"");
  ASSERT_EQ(messages_.size(), 1u) << "a failed hand-over is said";
  EXPECT_TRUE(messages_[0].second);

  Choose({gone, busy});
  list_.PlayChosen();
  EXPECT_EQ(lists.size(), 1u) << "nothing to play: no call";
}

// The flags run in the order of the array below: start, pause, play, convert, rename, repair,
// properties, delete, open file. A finished row beside a failed one still enables playing and
// repairing, whereas a running one beside a paused row switches them off. Opening a file needs no
// selection.
TEST(DownloadButtons, StatesOfTheChosenRows) {
  struct Case {
    std::vector<int> chosen;
    DownloadButtonStates want;
  } cases[] = {
      {{}, {false, false, false, false, false, false, false, false, true}},
      {{dscPaused}, {true, false, true, true, true, false, true, true, true}},
      {{dscFinished}, {false, false, true, true, true, true, true, true, true}},
      {{dscDownloading, dscPaused}, {true, true, false, false, false, false, true, true, true}},
      {{dscFailed}, {true, false, false, false, false, false, true, true, true}},
      {{dscFinished, dscFailed}, {true, false, true, true, true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    const DownloadButtonStates b = ComputeDownloadButtons(c.chosen);
    const bool got[] = {b.start, b.pause, b.play, b.convert, b.rename, b.repair, b.properties, b.del, b.openFile};
    const bool want[] = {c.want.start,  c.want.pause,      c.want.play, c.want.convert, c.want.rename,
                         c.want.repair, c.want.properties, c.want.del,  c.want.openFile};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(got[i], want[i]) << "case " << c.chosen.size() << " button " << i;
  }
}

TEST_F(DownloadListTest, LoadedRowsAndTheirThumbnails) {
  auto rec = MakeZeroed<TTaskRecord>();
  SetField(rec.ID, "{11111111-0000-0000-0000-000000000000}");
  // Loading reads the finished flag: 1 gives a finished row and 0 a paused one. A finished row
  // claims a thumbnail without a look at the disk, while a paused one does so only if the picture
  // file exists, here an empty one.
  rec.bFinished = 1;
  list_.TaskManagerTaskLoaded("done", rec);
  SetField(rec.ID, "{22222222-0000-0000-0000-000000000000}");
  rec.bFinished = 0;
  shelltest::WriteFile(env_.App() / "Thumbnail" / "{22222222-0000-0000-0000-000000000000}.jpg", "");
  list_.TaskManagerTaskLoaded("paused", rec);
  SetField(rec.ID, "{33333333-0000-0000-0000-000000000000}");
  list_.TaskManagerTaskLoaded("nothumb", rec);
  ASSERT_EQ(list_.Model()->rowCount(), 3);
  EXPECT_EQ(list_.Model()->Row(0).State, dscFinished);
  EXPECT_TRUE(list_.Model()->Row(0).HasThumbnail);
  // A finished row whose picture was never made, and a picture that cannot
  // be read, show the placeholder like a row without one.
  const QImage placeholder = list_.Model()->Thumbnail(2).toImage();
  ASSERT_FALSE(placeholder.isNull()) << "Default.jpg";
  EXPECT_EQ(list_.Model()->Thumbnail(0).toImage(), placeholder);
  EXPECT_EQ(list_.Model()->Row(1).State, dscPaused);
  EXPECT_TRUE(list_.Model()->Row(1).HasThumbnail);
  EXPECT_EQ(list_.Model()->Thumbnail(1).toImage(), placeholder);
  EXPECT_FALSE(list_.Model()->Row(2).HasThumbnail);

  // Painting again reads no picture from disk.
  const int loads = list_.Model()->ThumbnailLoads();
  for (int i = 0; i < 5; ++i) list_.Model()->Thumbnail(2);
  EXPECT_EQ(list_.Model()->ThumbnailLoads(), loads);

  bool exists = false;
  // Blanks around the name are ignored but case is not, so " paused " is found and "Paused" is
  // free.
  list_.TaskManagerCheckName(" paused ", exists);
  EXPECT_TRUE(exists);
  list_.TaskManagerCheckName("Paused", exists);
  EXPECT_FALSE(exists) << "exact compare";
}

// An upright 9:16 picture and a 16:9 one in neighbouring rows, drawn by the
// list's own view: each lies whole inside its thumbnail cell, centred both
// ways in its picture box, and keeps its shape, the last row's too (nothing
// hangs below the list's last border).
TEST_F(DownloadListTest, ThumbnailsOfEveryShapeStayInsideTheirCells) {
  // A tall picture red with a blue foot, a wide one green.
  auto picture = [&](int row, QSize size, bool tall) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(tall ? Qt::red : Qt::green);
    // The lowest fifth is blue: for 180x320 it starts at 256 and is 64 high. If the bottom of the
    // picture is cut off, the blue goes missing.
    if (tall) QPainter(&image).fillRect(0, size.height() * 4 / 5, size.width(), size.height() / 5, Qt::blue);
    ASSERT_TRUE(image.save(QString::fromStdString((env_.App() / "Thumbnail" / (Id(row) + ".jpg")).string()), "JPG"));
  };
  const int tallFirst = AddRow(dscFinished, "tall1.flv");
  const int wide = AddRow(dscFinished, "wide.flv");
  const int tallLast = AddRow(dscFinished, "tall2.flv");
  picture(tallFirst, {180, 320}, true);
  picture(wide, {320, 180}, false);
  picture(tallLast, {180, 320}, true);
  TDownloadView view(&list_);
  view.resize(700, 300);
  view.show();
  shelltest::Pump(20);
  const QImage shot = view.viewport()->grab().toImage();
  ASSERT_FALSE(shot.isNull());
  // Where each colour lies, in the rows' own coordinates.
  auto found = [&](auto isColour, QRect within) {
    QRect box;
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x)
        if (within.contains(x, y) && isColour(QColor(shot.pixel(x, y)))) box |= QRect(x, y, 1, 1);
    return box;
  };
  // Wide limits rather than exact colours, as JPEG and scaling shift them. Red and blue both
  // count, so the whole tall picture is measured, foot included.
  auto tallColour = [](QColor c) { return (c.red() > 180 || c.blue() > 180) && c.green() < 90; };
  auto blue = [](QColor c) { return c.blue() > 180 && c.red() < 90 && c.green() < 90; };
  auto green = [](QColor c) { return c.green() > 180 && c.red() < 90 && c.blue() < 90; };
  const QRect all = shot.rect();
  auto cell = [&](int row) { return view.visualRect(list_.Model()->index(row, dcThumb)); };
  // The cell and the strip below it: a spilt picture shows there, or is hidden by the next row.
  auto around = [&](int row) { return cell(row).adjusted(0, 0, 0, 20); };

  // The picture box: the cell's first 60 pixels, 3 pixels in from its top and bottom.
  auto centred = [&](int row, QRect picture) {
    const QRect c = cell(row);
    const QRect box(c.left() + 1, c.top() + 3, std::min(60, c.width() - 2), c.height() - 6);
    EXPECT_NEAR(picture.left() - box.left(), box.right() - picture.right(), 2)
        << "row " << row << ": across, " << picture.x() - c.x() << "+" << picture.width();
    EXPECT_NEAR(picture.top() - box.top(), box.bottom() - picture.bottom(), 2)
        << "row " << row << ": down, " << picture.y() - c.y() << "+" << picture.height();
  };
  const QRect wideBox = found(green, all);
  EXPECT_TRUE(cell(wide).contains(wideBox)) << "16:9 picture at " << wideBox.y() << "+" << wideBox.height();
  // Compares the shape by cross-multiplying, without fractions: a 60x34 picture gives 540 against
  // 544. The tolerance of 32 allows the height to be two pixels off from rounding.
  EXPECT_NEAR(wideBox.width() * 9, wideBox.height() * 16, 16 * 2) << wideBox.width() << "x" << wideBox.height();
  centred(wide, wideBox);
  for (int row : {tallFirst, tallLast}) {
    const QRect box = found(tallColour, around(row));
    centred(row, box);
    EXPECT_TRUE(cell(row).contains(box)) << "row " << row << ": 9:16 picture at " << box.y() - cell(row).y() << "+"
                                         << box.height() << " in a row of " << cell(row).height();
    EXPECT_NEAR(box.width() * 16, box.height() * 9, 16 * 2)
        << "row " << row << ": " << box.width() << "x" << box.height();
    EXPECT_FALSE(found(blue, cell(row)).isEmpty()) << "row " << row << ": the picture's foot is seen";
  }
}

TEST(DownloadRows, DisplayNameKeeps260CharactersWhole) {
  std::string name;
  for (int i = 0; i < 300; ++i) name += "\xc3\xa9";  // 300 two-byte characters
  // The limit is 260 characters and not bytes, so 260 two-byte letters make 520 bytes. The last
  // check ends on two bytes of a three-byte sequence, which go as a whole so that the name stays
  // valid UTF-8.
  const std::string bound = BoundDisplayName(name);
  EXPECT_EQ(bound.size(), 520u);
  EXPECT_EQ(BoundDisplayName(std::string(300, 'x')).size(), 260u);
  EXPECT_EQ(BoundDisplayName("ab\xe2\x82"), "ab") << "a cut sequence is dropped";
}

TEST_F(DownloadListTest, ImportMakesAFinishedRowWithItsThumbnail) {
  const fs::path flv = env_.Downloads() / "imported.flv";
  ASSERT_TRUE(shelltest::MakeFlv(flv, 4));
  // A file that is not there is refused and adds no row, which the row count of 1 below confirms.
  EXPECT_FALSE(list_.ImportCopiedFile("absent.flv", env_.Downloads().string(), 10));
  ASSERT_TRUE(list_.ImportCopiedFile("imported.flv", env_.Downloads().string(), 123456));
  ASSERT_EQ(list_.Model()->rowCount(), 1);
  const TDownloadRow& r = list_.Model()->Row(0);
  EXPECT_EQ(r.State, dscFinished);
  // The size is the one passed in by the caller, not the length of the FLV made here.
  EXPECT_EQ(r.TotalSize, 123456);
  EXPECT_EQ(r.DisplayName, "imported.flv");
  const std::string id = r.Id;
  // 36 characters of the usual ID form and the two braces.
  EXPECT_EQ(id.size(), 38u);
  EXPECT_TRUE(r.HasThumbnail);
  EXPECT_TRUE(fs::exists(env_.App() / "Thumbnail" / (id + ".jpg")));
  TTaskRecord rec{};
  ASSERT_TRUE(tm_->TaskList()->List().FindByID(id, rec));
  EXPECT_EQ(rec.bFinished, 1);
}

// The conversion and the properties dialog get what a row shows with its
// task's report, read from the task manager. A row whose task the task
// manager no longer has hands over what it shows, and fails to start rather
// than start without its report.
TEST_F(DownloadListTest, HandOverReadsTheTaskFromTheTaskManager) {
  // No slot is open, so both tasks stay waiting and can be handed over before anything starts.
  PZSetConfigInt(settings::DowmloadCount, 0);
  AddTasks(2);
  ASSERT_EQ(States(), (std::vector<int>{dscWaiting, dscWaiting}));
  const std::string gone = Id(0), kept = Id(1);
  const TDownloadNodeData whole = list_.NodeData(0);
  EXPECT_EQ(whole.State, dscWaiting);
  EXPECT_EQ(whole.DisplayName, "clip0");
  EXPECT_EQ(taskrec::TrimmedId(whole.Task), gone);
  EXPECT_EQ(taskrec::FileNameOf(whole.Task), list_.Model()->Row(0).FileName);
  EXPECT_EQ(FieldView(whole.Task.report.szProtocol), "HTTP");
  EXPECT_EQ(FieldView(whole.Task.report.szHost), "127.0.0.1");
  EXPECT_EQ(FieldView(whole.Task.report.szUrl), "/v/clip0.flv");
  std::vector<TDownloadNodeData> shown;
  list_.Hooks().showProperties = [&](const TDownloadNodeData& d) { shown.push_back(d); };
  Choose({0});
  list_.PropertiesOfChosen();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(FieldView(shown[0].Task.report.szUrl), "/v/clip0.flv");

  // Deletes the record without telling the list, which leaves a row with no task. The size 777 is
  // then set on the row only, so seeing it in the properties shows that the data came from the
  // row.
  ASSERT_TRUE(tm_->TaskList()->List().Delete(gone));
  list_.Model()->Change(0, [](TDownloadRow& r) { r.TotalSize = 777; });
  list_.PropertiesOfChosen();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(taskrec::TrimmedId(shown[1].Task), gone);
  EXPECT_EQ(taskrec::FileNameOf(shown[1].Task), list_.Model()->Row(0).FileName);
  EXPECT_EQ(shown[1].Task.TotalSize, 777);
  EXPECT_EQ(shown[1].DisplayName, "clip0");
  EXPECT_EQ(FieldView(shown[1].Task.report.szUrl), "") << "no other task's report";

  // The queue passes over it to the next waiting row.
  PZSetConfigInt(settings::DowmloadCount, 1);
  list_.WMStartNextDownload();
  EXPECT_EQ(list_.Model()->Row(list_.Model()->FindById(gone)).State, dscFailed);
  EXPECT_EQ(list_.Model()->Row(list_.Model()->FindById(kept)).State, dscStarted);
  EXPECT_EQ(engines_->starts, std::vector<std::string>{kept});
  // Leaves a second slot free on purpose. The row must fail because its task is missing and not
  // because there was no room to start it.
  PZSetConfigInt(settings::DowmloadCount, 2);
  Choose({list_.Model()->FindById(gone)});
  list_.StartChosen();
  EXPECT_EQ(list_.Model()->Row(list_.Model()->FindById(gone)).State, dscFailed);
  EXPECT_EQ(engines_->starts, std::vector<std::string>{kept});
}

// ---- Repair

namespace {

// Lists all names, hidden ones included, so temporary copies left by a repair would be seen. The
// names are sorted because a directory has no fixed order.
std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST_F(DownloadListTest, RepairWithTheRealToolReplacesOnlyTheDownload) {
  const fs::path flv = env_.Downloads() / "clip.flv";
  // Made without metadata so that a repair has something to add and the file's bytes must change.
  // The neighbour called clip_repaired.flv must survive, so the working copy cannot simply take
  // such a name.
  ASSERT_TRUE(shelltest::MakeFlv(flv, 3, "-flvflags no_metadata"));
  shelltest::WriteFile(env_.Downloads() / "clip_repaired.flv", "the user's own file");
  ::chmod(flv.c_str(), 0644);
  const std::string before = testsupport::ReadFile(flv);

  const int row = AddRow(dscFinished, "clip.flv", false);
  Choose({row});
  list_.SetRepairTool((shelltest::BinDir() / "Mendwell").string());
  list_.RepairChosen();
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_FALSE(messages_[0].second) << messages_[0].first;
  EXPECT_NE(testsupport::ReadFile(flv), before);
  EXPECT_EQ(testsupport::ReadFile(env_.Downloads() / "clip_repaired.flv"), "the user's own file");
  EXPECT_EQ(FilesIn(env_.Downloads()), (std::vector<std::string>{"clip.flv", "clip_repaired.flv"}));
  struct stat st {};
  ASSERT_EQ(::stat(flv.c_str(), &st), 0);
  // The repaired file takes the place of the old one, and the permissions set above have to carry
  // over to it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // This closer look runs only where flvmeta is installed; the checks above do not depend on it.
  if (std::system("command -v flvmeta >/dev/null") == 0) {
    // The repaired copy carries a fresh onMetaData with the duration.
    EXPECT_EQ(std::system(("flvmeta --dump '" + flv.string() + "' | grep -q duration").c_str()), 0);
  }
}

// A download cut off inside its last tag, whose row and task record still
// show the size the server announced: after the repair both show the size
// of the repaired file, which ends at the last whole tag.
TEST_F(DownloadListTest, RepairedRowShowsTheRepairedFilesSize) {
  const fs::path flv = env_.Downloads() / "cut.flv";
  ASSERT_TRUE(shelltest::MakeFlv(flv, 3));
  std::string bytes = testsupport::ReadFile(flv);
  // Ten bytes fewer leave the last tag incomplete, which the repair has to drop.
  bytes.resize(bytes.size() - 10);
  shelltest::WriteFile(flv, bytes);
  constexpr std::int64_t kAnnounced = 15'100'000;
  const int row = AddRow(dscFinished, "cut.flv", false);
  const std::string id = Id(row);
  // The announced size is put into both the row and the task record. Each must change by itself,
  // and updating just one would leave the other at 15,100,000.
  list_.Model()->Change(row, [](TDownloadRow& r) { r.TotalSize = kAnnounced; });
  TTaskRecord rec{};
  ASSERT_TRUE(tm_->TaskList()->List().FindByID(id, rec));
  rec.TotalSize = kAnnounced;
  tm_->TaskList()->List().Update(id, rec);

  Choose({row});
  list_.SetRepairTool((shelltest::BinDir() / "Mendwell").string());
  list_.RepairChosen();
  ASSERT_EQ(messages_.size(), 1u);
  ASSERT_FALSE(messages_[0].second) << messages_[0].first;
  ASSERT_NE(testsupport::ReadFile(flv), bytes) << "not repaired";
  const auto repaired = static_cast<std::int64_t>(fs::file_size(flv));
  EXPECT_EQ(list_.Model()->Row(list_.Model()->FindById(id)).TotalSize, repaired);
  ASSERT_TRUE(tm_->TaskList()->List().FindByID(id, rec));
  EXPECT_EQ(rec.TotalSize, repaired);
  EXPECT_EQ(rec.bFinished, 1);
}

// A failed repair says so, and why, and leaves the download as it was.
TEST_F(DownloadListTest, FailedRepairSaysWhyAndLeavesTheDownload) {
  const fs::path mp4 = env_.Root() / "clip.mp4";
  const std::string make =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=15 -t 1 "
      "-c:v mpeg4 '" +
      mp4.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // An FLV header with its first previous-tag size and nothing after it.
  const std::string headerOnly("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"video.mp4", testsupport::ReadFile(mp4), "It is not an FLV file: only FLV files can be repaired."},
      {"broken.flv", "not a video at all", "It is not an FLV file: only FLV files can be repaired."},
      {"empty.flv", headerOnly, "It is an FLV file without any audio or video in it."},
  };
  list_.SetRepairTool((shelltest::BinDir() / "Mendwell").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messages_.clear();
    const fs::path file = env_.Downloads() / c.name;
    shelltest::WriteFile(file, c.bytes);
    const int row = AddRow(dscFinished, c.name, false);
    Choose({row});
    list_.RepairChosen();
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_TRUE(messages_[0].second) << "failure is not reported as success";
    EXPECT_EQ(messages_[0].first,
              std::string("The file could not be repaired. The download was left as it was.\n\n") + c.why);
    EXPECT_EQ(testsupport::ReadFile(file), c.bytes);
    // Removes the download itself, so anything still in the folder must have been left by the
    // repair.
    fs::remove(file);
    EXPECT_TRUE(fs::is_empty(env_.Downloads())) << "no copy left behind";
  }
}

// The sentence for a tool's failure: its known faults in our words, any
// other message as it said it, else its exit code.
TEST(RepairToolFailure, SaysWhatTheToolSaid) {
  // The banner comes out on any run and explains nothing, so alone it falls through to the exit
  // code. The closing "Failed to repair" line is dropped too, as the line before it holds the
  // reason.
  const std::string banner = "Mendwell 1.0.0.1\r\n\r\n";
  struct Case {
    std::string printed;
    int code;
    const char* want;
  } cases[] = {
      {banner + "It isn't a FLV file.\r\nFailed to repair flv file: /d/a.mp4\r\n", 255,
       "It is not an FLV file: only FLV files can be repaired."},
      {banner + "Error 2: Can't create file: /d/.a.repair.flv\r\nFailed to repair flv file: /d/a.flv\r\n", 255,
       "The repair tool said: Error 2: Can't create file: /d/.a.repair.flv"},
      {banner, 255, "The repair tool ended with exit code 255."},
      {"", 1, "The repair tool ended with exit code 1."},
  };
  for (const Case& c : cases) EXPECT_EQ(RepairToolFailure(c.printed, c.code), c.want) << c.printed;
}

TEST_F(DownloadListTest, RepairToolThatHangsIsStopped) {
  const fs::path tool = env_.Root() / "slowtool";
  const fs::path pidFile = env_.Root() / "pid";
  // The tool never ends by itself within the test: a repair that returns has stopped it.
  shelltest::WriteFile(tool, "#!/bin/sh\necho $$ > '" + pidFile.string() + "'\nprintf x > \"$2\"\nexec sleep 3600\n");
  fs::permissions(tool, fs::perms::owner_all);
  const fs::path file = env_.Downloads() / "slow.flv";
  shelltest::WriteFile(file, "original");
  std::string why;
  EXPECT_EQ(RepairDownload(tool.string(), file.string(), 500, &why), RepairResult::TimedOut);
  EXPECT_EQ(why, "The repair tool did not finish in time and was stopped.");
  EXPECT_EQ(testsupport::ReadFile(file), "original");
  EXPECT_EQ(FilesIn(env_.Downloads()), std::vector<std::string>{"slow.flv"});
  std::string pid = testsupport::ReadFile(pidFile);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  ASSERT_FALSE(pid.empty());
  // Signal 0 sends nothing and only asks whether the process exists. One that was killed but not
  // yet waited for would still answer, so the repair must also have collected it before returning.
  const bool running = ::kill(std::stoi(pid), 0) == 0;
  EXPECT_FALSE(running) << "no orphan left running";
  if (running) ::kill(std::stoi(pid), SIGKILL);

  // A tool that says it failed leaves nothing behind either.
  shelltest::WriteFile(tool, "#!/bin/sh\nprintf partial > \"$2\"\nexit 1\n");
  EXPECT_EQ(RepairDownload(tool.string(), file.string(), 5000), RepairResult::ToolFailed);
  EXPECT_EQ(FilesIn(env_.Downloads()), std::vector<std::string>{"slow.flv"});
}

// A real HTTP download from a local server moves its row from started
// through downloading to finished.
TEST(DownloadListHttp, RowFollowsARealDownload) {
  AppFolder env;
  const fs::path served = env.Root() / "www";
  fs::create_directories(served);
  ASSERT_TRUE(shelltest::MakeFlv(served / "clip.flv", 20));
  platform::SpawnOptions o;
  o.program = "python3";
  const fs::path portFile = env.Root() / "port";
  // Port 0 lets the system pick a free port, which the script then writes to a file for the test
  // to read.
  o.args = {"-c",
            "import http.server,socketserver,sys,os\n"
            "os.chdir(sys.argv[1])\n"
            "class Q(http.server.SimpleHTTPRequestHandler):\n"
            "  def log_message(self,*a): pass\n"
            "s=socketserver.TCPServer(('127.0.0.1',0),Q)\n"
            "open(sys.argv[2],'w').write(str(s.server_address[1]))\n"
            "s.serve_forever()\n",
            served.string()};
  o.args.push_back(portFile.string());
  o.stdoutToNull = true;
  auto server = platform::Spawn(o);
  ASSERT_TRUE(server);
  // The file exists for a moment before the number is in it, so the wait asks for a size above
  // zero as well.
  ASSERT_TRUE(shelltest::PumpUntil([&] { return fs::exists(portFile) && fs::file_size(portFile) > 0; }, 10000));
  std::ifstream portIn(portFile);
  std::string port;
  portIn >> port;

  PZSetConfigInt(settings::DowmloadCount, 5);
  // With prompting off, a report becomes a task at once without a question, so the row is there
  // right after HandleReport().
  PZSetConfigInt(settings::PromptSniffer, 0);
  TTaskManager tm(env.Downloads().string() + "/", env.Folder() + "Thumbnail/");
  TDownloadList list;
  list.Attach(&tm);
  std::vector<int> seen;
  // Keeps only changes of state. Progress updates raise the same signal many times and would fill
  // the record with repeats.
  QObject::connect(list.Model(), &QAbstractItemModel::dataChanged, [&] {
    if (list.Model()->rowCount() && (seen.empty() || seen.back() != list.Model()->Row(0).State)) {
      seen.push_back(list.Model()->Row(0).State);
    }
  });
  auto r = MakeZeroed<TSnifferReport>();
  SetField(r.szProtocol, "HTTP");
  SetField(r.szHost, "127.0.0.1:" + port);
  SetField(r.szUrl, "/clip.flv");
  SetField(r.szFileExt, ".flv");
  tm.HandleReport(r);
  ASSERT_EQ(list.Model()->rowCount(), 1);
  EXPECT_EQ(list.Model()->Row(0).State, dscStarted);
  EXPECT_TRUE(shelltest::PumpUntil([&] { return list.Model()->Row(0).State == dscFinished; }, 30000))
      << "state " << list.Model()->Row(0).State;
  EXPECT_GT(list.Model()->Row(0).TotalSize, 0);
  EXPECT_EQ(fs::file_size(list.Model()->Row(0).FileName), fs::file_size(served / "clip.flv"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), dscFinished);
  list.Attach(nullptr);
  server->kill();
  server->waitFor(std::chrono::seconds(5));
}

// A failed HTTP download says why where the user looks at its row: the
// status cell's tooltip (the log has the same line).
TEST(DownloadListHttp, AFailedRowSaysWhyInItsStatusTooltip) {
  AppFolder env;
  coretest::TempDir scratch;
  coretest::FaultServer server(scratch);
  ASSERT_TRUE(server.Start());
  PZSetConfigInt(settings::DowmloadCount, 5);
  PZSetConfigInt(settings::PromptSniffer, 0);
  TTaskManager tm(env.Downloads().string() + "/", env.Folder() + "Thumbnail/");
  TDownloadList list;
  TDownloadView view(&list);
  list.Attach(&tm);
  auto r = MakeZeroed<TSnifferReport>();
  SetField(r.szProtocol, "HTTP");
  SetField(r.szHost, "127.0.0.1:" + std::to_string(server.Port()));
  // The path asks for 300000 bytes with the last 50000 missing, so the transfer stops at byte
  // 250000, the number the tooltip must give.
  SetField(r.szUrl, "/short/300000/50000");
  SetField(r.szFileExt, ".flv");
  tm.HandleReport(r);
  ASSERT_EQ(list.Model()->rowCount(), 1);
  ASSERT_TRUE(shelltest::PumpUntil([&] { return list.Model()->Row(0).State == dscFailed; }, 60000))
      << "state " << list.Model()->Row(0).State;
  const QString tip = view.model()->index(0, dcState).data(Qt::ToolTipRole).toString();
  EXPECT_TRUE(tip.startsWith(QStringLiteral("the server ended the transfer at byte 250000 of 300000")))
      << tip.toStdString();
  // The reason belongs in the tooltip only; the cell keeps its short state text.
  EXPECT_EQ(view.model()->index(0, dcState).data(Qt::DisplayRole).toString(), StateText(list.Model()->Row(0)));
  list.Attach(nullptr);
}

// An HTTP download knows its total: one running when Quarrow closes keeps
// the server's total in the task list, not the bytes it has so far.
TEST(DownloadListHttp, ADownloadRunningAtCloseKeepsItsTotal) {
  AppFolder env;
  coretest::TempDir scratch;
  coretest::FaultServer server(scratch);
  ASSERT_TRUE(server.Start());
  PZSetConfigInt(settings::DowmloadCount, 5);
  PZSetConfigInt(settings::PromptSniffer, 0);
  std::string id, file;
  {
    TTaskManager tm(env.Downloads().string() + "/", env.Folder() + "Thumbnail/");
    TDownloadList list;
    list.Attach(&tm);
    auto r = MakeZeroed<TSnifferReport>();
    SetField(r.szProtocol, "HTTP");
    SetField(r.szHost, "127.0.0.1:" + std::to_string(server.Port()));
    // Half the file, then held: the gate's flag is never made.
    SetField(r.szUrl, "/gate/300000?flag=" + (scratch / "never"));
    SetField(r.szFileExt, ".flv");
    tm.HandleReport(r);
    ASSERT_EQ(list.Model()->rowCount(), 1);
    id = list.Model()->Row(0).Id;
    file = list.Model()->Row(0).FileName;
    ASSERT_TRUE(shelltest::PumpUntil(
        [&] {
          // The file may not exist yet. The error code turns that into another turn of the loop
          // instead of an exception.
          std::error_code ec;
          const auto size = fs::file_size(file, ec);
          return !ec && size > 100000;
        },
        30000))
        << "state " << list.Model()->Row(0).State << ", " << testsupport::ReadFile(file).size() << " bytes in " << file;
    list.Attach(nullptr);
  }
  // A second task manager over the same folders sees only what was saved, as after a restart.
  // 300000 must come from the server's announcement, since at most 150000 bytes are on disk.
  TTaskManager tm(env.Downloads().string() + "/", env.Folder() + "Thumbnail/");
  TTaskRecord rec{};
  ASSERT_TRUE(tm.ReadTask(id, rec));
  EXPECT_EQ(rec.bFinished, 0);
  EXPECT_EQ(rec.TotalSize, 300000);
  EXPECT_LE(fs::file_size(file), 150000u);
}

namespace {

// RTMP reports name their stream through the three rtmp fields and not through host and URL, which
// stay empty here.
TSnifferReport RtmpReport(const std::string& app, const std::string& tcUrl, const std::string& stream) {
  auto r = MakeZeroed<TSnifferReport>();
  SetField(r.szProtocol, "RTMP");
  SetField(r.szFileExt, ".flv");
  SetField(r.rtmp.pApp, app);
  SetField(r.rtmp.ptcURL, tcUrl);
  SetField(r.rtmp.pStreamName, stream);
  return r;
}

}  // namespace

// A real live stream (nginx's RTMP module, published by ffmpeg) paused in
// the list: its finished row shows the file's size, as the task list has it.
TEST(DownloadListRtmp, APausedLiveStreamShowsItsFilesSize) {
  AppFolder env;
  peers::Nginx nginx;
  ASSERT_TRUE(nginx.Start((env.Root() / "nginx").string()));
  peers::Process publisher;
  ASSERT_TRUE(publisher.Start({"ffmpeg", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                               "testsrc=size=320x240:rate=25", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "1M",
                               "-f", "flv", nginx.Url("live") + "/s"}));
  // Waits until nginx logs the published stream, so the download does not ask for it before it
  // exists.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return testsupport::ReadFile(nginx.ErrorLog()).find("publish: name='s'") != std::string::npos; }, 20000))
      << testsupport::ReadFile(nginx.ErrorLog());

  PZSetConfigInt(settings::DowmloadCount, 5);
  TTaskManager tm(env.Downloads().string() + "/", env.Folder() + "Thumbnail/");
  TDownloadList list;
  list.Attach(&tm);
  tm.AddTask("s", RtmpReport("live", nginx.Url("live"), "s"));
  ASSERT_EQ(list.Model()->rowCount(), 1);
  const std::string file = list.Model()->Row(0).FileName;
  // Reads the file's size anew on each call and returns 0 while there is none, so it can be used
  // inside waiting loops.
  auto onDisk = [&] {
    std::error_code ec;
    const auto n = fs::file_size(file, ec);
    return ec ? std::int64_t{0} : static_cast<std::int64_t>(n);
  };
  ASSERT_TRUE(shelltest::PumpUntil(
      [&] { return list.Model()->Row(0).State == dscDownloading && list.Model()->Row(0).IsLive && onDisk() > 200000; },
      30000))
      << "state " << list.Model()->Row(0).State << ", " << onDisk() << " bytes";
  EXPECT_TRUE(shelltest::PumpUntil([&] { return list.Model()->Row(0).TotalSize > 0; }, 10000))
      << "a running live stream shows its bytes so far";

  list.Selection()->select(list.Model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  list.PauseChosen();
  const TDownloadRow& row = list.Model()->Row(0);
  EXPECT_EQ(row.State, dscFinished);
  // Row, file and task record must agree once the stream is stopped. Bytes written after the last
  // status are part of the file, so the row cannot just keep the figure it showed while running.
  EXPECT_EQ(row.TotalSize, onDisk());
  EXPECT_GT(row.TotalSize, 200000);
  TTaskRecord rec{};
  ASSERT_TRUE(tm.ReadTask(row.Id, rec));
  EXPECT_EQ(rec.bFinished, 1);
  EXPECT_EQ(rec.TotalSize, row.TotalSize);
  list.Attach(nullptr);
}

// A recorded stream (an FLV made by ffmpeg, served by nginx's RTMP module as
// video on demand) has a duration but no total size: while it downloads its
// row shows the bytes so far, and when it is paused, or Quarrow closes while
// it runs, the bytes on disk become the task's size, shown after a restart.
// A relay holds the server's bytes after the first 600 KB of each
// connection, so the download stays midway however fast or loaded the
// machine is.
TEST(DownloadListRtmp, ARecordedStreamShowsItsBytesSoFarAndKeepsThemWhenPausedOrClosed) {
  AppFolder env;
  peers::Nginx nginx;
  ASSERT_TRUE(nginx.Start((env.Root() / "nginx").string()));
  ASSERT_EQ(
      peers::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "20",
                  "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "1M", "-f", "flv", nginx.MediaDir() + "/rec.flv"})
          .status,
      0);
  const fs::path portFile = env.Root() / "relay.port";
  peers::Process relay;
  // Passes bytes both ways between client and nginx but holds the server's side after 600000
  // bytes. The port file is written under another name and then renamed, so it is complete as soon
  // as it appears.
  ASSERT_TRUE(relay.Start({"python3", "-c",
                           "import os,socket,sys,threading\n"
                           "up,gate=int(sys.argv[1]),600000\n"
                           "s=socket.socket();s.bind(('127.0.0.1',0));s.listen(4)\n"
                           "open(sys.argv[2]+'.tmp','w').write(str(s.getsockname()[1]))\n"
                           "os.rename(sys.argv[2]+'.tmp',sys.argv[2])\n"
                           "def pipe(a,b,limit,done):\n"
                           "  n=0\n"
                           "  try:\n"
                           "    while limit is None or n<limit:\n"
                           "      d=a.recv(min(8192,limit-n) if limit else 8192)\n"
                           "      if not d: break\n"
                           "      b.sendall(d);n+=len(d)\n"
                           "    if limit: done.wait()\n"  // held until the client goes
                           "  except OSError: pass\n"
                           "  done.set();a.close();b.close()\n"
                           "while True:\n"
                           "  c,_=s.accept();u=socket.create_connection(('127.0.0.1',up));done=threading.Event()\n"
                           "  threading.Thread(target=pipe,args=(c,u,None,done),daemon=True).start()\n"
                           "  threading.Thread(target=pipe,args=(u,c,gate,done),daemon=True).start()\n",
                           std::to_string(nginx.port()), portFile.string()}));
  ASSERT_TRUE(shelltest::PumpUntil([&] { return fs::exists(portFile); }, 10000));
  const std::string relayUrl = "rtmp://127.0.0.1:" + testsupport::ReadFile(portFile) + "/vod";

  PZSetConfigInt(settings::DowmloadCount, 5);
  // The second pass uses the same folders but does not load the saved tasks, which is why its new
  // task is again the only row.
  for (const bool pause : {true, false}) {
    SCOPED_TRACE(pause ? "paused" : "closed");
    std::string id, file;
    auto onDisk = [&] {
      std::error_code ec;
      const auto n = fs::file_size(file, ec);
      return ec ? std::int64_t{0} : static_cast<std::int64_t>(n);
    };
    {
      TTaskManager tm(env.Downloads().string() + "/", env.Folder() + "Thumbnail/");
      TDownloadList list;
      list.Attach(&tm);
      tm.AddTask(pause ? "paused" : "closed", RtmpReport("vod", relayUrl, "rec.flv"));
      ASSERT_EQ(list.Model()->rowCount(), 1);
      id = list.Model()->Row(0).Id;
      file = list.Model()->Row(0).FileName;
      const TDownloadRow& row = list.Model()->Row(0);
      auto midway = [&] { return row.State == dscDownloading && row.Percent > 0 && row.TotalSize > 300000; };
      // Also stops waiting when the row finishes or fails, so a broken run is reported at once and
      // not after a minute.
      shelltest::PumpUntil([&] { return midway() || row.State == dscFinished || row.State == dscFailed; }, 60000);
      ASSERT_TRUE(midway()) << "state " << row.State << ", " << row.Percent << "%, shows " << row.TotalSize << " of "
                            << onDisk() << " bytes";
      EXPECT_FALSE(row.IsLive);
      EXPECT_LT(row.Percent, 100);
      // The status comes a little behind the writing, so while the download runs the file may
      // already be larger than the row says.
      EXPECT_LE(row.TotalSize, onDisk()) << "the bytes so far";

      if (pause) {
        list.Selection()->select(list.Model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        list.PauseChosen();
        EXPECT_EQ(row.State, dscPaused) << "recorded, not live: paused, not finished";
        EXPECT_EQ(row.TotalSize, onDisk());
        TTaskRecord rec{};
        ASSERT_TRUE(tm.ReadTask(id, rec));
        EXPECT_EQ(rec.bFinished, 0);
        EXPECT_EQ(rec.TotalSize, onDisk()) << "the task list keeps the bytes on disk";
      }
      list.Attach(nullptr);
    }  // Quarrow closes: the task manager goes, a running download with it
    // Measured only after the task manager has gone, when nothing writes to the file any more. A
    // size taken earlier could miss the last bytes.
    const std::int64_t kept = onDisk();
    EXPECT_GT(kept, 300000);
    TTaskManager tm(env.Downloads().string() + "/", env.Folder() + "Thumbnail/");
    TDownloadList list;
    list.Attach(&tm);
    // Loads the saved tasks into the new list. Both passes expect a paused row: the unfinished
    // download that was running at the close comes back as one.
    list.WMLoadTaskList();
    const int row = list.Model()->FindById(id);
    ASSERT_GE(row, 0);
    EXPECT_EQ(list.Model()->Row(row).State, dscPaused);
    EXPECT_EQ(list.Model()->Row(row).TotalSize, kept) << "the bytes on disk, not an earlier size";
    list.Attach(nullptr);
  }
}

// A failed RTMP download (nginx has no such recorded stream) says why where
// the user looks at its row, as a failed HTTP one does; the log has the
// same reason.
TEST(DownloadListRtmp, AFailedRowSaysWhyInItsStatusTooltip) {
  AppFolder env;
  peers::Nginx nginx;
  ASSERT_TRUE(nginx.Start((env.Root() / "nginx").string()));
  PZSetConfigInt(settings::DowmloadCount, 5);
  TTaskManager tm(env.Downloads().string() + "/", env.Folder() + "Thumbnail/");
  TDownloadList list;
  TDownloadView view(&list);
  list.Attach(&tm);
  tm.AddTask("missing", RtmpReport("vod", nginx.Url("vod"), "missing.flv"));
  ASSERT_EQ(list.Model()->rowCount(), 1);
  ASSERT_TRUE(shelltest::PumpUntil([&] { return list.Model()->Row(0).State == dscFailed; }, 60000))
      << "state " << list.Model()->Row(0).State;
  const QString tip = view.model()->index(0, dcState).data(Qt::ToolTipRole).toString();
  // The tooltip begins with the status code the server sent, so the check does not depend on the
  // wording after it.
  EXPECT_TRUE(tip.startsWith(QStringLiteral("NetStream.Play.StreamNotFound"))) << tip.toStdString();
  EXPECT_EQ(view.model()->index(0, dcState).data(Qt::DisplayRole).toString(), StateText(list.Model()->Row(0)));
  list.Attach(nullptr);
}

namespace {

// The tooltip a view shows for a cell, as the user reads it: its plain
// text (rich text as drawn) and its size; empty when none shows.
struct ShownTip {
  QString text;
  QSize size;
};
ShownTip TipOf(QAbstractItemView& view, const QModelIndex& index) {
  // Hides an earlier tooltip, so the label found below belongs to this cell.
  QToolTip::hideText();
  const QPoint at = view.visualRect(index).center();
  QHelpEvent help(QEvent::ToolTip, at, view.viewport()->mapToGlobal(at));
  QApplication::sendEvent(view.viewport(), &help);
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* label = qobject_cast<QLabel*>(w);
    if (!label || label->objectName() != QStringLiteral("qtooltip_label") || !label->isVisible()) continue;
    QString text = label->text();
    // Follows Qt's own rule for labels: text in automatic format is drawn as rich text if it looks
    // like markup. Such text is reduced to what would be seen, so markup that was drawn would lose
    // its tags and fail the comparison.
    if (label->textFormat() == Qt::RichText || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text))) {
      QTextDocument doc;
      doc.setHtml(text);
      text = doc.toPlainText();
    }
    return {text, label->size()};
  }
  return {};
}

}  // namespace

// A server's words are shown as words: a reason that looks like markup is
// not drawn as rich text (a 215x92 tooltip of big bold letters), and one of
// bytes that are no UTF-8 is escaped as names are, so the row says
// something (it said nothing: Tidepull's cut to 1 KiB left none of it).
TEST(DownloadListRtmp, AFailedRowShowsTheServersReasonAsWritten) {
  const std::string markup = "<h1 style=\"font-size:200px\">BIG</h1><b>click</b>";
  // 0x80 can only continue a UTF-8 sequence, so 2000 of them hold no valid character at all.
  const std::string invalid(2000, '\x80');
  using wire::operator+;
  // Answers a connect with an error whose content depends on the application name in the request:
  // markup as the description for one, unreadable bytes as the code for the other. It then waits
  // for the client to close, so the reply is not cut off.
  fake::Server server([&](fake::Conn& c, int) {
    fake::Message m;
    if (!c.Handshake() || !c.ReadUntil(m, 20, wire::Str("connect"))) return;
    const std::string app(m.body.begin(), m.body.end());
    wire::Bytes info;
    if (app.find("markup") != std::string::npos)
      info = wire::Obj({{"level", wire::Str("error")},
                        {"code", wire::Str("NetConnection.Connect.Rejected")},
                        {"description", wire::Str(markup)}});
    else
      info = wire::Obj({{"level", wire::Str("error")}, {"code", wire::Str(invalid)}});
    c.Send(wire::Chunks(
        3, 20, 0, 0, wire::Str("_error") + wire::Num(1) + wire::Obj({{"fmsVer", wire::Str("FMS/3,0,1,123")}}) + info));
    c.WaitClosed(5000);
  });
  AppFolder env;
  PZSetConfigInt(settings::DowmloadCount, 5);
  TTaskManager tm(env.Downloads().string() + "/", env.Folder() + "Thumbnail/");
  TDownloadList list;
  TDownloadView view(&list);
  view.resize(700, 300);
  view.show();
  list.Attach(&tm);
  tm.AddTask("markup", RtmpReport("markup", server.TcUrl("markup"), "a.flv"));
  tm.AddTask("bytes", RtmpReport("bytes", server.TcUrl("bytes"), "b.flv"));
  ASSERT_EQ(list.Model()->rowCount(), 2);
  ASSERT_TRUE(shelltest::PumpUntil(
      [&] { return list.Model()->Row(0).State == dscFailed && list.Model()->Row(1).State == dscFailed; }, 60000));
  // Both rows are named after the time; the reasons tell them apart.
  ShownTip m, bytes;
  for (int row = 0; row < 2; ++row) {
    // Only the markup case starts with a readable code, so the other tooltip must be the escaped
    // one, whatever order the rows are in.
    const ShownTip tip = TipOf(view, view.model()->index(row, dcState));
    (tip.text.startsWith(QStringLiteral("NetConnection")) ? m : bytes) = tip;
  }
  const int line = view.fontMetrics().height();
  EXPECT_EQ(m.text.toStdString(), "NetConnection.Connect.Rejected: " + markup);
  // Drawn as a heading of 200 pixels the text would be far taller; as plain text it stays under
  // four lines.
  EXPECT_LT(m.size.height(), 4 * line) << m.size.width() << "x" << m.size.height();
  std::string escaped;
  // Each byte becomes three characters, so the full reason is 6000 long and must arrive uncut.
  for (int i = 0; i < 2000; ++i) escaped += "%80";
  EXPECT_EQ(bytes.text.toStdString(), escaped);
  QToolTip::hideText();
  list.Attach(nullptr);
}
