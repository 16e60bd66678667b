// The player program and its hand-over: the message form, the socket that
// only the lock holder replaces, the real program taking hand-overs when
// started cold, while running and from a second instance, and the window's
// queue.
#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QProcess>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/PlayerHandOver.h"
#include "outside/player/HandOver.h"
#include "outside/player/Player.h"
#include "outside/player/PlayerWindow.h"
#include "outside/player/VideoView.h"
#include "platform/InstanceLock.h"
#include "platform/Rendezvous.h"
#include "tests/outside/media/MediaTestUtil.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::PumpUntil;

// The bound of a wait for something that must happen: a safety net for a
// loaded machine, never a measure.
constexpr int kEventMs = 60000;

// Qt allows widgets only once a QApplication exists, so the suite's setup calls this before a test
// builds a window.
QApplication& App() { return testsupport::ProgramApp<QApplication>("vedevaru_test"); }

// Both sources get the same length, so picture and sound end together. The sound is resampled
// because FLV carries MP3 at only a few rates, 22050 Hz among them.
bool MakeClip(const fs::path& out, double seconds) {
  return mediatest::RunTool({"ffmpeg",
                             "-nostdin",
                             "-v",
                             "error",
                             "-y",
                             "-f",
                             "lavfi",
                             "-i",
                             "testsrc=s=160x120:r=25:d=" + std::to_string(seconds),
                             "-f",
                             "lavfi",
                             "-i",
                             "sine=duration=" + std::to_string(seconds),
                             "-c:v",
                             "flv",
                             "-c:a",
                             "libmp3lame",
                             "-ar",
                             "22050",
                             "-f",
                             "flv",
                             out.string()});
}

// A socket file with nobody behind it, as a crashed player leaves.
void MakeStaleSocket(const std::string& path) {
  // The type has to match the one Listening() connects with: on a mismatch connect() fails whether
  // or not somebody listens.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // On Linux sun_path holds 108 bytes with the closing NUL, so `path` may be at most 107 bytes
  // long; snprintf cuts a longer one.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // bind() creates the socket file and close() does not remove it. As listen() is never called,
  // later connects are refused. The path must be free, or bind() fails.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Whether a listener answers at `path`: a stale socket refuses.
bool Listening(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // The probe connects and hangs up without sending, so a server under test sees a connection that
  // carries no message.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Tells a socket left alone from one that was removed and bound again. A missing file gives 0, so
// callers must rule out 0 before they compare.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class HandOverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    App();
    dir_ = new mediatest::ScratchDir();
    runtimeFolder_ = new testsupport::OwnRuntimeFolder();
    runtime_ = runtimeFolder_->path();
    ASSERT_TRUE(MakeClip(dir_->path() / "one.flv", 1));
    ASSERT_TRUE(MakeClip(dir_->path() / "two two.flv", 1));
    // Long enough to be still playing when the next hand-over arrives, so a change of file is not
    // just the clip's end.
    ASSERT_TRUE(MakeClip(dir_->path() / "long.flv", 20));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete runtimeFolder_;
  }
  // Only builds the path and does not check that the file exists; the queue test uses this for a
  // file that cannot be played.
  static QString Clip(const char* name) { return QString::fromStdString((dir_->path() / name).string()); }

  static mediatest::ScratchDir* dir_;
  static testsupport::OwnRuntimeFolder* runtimeFolder_;
  static fs::path runtime_;
};

mediatest::ScratchDir* HandOverTest::dir_ = nullptr;
testsupport::OwnRuntimeFolder* HandOverTest::runtimeFolder_ = nullptr;
fs::path HandOverTest::runtime_;

TEST_F(HandOverTest, MessagesReadAsQuarrowWritesThem) {
  // Sender and receiver each work out the socket path with their own function; if the two
  // differed, hand-overs would reach nobody.
  EXPECT_EQ(player::HandOverSocketPath(), PlayerRendezvousPath());
  EXPECT_EQ(player::HandOverSocketPath(), (runtime_ / "TFrmPlayer.Pellucine Player").string());

  // The forms a reader must accept: quoted paths with blanks, UTF-8, bare paths, and an empty pair
  // of quotes that yields no path. A NUL ends the message, so the first case, given an explicit
  // length to carry text past its NUL, yields two paths.
  struct Case {
    std::string message;
    QStringList paths;
  } cases[] = {
      {std::string(" \"/d/a b.flv\" \"/d/c.flv\"\0 \"/after/nul.flv\"", 39), {"/d/a b.flv", "/d/c.flv"}},
      {" \"/d/Grüße.flv\"", {QString::fromUtf8("/d/Grüße.flv")}},
      {"/plain.flv  \"\"  /other.flv", {"/plain.flv", "/other.flv"}},
      {std::string("\0", 1), {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(player::ParseHandOver(c.message), c.paths);
    // Writing and reading back must give the same list, even where the original message had
    // another form, such as bare paths.
    if (!c.paths.isEmpty()) {
      EXPECT_EQ(player::ParseHandOver(player::MakeHandOver(c.paths)), c.paths);
    }
  }
  const std::string made = player::MakeHandOver({"/x/y z.flv"});
  // A blank, two quotes and the 10 characters of the path make 13; the closing NUL is the 14th
  // byte and belongs to the message.
  EXPECT_EQ(made, std::string(" \"/x/y z.flv\"\0", 14));
}

TEST_F(HandOverTest, OnlyTheLockHolderReplacesAStaleSocket) {
  const std::string path = (runtime_ / "stale.sock").string();
  const std::string lockName = "VEDevaru-test-stale";
  MakeStaleSocket(path);
  const ino_t stale = Inode(path);
  // Without this, a socket that was never made would give 0 here and 0 again below, and the
  // comparison would pass.
  ASSERT_NE(stale, 0u);

  {
    // Someone else holds the lock: the socket is not ours to touch.
    auto other = platform::InstanceLock::TryAcquire(lockName);
    ASSERT_TRUE(other);
    player::HandOverServer server;
    // With the lock taken the server cannot become the holder, and with nobody listening it cannot
    // forward its path either, which leaves only failure.
    EXPECT_EQ(server.start(lockName, path, {"/a.flv"}, {}), player::HandOverServer::Start::kFailed);
    EXPECT_EQ(Inode(path), stale);
    EXPECT_FALSE(Listening(path));
  }

  // The callback runs on the server's thread, so this mutex guards `got` and `fronts`. All of them
  // are declared before the server and so outlive it.
  std::mutex m;
  std::condition_variable arrived;
  QStringList got;
  int fronts = 0;
  auto take = [&](const QStringList& p) {
    std::lock_guard<std::mutex> lock(m);
    got += p;
    // An empty list is how a start without files shows up at the holder.
    if (p.isEmpty()) ++fronts;
    arrived.notify_all();
  };
  player::HandOverServer server;
  // The other holder went out of scope with the block above, so the lock is free now and this
  // server may replace the stale socket.
  ASSERT_EQ(server.start(lockName, path, {}, take), player::HandOverServer::Start::kHolder);
  EXPECT_TRUE(Listening(path));
  EXPECT_TRUE(SendPathToPlayer(" \"/one.flv\" \"/two.flv\"", path));

  // A second instance hands its paths to the holder and leaves the socket be.
  const ino_t bound = Inode(path);
  player::HandOverServer second;
  EXPECT_EQ(second.start(lockName, path, {"/three.flv"}, {}), player::HandOverServer::Start::kForwarded);
  // Without files it asks the holder to the front.
  player::HandOverServer third;
  EXPECT_EQ(third.start(lockName, path, {}, {}), player::HandOverServer::Start::kForwarded);
  EXPECT_EQ(Inode(path), bound);
  EXPECT_TRUE(Listening(path));
  // The holder takes each hand-over on its own thread: wait until both arrived.
  std::unique_lock<std::mutex> lock(m);
  // wait_for() gives up the mutex while it waits, which lets the callback run, and holds it again
  // on return, so the checks below read settled values. The lock is declared after the servers, so
  // it is released before they are destroyed.
  EXPECT_TRUE(
      arrived.wait_for(lock, std::chrono::milliseconds(kEventMs), [&] { return got.size() >= 3 && fronts >= 1; }));
  EXPECT_EQ(got, QStringList({"/one.flv", "/two.flv", "/three.flv"}));
  // Exactly one: the Listening() probe made before the hand-overs must not count as a request to
  // come to the front.
  EXPECT_EQ(fronts, 1);
}

// One run of the real program, its log lines gathered.
class ProgramRun {
 public:
  // The child gets a copy of this process's environment, with the offscreen platform added so that
  // it needs no display. start() does not wait for the program to run; a caller that needs that
  // uses waitForStarted().
  explicit ProgramRun(const QStringList& args) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start(QString(QW_BIN_DIR) + "/VEDevaru", args);
  }
  // Asks the program to end and gives it 5 s; the QProcess destructor then kills one that is still
  // running.
  ~ProgramRun() {
    if (process_.state() != QProcess::NotRunning) {
      ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
      process_.waitForFinished(5000);
    }
  }
  // Matches anywhere in all output gathered so far, so a line that came before the call satisfies
  // it at once. To see a line come again, count its occurrences instead.
  bool Logged(const QString& line, int ms) {
    return PumpUntil(
        [&] {
          // The result is ignored because it speaks of standard output, the default read channel;
          // the wait also takes in standard error, which is read next.
          process_.waitForReadyRead(10);
          log_ += QString::fromUtf8(process_.readAllStandardError());
          return log_.contains(line);
        },
        ms);
  }
  QProcess& process() { return process_; }
  const QString& log() const { return log_; }

 private:
  QProcess process_;
  QString log_;
};

TEST_F(HandOverTest, ProgramTakesHandOversColdRunningAndFromASecondInstance) {
  const std::string socket = player::HandOverSocketPath();
  // Puts the dead socket at the program's real path, so the cold start has to replace it before it
  // can take hand-overs.
  MakeStaleSocket(socket);
  ASSERT_FALSE(Listening(socket));

  // Started cold: each path its own argument; the first plays.
  ProgramRun first({Clip("long.flv"), Clip("one.flv")});
  ASSERT_TRUE(first.process().waitForStarted(kEventMs));
  ASSERT_TRUE(first.Logged("playing " + Clip("long.flv"), kEventMs)) << first.log().toStdString();
  // The log line does not prove that the socket is ready, so wait for a listener before handing
  // anything over.
  ASSERT_TRUE(PumpUntil([&] { return Listening(socket); }, kEventMs));

  // Running: Quarrow's side hands a list over and gets its answer.
  const std::string list = " \"" + Clip("two two.flv").toStdString() + "\"";
  EXPECT_TRUE(SendPathToPlayer(list));
  EXPECT_TRUE(first.Logged("playing " + Clip("two two.flv"), kEventMs)) << first.log().toStdString();

  // A second start passes its path on and ends.
  ProgramRun second({Clip("one.flv")});
  ASSERT_TRUE(second.process().waitForFinished(kEventMs));
  EXPECT_EQ(second.process().exitCode(), 0);
  EXPECT_FALSE(second.log().contains("playing"));
  EXPECT_EQ(first.process().state(), QProcess::Running);
  // The first program had this clip in its queue from the start, so its line may already be there
  // and only a growing count proves the hand-over. The log grows only inside Logged(), last called
  // before the second start, so a line written since then is not yet in `before`.
  const int before = static_cast<int>(first.log().count("playing " + Clip("one.flv")));
  EXPECT_TRUE(PumpUntil(
      [&] {
        // Called only to read in new output; its result does not matter.
        first.Logged("\n", 10);
        return first.log().count("playing " + Clip("one.flv")) > before;
      },
      kEventMs))
      << first.log().toStdString();
}

TEST_F(HandOverTest, WindowQueuesFilesAndPlaysThemInTurn) {
  player::PlayerWindow window;
  EXPECT_EQ(window.windowTitle(), "Pellucine Player");
  window.enqueue({Clip("one.flv"), Clip("missing.flv"), Clip("two two.flv")});
  EXPECT_EQ(window.queue().size(), 3);
  // An idle window starts the first file it is given within enqueue() itself, with no event loop
  // turn in between.
  EXPECT_EQ(window.current(), 0);
  EXPECT_EQ(window.player().isActive(), player::Player::kPlaying);
  window.togglePause();
  EXPECT_EQ(window.player().isActive(), player::Player::kPaused);
  window.togglePause();
  EXPECT_EQ(window.player().isActive(), player::Player::kPlaying);

  // The end moves on, past the file that cannot be played.
  ASSERT_TRUE(PumpUntil([&] { return window.current() == 2; }, kEventMs));
  EXPECT_EQ(window.player().path(), Clip("two two.flv"));
  EXPECT_EQ(window.player().isActive(), player::Player::kPlaying);

  // A later hand-over plays at once and stays in the queue.
  window.enqueue({Clip("long.flv")});
  // Three files were queued at 0 to 2, so the new one is at 3, and the window jumps to it without
  // waiting for the current file to end.
  EXPECT_EQ(window.current(), 3);
  EXPECT_EQ(window.player().path(), Clip("long.flv"));
  window.player().setVolume(150);
  EXPECT_EQ(window.player().volume(), 100);

  // Fractions are cut, not rounded: 59.9 gives 0:59. Hours appear only when needed: 3725 is 3600 +
  // 2 * 60 + 5, so 1:02:05. Negative times show as zero.
  struct Case {
    double seconds;
    const char* text;
  } times[] = {{0, "0:00"}, {59.9, "0:59"}, {61, "1:01"}, {3725, "1:02:05"}, {-3, "0:00"}};
  for (const Case& c : times) EXPECT_EQ(player::FormatTime(c.seconds), c.text) << c.seconds;
}

// A phone's video flagged to be turned plays upright in the player's window.
TEST_F(HandOverTest, WindowPlaysATurnedVideoUpright) {
  const mediatest::ShownShape& c = mediatest::kQuarterTurn;
  const fs::path clip = dir_->path() / "phone.mp4";
  ASSERT_TRUE(mediatest::MakeCornerClip(clip, c.rotate, c.sar, c.size));
  player::PlayerWindow window;
  window.enqueue({QString::fromStdString(clip.string())});
  auto* view = window.findChild<player::VideoView*>();
  ASSERT_TRUE(view);
  ASSERT_TRUE(PumpUntil([&] { return !view->frame().isNull(); }, kEventMs));
  // Fixes the layout at three bytes a pixel for the corner check. Rows may be padded, so
  // bytesPerLine() is passed along as well as the width.
  const QImage frame = view->frame().convertToFormat(QImage::Format_RGB888);
  EXPECT_EQ(frame.size(), QSize(c.width, c.height));
  // The size alone cannot tell a quarter turn one way from one the other way; the place of the red
  // corner can.
  EXPECT_EQ(
      mediatest::RedCorner(frame.constBits(), frame.width(), frame.height(), static_cast<int>(frame.bytesPerLine()), 3),
      c.corner);
}

}  // namespace
