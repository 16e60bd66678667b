/*
 * Runs the conversion queue against a fake launcher, so a test can play the converter's part. In
 * the queue tests the list asks the installed factory for a launcher, the factory keeps the report
 * callback, and Send calls that callback and then pumps the event loop, where the list handles it.
 * Row states, job IDs and the recorded launcher calls are then compared. The other tests check
 * texts, button states, thumbnails, painting and column widths, and build any list or model they
 * need themselves.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>

#include <cmath>
#include <cstdlib>
#include <functional>

#include <memory>
#include <string>
#include <vector>

#include "shell/conversion/ConverterList.h"
#include "shell/conversion/ConverterPrompt.h"
#include "tests/shell/ShellTestEnv.h"
#include "tests/support/TestSupport.h"

namespace {

// Stands in for the launcher: records what the list asks of it and lets the
// test send reports as the converter would.
struct LauncherLog {
  // The number is the launcher's place in order of creation, not the job ID.
  std::vector<std::string> calls;  // "new 1", "convert 1", "pause 1", ...
  // The callback of launcher n is at index n - 1. It stays here after that launcher is freed,
  // which is what lets a test send a late report.
  std::vector<std::function<void(int, std::int32_t, std::int32_t)>> reports;
  // Raised by the constructor and lowered by the destructor, so 0 means the list has let go of its
  // launchers.
  int alive = 0;
};

// Only writes down what it is told to do. It sends no report itself, so a job stays converting
// until the test reports on it.
class FakeLauncher : public IConverterLauncher {
 public:
  FakeLauncher(LauncherLog* log, int n) : log_(log), n_(n) { ++log_->alive; }
  // Writes to the log while dying, so the log has to outlive the launchers. The "free" entry lets
  // a test check when a launcher went relative to the next "new".
  ~FakeLauncher() override {
    --log_->alive;
    Note("free");
  }
  void Convert(const std::vector<TConvertElement>& jobs) override {
    Note("convert");
    // One launcher gets one job at a time. A failed ASSERT leaves only Convert, not the test that
    // called into the list.
    ASSERT_EQ(jobs.size(), 1u);
    ids.push_back(jobs[0].Id);
  }
  void Pause() override { Note("pause"); }
  void Resume() override { Note("resume"); }
  void Stop() override { Note("stop"); }
  std::vector<std::int32_t> ids;

 private:
  void Note(const char* what) { log_->calls.push_back(std::string(what) + " " + std::to_string(n_)); }
  LauncherLog* log_;
  int n_;
};

TConverterRow Item(const char* profile = "MP4 Video (H.264)") {
  TConverterRow r;
  SetProfileName(r, QString(profile).toStdU16String());
  return r;
}

class ConverterListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shelltest::App();
    // Installed before a test adds rows, because adding rows starts the first job at once.
    list_.SetLauncherFactory([this](std::function<void(int, std::int32_t, std::int32_t)> report) {
      log_.reports.push_back(report);
      // Counted after the push, so the first launcher is number 1. Clearing log_.reports starts
      // the numbering again.
      const int n = static_cast<int>(log_.reports.size());
      log_.calls.push_back("new " + std::to_string(n));
      return std::make_unique<FakeLauncher>(&log_, n);
    });
  }
  // Sends a report through launcher n's channel and lets it arrive.
  void Send(int n, int code, std::int32_t a, std::int32_t b = 0) {
    log_.reports[static_cast<std::size_t>(n - 1)](code, a, b);
    // The list handles a report from the event loop, not inside the callback, so the states change
    // only here.
    QCoreApplication::processEvents();
  }
  std::vector<int> States() const {
    std::vector<int> s;
    for (const auto& r : list_.Model()->Rows()) s.push_back(r.State);
    return s;
  }
  // Replaces the earlier selection with the whole row, so the list's ...Chosen methods act on this
  // row alone.
  void Choose(int row) {
    list_.Selection()->select(list_.Model()->index(row, 0),
                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  std::int32_t JobId(int row) const { return list_.Model()->Row(row).Job.Id; }

  // Declared before list_ and therefore destroyed after it: a launcher still held by the list can
  // write its "free" entry into a living log.
  LauncherLog log_;
  TConverterList list_;
};

TEST_F(ConverterListTest, QueueRunsOneJobAtATimeWithNewIds) {
  list_.AddConverterItems({Item(), Item(), Item()});
  EXPECT_EQ(States(), (std::vector<int>{cisConverting, cisWaiting, cisWaiting}));
  EXPECT_EQ(JobId(0), 1);
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"new 1", "convert 1"}));

  // With kReportAllDone, a is the job ID and b the outcome: 0 makes row 0 cisDone, while the 1
  // sent for job 2 makes row 1 cisFailed. Either way the next waiting row starts.
  Send(1, kReportAllDone, 1, 0);
  EXPECT_EQ(States(), (std::vector<int>{cisDone, cisConverting, cisWaiting}));
  EXPECT_EQ(JobId(1), 2);
  Send(2, kReportAllDone, 2, 1);
  EXPECT_EQ(States(), (std::vector<int>{cisDone, cisFailed, cisConverting}));
  Send(3, kReportAllDone, 3, 0);
  EXPECT_EQ(States(), (std::vector<int>{cisDone, cisFailed, cisDone}));
  // With no row left waiting, the last launcher is released and not kept for later jobs.
  EXPECT_EQ(log_.alive, 0);
  EXPECT_EQ(list_.CurrentLauncher(), nullptr);
}

TEST_F(ConverterListTest, IncludeZeroItemsAreLeftOut) {
  TConverterRow skipped = Item();
  skipped.Include = 0;
  list_.AddConverterItems({skipped, Item()});
  EXPECT_EQ(list_.Model()->rowCount(), 1);
}

TEST_F(ConverterListTest, FailurePairFailsTheRowOnceAndSparesTheNextJob) {
  list_.AddConverterItems({Item(), Item()});
  // Both reports are queued before either is handled, as the pipe thread posts them.
  log_.reports[0](kReportFailed, 1, 0);
  // The first report already fails row 0 and starts job 2, so this one arrives while job 2 is
  // running. Taken for the running job, it would fail row 1 as well.
  log_.reports[0](kReportAllDone, 1, 1);
  QCoreApplication::processEvents();
  EXPECT_EQ(States(), (std::vector<int>{cisFailed, cisConverting}));
  ASSERT_NE(list_.CurrentLauncher(), nullptr);
  EXPECT_EQ(log_.alive, 1);
  // The whole list is compared for its order: launcher 1 is freed before launcher 2 is made, and
  // job 2 is started once.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"new 1", "convert 1", "free 1", "new 2", "convert 2"}));

  // The same pair sent after the next job started changes nothing either.
  Send(1, kReportFailed, 1);
  Send(1, kReportAllDone, 1, 1);
  EXPECT_EQ(States(), (std::vector<int>{cisFailed, cisConverting}));
  EXPECT_EQ(log_.alive, 1);
}

TEST_F(ConverterListTest, LateFailureOfAStoppedOrDeletedJobLeavesTheRunningJob) {
  struct Case {
    const char* name;
    bool del;
  };
  for (const Case c : {Case{"stop", false}, Case{"delete", true}}) {
    SCOPED_TRACE(c.name);
    log_.calls.clear();
    // Makes reports[0] the first job's channel again in the second pass.
    log_.reports.clear();
    list_.DeleteAll();
    list_.AddConverterItems({Item(), Item()});
    // Read from the row, not written as 1, because one list serves both passes and its IDs need
    // not start over.
    const std::int32_t first = JobId(0);
    Choose(0);
    if (c.del) {
      list_.DeleteChosen();
      ASSERT_EQ(list_.Model()->rowCount(), 1);
      // Deleting the running row lets the queue go on by itself, whereas stopping it leaves the
      // other row waiting.
      EXPECT_EQ(States(), (std::vector<int>{cisConverting}));
    } else {
      list_.StopChosen();
      EXPECT_EQ(States(), (std::vector<int>{cisStopped, cisWaiting}));
      EXPECT_EQ(list_.CurrentLauncher(), nullptr);
      // The queue waits for the user; the next start runs the waiting row.
      Choose(1);
      list_.StartChosen();
      EXPECT_EQ(States(), (std::vector<int>{cisStopped, cisConverting}));
    }
    // Kept to compare identity later: a job dropped and started again would show the same row
    // state but another launcher.
    IConverterLauncher* running = list_.CurrentLauncher();
    ASSERT_NE(running, nullptr);
    // The stopped job's converter reports a failure after all.
    log_.reports[0](kReportFailed, first, 0);
    log_.reports[0](kReportAllDone, first, 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(list_.CurrentLauncher(), running);
    // The running row is the last one in both cases, with two rows after a stop and one after a
    // delete.
    EXPECT_EQ(States().back(), cisConverting);
  }
}

TEST_F(ConverterListTest, PauseResumeAndStopDriveTheLauncher) {
  list_.AddConverterItems({Item(), Item()});
  Choose(0);
  list_.PauseChosen();
  EXPECT_EQ(States(), (std::vector<int>{cisPaused, cisWaiting}));
  // A paused job still counts as busy, which is why row 1 does not start in its place.
  EXPECT_TRUE(list_.ConverterBusy());
  list_.StartChosen();
  EXPECT_EQ(States(), (std::vector<int>{cisConverting, cisWaiting}));
  list_.StopChosen();
  EXPECT_EQ(States(), (std::vector<int>{cisStopped, cisWaiting}));
  // Starting a paused row resumes launcher 1 and makes no second one. A stop reaches the launcher
  // before it is freed.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"new 1", "convert 1", "pause 1", "resume 1", "stop 1", "free 1"}));
}

TEST_F(ConverterListTest, StartOfAFinishedOrFailedRowWaitsWhileBusy) {
  list_.AddConverterItems({Item(), Item()});
  Send(1, kReportFailed, 1);  // row 0 failed, row 1 converting
  Choose(0);
  EXPECT_FALSE(list_.ButtonStates().start);
  // The button is off, yet the call still has an effect: the failed row goes back to waiting
  // behind the running job.
  list_.StartChosen();
  EXPECT_EQ(States(), (std::vector<int>{cisWaiting, cisConverting}));
  Send(2, kReportAllDone, 2, 0);
  EXPECT_EQ(States(), (std::vector<int>{cisConverting, cisDone}));
  // Job IDs 1 and 2 are used up, so the second run of row 0 is job 3 and cannot be mistaken for
  // its failed first run.
  EXPECT_EQ(JobId(0), 3);
}

TEST_F(ConverterListTest, ProgressRepaintsOnlyOnChange) {
  list_.AddConverterItems({Item()});
  // Created after the row is added, so the changes made by starting the job are not counted.
  QSignalSpy changed(list_.Model(), &QAbstractItemModel::dataChanged);
  Send(1, kReportProgress, 1, 45);
  EXPECT_EQ(changed.count(), 1);
  // Progress is kept in hundredths of a percent: a report of 45 is stored as 4500 and shown as
  // 45%.
  EXPECT_EQ(list_.Model()->Row(0).Progress, 4500);
  EXPECT_TRUE(list_.Model()->index(0, ccState).data().toString().endsWith("\r\n45%"));
  Send(1, kReportProgress, 1, 45);
  EXPECT_EQ(changed.count(), 1);
}

TEST_F(ConverterListTest, NoLauncherFailsTheJobAndTheQueueMovesOn) {
  // Replaces the fixture's factory with one that yields no launcher, so each start fails at once.
  list_.SetLauncherFactory([](auto) { return std::unique_ptr<IConverterLauncher>(); });
  list_.AddConverterItems({Item(), Item()});
  // Two rounds for two rows, so that a step to the next row that goes through the event loop is
  // handled too.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(States(), (std::vector<int>{cisFailed, cisFailed}));
}

// What stands before the first parenthesis stays on the first line and the rest follows "\r\n ".
// In "A (b) (c)" the second parenthesis splits nothing. Without a parenthesis the whole name goes
// to the second line.
TEST(ConverterTexts, ProfileNameSplitsAtTheFirstParenthesis) {
  const std::pair<const char*, const char*> cases[] = {
      {"MP4 Video (H.264)", "MP4 Video \r\n (H.264)"},
      {"Plain", "\r\n Plain"},
      {"A (b) (c)", "A \r\n (b) (c)"},
      {"(x)", "\r\n (x)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SplitProfileName(in), QString(out)) << in;
}

TEST(ConverterTexts, ButtonStatesFollowTheChosenRow) {
  shelltest::App();
  TConverterList list;
  EXPECT_FALSE(list.ButtonStates().deleteAll);
  struct Case {
    std::uint8_t state;
    bool busy, start, pause, stop;
  };
  // Start is offered for a paused row, and for a waiting or stopped one while nothing runs. Pause
  // needs a converting row, and stop a converting or paused one.
  const Case cases[] = {
      {cisWaiting, false, true, false, false},  {cisWaiting, true, false, false, false},
      {cisConverting, true, false, true, true}, {cisPaused, true, true, false, true},
      {cisDone, false, false, false, false},    {cisStopped, false, true, false, false},
      {cisFailed, true, false, false, false},
  };
  for (const Case& c : cases) {
    list.DeleteAll();
    TConverterRow r;
    r.State = c.state;
    r.Include = 1;
    // Built directly so no queue runs.
    list.Model()->Append(r);
    // A converting or paused row makes the list busy by itself. For the other states a second,
    // converting row does it.
    if (c.busy && c.state != cisConverting && c.state != cisPaused) {
      TConverterRow other;
      other.State = cisConverting;
      list.Model()->Append(other);
    }
    list.Selection()->select(list.Model()->index(0, 0),
                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    const ConverterButtonStates b = list.ButtonStates();
    // The state is an 8-bit integer, which a stream would print as a character without the cast.
    EXPECT_EQ(b.start, c.start) << int(c.state);
    EXPECT_EQ(b.pause, c.pause) << int(c.state);
    EXPECT_EQ(b.stop, c.stop) << int(c.state);
    EXPECT_TRUE(b.del && b.properties && b.browse && b.deleteAll);
  }
}

// A row's thumbnail is read again when the row comes back: a picture remade
// while the row was away is not shown as it was.
TEST(ConverterView, ARowAddedAgainShowsItsPictureAsItIsNow) {
  shelltest::App();
  testsupport::ScratchDir folder("qw-convthumb");
  const std::string id = "{11111111-0000-0000-0000-000000000000}";
  // The picture is found by name: the task's ID plus ".jpg" in the thumbnail folder.
  const QString picture = QString::fromStdString(folder.path().string() + "/" + id + ".jpg");
  TConverterList list;
  list.Model()->SetThumbnailFolder(folder.path().string());
  TConverterRow row = Item();
  row.Download.HasThumbnail = true;
  SetField(row.Download.Task.ID, id);
  auto centre = [&list] {
    const QImage shown = list.Model()->Thumbnail(0).toImage();
    // A missing picture gives an invalid colour whose channels read 0, which is too far from red,
    // blue and green alike to pass.
    return shown.isNull() ? QColor() : shown.pixelColor(shown.width() / 2, shown.height() / 2);
  };
  struct Step {
    const char* name;
    QColor paint;
    std::function<void()> removeRow;
  };
  // Each step takes the row away by another route and paints another colour. A picture kept from
  // the step before would be off by 255 in two channels, far over the tolerance of 40.
  const Step steps[] = {
      {"first", Qt::red, [] {}},
      {"after delete", Qt::blue,
       [&list] {
         list.Selection()->select(list.Model()->index(0, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
         list.DeleteChosen();
       }},
      {"after delete all", Qt::green, [&list] { list.DeleteAll(); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.removeRow();
    ASSERT_EQ(list.Model()->rowCount(), 0);
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(step.paint);
    // Overwrites the same file. JPEG loses some colour accuracy, which is why the channels are
    // compared with a tolerance.
    ASSERT_TRUE(image.save(picture, "JPG"));
    list.Model()->Append(row);
    const QColor shown = centre();
    EXPECT_LT(std::abs(shown.red() - step.paint.red()), 40) << shown.name().toStdString();
    EXPECT_LT(std::abs(shown.green() - step.paint.green()), 40) << shown.name().toStdString();
    EXPECT_LT(std::abs(shown.blue() - step.paint.blue()), 40) << shown.name().toStdString();
  }
}

TEST(ConverterPrompt, FolderSplitAndButtonWidth) {
  const QString fifty(50, 'a');
  EXPECT_EQ(TFrmConverterPrompt::SplitFolder(fifty), fifty);
  // The break comes after 50 characters: exactly 50 stay on one line, and the 51st starts the
  // next.
  EXPECT_EQ(TFrmConverterPrompt::SplitFolder(fifty + "b"), fifty + "\nb");
  EXPECT_EQ(TFrmConverterPrompt::BrowseButtonWidth(14), 80);
  EXPECT_EQ(TFrmConverterPrompt::BrowseButtonWidth(16), 90);
}

// WCAG contrast of two colours.
double Contrast(QColor a, QColor b) {
  // Relative luminance: lin undoes the sRGB curve of each channel, and the weights add up to 1, so
  // white gives 1 and black 0.
  auto lum = [](QColor c) {
    auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
  };
  const double x = lum(a), y = lum(b);
  // Lighter over darker, so the order of arguments does not matter. Equal colours give 1, black on
  // white 1.05 / 0.05 = 21.
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

TEST(ConverterView, TextStaysReadableInEveryRowState) {
  shelltest::App();
  TConverterModel model;
  model.Append(Item("WWWWWWWW (WWWWWWWW)"));
  TConverterDelegate delegate(&model);
  const QStyle::State states[] = {QStyle::State_None, QStyle::State_Selected, QStyle::State_HasFocus,
                                  QStyle::State_Selected | QStyle::State_HasFocus};
  for (QStyle::State state : states) {
    QImage image(163, 53, QImage::Format_RGB32);
    // Shows through wherever the delegate paints nothing.
    image.fill(Qt::magenta);
    QStyleOptionViewItem option;
    option.rect = image.rect();
    option.state = state | QStyle::State_Enabled;
    option.palette = QApplication::palette();
    option.font = QApplication::font();
    option.fontMetrics = QFontMetrics(option.font);
    {
      // The enclosing block ends the painter before the pixels are read.
      QPainter p(&image);
      delegate.paint(&p, option, model.index(0, ccFormat));
    }
    // A pixel near the corner stands for the background of the cell.
    const QColor background = image.pixelColor(2, 2);
    double best = 1.0;
    // Smoothed glyph edges blend into the background, so the strongest pixel is taken as the text
    // colour. The last row and column are left out, so a line drawn along them cannot pass for
    // text.
    for (int y = 0; y < image.height() - 1; ++y)
      for (int x = 0; x < image.width() - 1; ++x) best = std::max(best, Contrast(image.pixelColor(x, y), background));
    // 4.5 is the WCAG AA minimum for text of normal size.
    EXPECT_GE(best, 4.5) << "state " << int(state);
  }
}

TEST(ConverterView, ColumnsKeepTheirMinimumWidths) {
  shelltest::App();
  TConverterModel model;
  QTreeView view;
  // Set before the widths, since the header has no sections until there is a model.
  view.setModel(&model);
  SetConverterColumnWidths(&view);
  const std::pair<int, int> minimums[] = {{ccFile, 250}, {ccState, 150}, {ccFormat, 157}};
  for (const auto& [column, minimum] : minimums) {
    // 20 lies below all three minimums, so the header has to hold each section at its own.
    view.header()->resizeSection(column, 20);
    EXPECT_EQ(view.header()->sectionSize(column), minimum) << column;
  }
}

}  // namespace
