// The real converter program driven over the real pipes, the way Quarrow
// drives it.
#include "conversion/ConversionJob.h"
#include "conversion/ProfileStore.h"
#include "outside/media/EncoderFormats.h"
#include "tests/converter/ConverterHarness.h"
#include "tests/converter/ToolRun.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using convtest::ConverterRun;
using convtest::MakeElement;
using convtest::MakeParam;
namespace fs = std::filesystem;

namespace {

// A private copy of the program, whose folder takes what it writes: its log
// there holds this test's converter alone.
class PrivateConverter {
 public:
  PrivateConverter() {
    const fs::path from = fs::path(convtest::TessalyPath()).parent_path();
    fs::copy_file(from / "Tessaly", tree_.path() / "Tessaly");
    for (const auto& e : fs::directory_iterator(from))
      if (e.path().filename().string().find(".so") != std::string::npos || e.path().filename() == "Languages")
        fs::create_symlink(e.path(), tree_.path() / e.path().filename());
  }
  std::string Program() const { return (tree_.path() / "Tessaly").string(); }
  std::string Log() const { return testsupport::ReadFile(tree_.path() / "Tessaly.log"); }
  // Waits until the log holds `line` `times` times.
  bool WaitForLine(const std::string& line, int times = 1) const {
    return testsupport::WaitFor([&] { return Count(Log(), line) >= times; }, 10000, 10);
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

 private:
  testsupport::ScratchDir tree_{"qw-tessaly-bin"};
  testsupport::OwnAppFolder app_{tree_.path()};
};

class TessalyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::ScratchDir("qw-tessaly");
    // Converters of other tests running at the same time must not see ours
    // as older ones: a runtime folder of this process's own.
    fs::create_directory(dir_->path() / "run");
    fs::permissions(dir_->path() / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (dir_->path() / "run").c_str(), 1);
    // What the converter writes (its log) goes there too, never beside the built program.
    app_ = new testsupport::OwnAppFolder(dir_->path());
    flv_ = (dir_->path() / "clip.flv").string();
    longFlv_ = (dir_->path() / "long.flv").string();
    ASSERT_TRUE(convtest::MakeClip(flv_, 2, "320x240", 25, {"-c:v", "flv1", "-c:a", "libmp3lame", "-ar", "44100"}));
    ASSERT_TRUE(convtest::MakeClip(longFlv_, 30, "320x240", 25,
                                   {"-c:v", "flv1", "-q:v", "2", "-c:a", "libmp3lame", "-ar", "44100"}));
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  // A folder of this test's own for outputs.
  fs::path Out() {
    if (out_.path().empty()) ADD_FAILURE() << "no scratch folder";
    return out_.path();
  }

  static std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // READY, then REPAINT and the job list; waits for ALLDONE.
  static void RunJob(ConverterRun& run, const TConvertElement& e) {
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.WaitFor(CVM_READY));
    ASSERT_TRUE(run.SendJobs({e}));
    ASSERT_TRUE(run.WaitFor(CVM_ALLDONE, 60s));
  }

  static void Close(ConverterRun& run) {
    run.Control(CVM_CLOSE);
    EXPECT_TRUE(run.Child().waitFor(15s));
    EXPECT_EQ(run.Child().exitCode(), 0);
  }

  static testsupport::ScratchDir* dir_;
  static testsupport::OwnAppFolder* app_;
  static std::string flv_;
  static std::string longFlv_;
  testsupport::ScratchDir out_{"qw-tessaly-out"};
};

testsupport::ScratchDir* TessalyTest::dir_ = nullptr;
testsupport::OwnAppFolder* TessalyTest::app_ = nullptr;
std::string TessalyTest::flv_;
std::string TessalyTest::longFlv_;

TEST_F(TessalyTest, GoodJobReportsStartedProgressAndAllDone) {
  ConverterRun run;
  const std::string out = (Out() / "out.mp4").string();
  RunJob(run, MakeElement(7, flv_, out, MakeParam("mp4 ", "H264", "AAC ", 160, 120, 0.0, 300000, 44100, 2, 96000)));
  auto msgs = run.Messages();
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs.front().Code, CVM_READY);
  EXPECT_EQ(run.Codes(), (std::vector<std::int32_t>{CVM_STARTED, CVM_ALLDONE}));
  int last = -1;
  for (const auto& m : msgs) {
    if (m.Code == CVM_PROGRESS) {
      EXPECT_EQ(m.A, 7);
      EXPECT_GE(m.B, last);
      EXPECT_LE(m.B, 100);
      last = m.B;
    }
    if (m.Code == CVM_ALLDONE) {
      EXPECT_EQ((std::pair{m.A, m.B}), (std::pair{7, 0}));
    }
  }
  Close(run);
  EXPECT_EQ(convtest::Probe(out, "v", "codec_name"), "h264");
  EXPECT_EQ(convtest::Probe(out, "v", "width"), "160");
  EXPECT_EQ(convtest::Probe(out, "v", "r_frame_rate"), "25/1");  // 0.0 = the source's rate
  EXPECT_EQ(convtest::Probe(out, "a", "codec_name"), "aac");
  EXPECT_EQ(Names(Out()), std::vector<std::string>{"out.mp4"});
}

// Jobs that cannot start: exactly TASKFAILED then ALLDONE with B=1, no STARTED,
// nothing left in the output folder.
TEST_F(TessalyTest, JobsThatCannotStartAnswerFailedWithB1) {
  testsupport::ScratchDir srv("qw-tessaly-http");
  // A loopback listener that must never see a connection.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/seg.ts";

  // A playlist named .flv naming a local file by its absolute path, and one naming the loopback server.
  const fs::path secret = srv.path() / "secret.flv";
  fs::copy_file(flv_, secret);
  const fs::path localList = srv.path() / "local.flv";
  const fs::path netList = srv.path() / "net.flv";
  std::ofstream(localList) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n"
                           << secret.string() << "\n#EXT-X-ENDLIST\n";
  std::ofstream(netList) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" << url << "\n#EXT-X-ENDLIST\n";
  const fs::path text = srv.path() / "notes.flv";
  std::ofstream(text) << "not a video at all\n";
  convtest::OpenWatch watch(secret.string());

  struct Case {
    const char* what;
    std::string source;
    TEncodeParam param;
  };
  const Case cases[] = {
      {"missing source", (srv.path() / "missing.flv").string(), MakeParam("flv ", "FLV1", "MP3 ")},
      {"not media", text.string(), MakeParam("flv ", "FLV1", "MP3 ")},
      {"playlist naming a local file", localList.string(), MakeParam("flv ", "FLV1", "MP3 ")},
      {"playlist naming a server", netList.string(), MakeParam("flv ", "FLV1", "MP3 ")},
      {"unknown codec", flv_, MakeParam("flv ", "ZZZZ", "MP3 ")},
      {"unknown format", flv_, MakeParam("zzzz", "FLV1", "MP3 ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConverterRun run;
    RunJob(run, MakeElement(3, c.source, (Out() / "out.flv").string(), c.param));
    EXPECT_EQ(run.Codes(), (std::vector<std::int32_t>{CVM_TASKFAILED, CVM_ALLDONE}));
    for (const auto& m : run.Messages()) {
      if (m.Code == CVM_ALLDONE) {
        EXPECT_EQ((std::pair{m.A, m.B}), (std::pair{3, 1}));
      }
    }
    Close(run);
    EXPECT_TRUE(Names(Out()).empty());
  }
  // Neither the local file nor the server was reached.
  pollfd pfd{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);
  ::close(listener);
  EXPECT_FALSE(watch.Opened());
}

// The output is the source: refused, and the source is untouched.
TEST_F(TessalyTest, OutputThatIsItsOwnSourceIsRefused) {
  const fs::path src = Out() / "same.flv";
  fs::copy_file(flv_, src);
  const std::string before = testsupport::ReadFile(src);
  ConverterRun run;
  RunJob(run, MakeElement(5, src.string(), src.string(), MakeParam("flv ", "FLV1", "MP3 ")));
  EXPECT_EQ(run.Codes(), (std::vector<std::int32_t>{CVM_TASKFAILED, CVM_ALLDONE}));
  Close(run);
  EXPECT_EQ(testsupport::ReadFile(src), before);
  EXPECT_EQ(Names(Out()), std::vector<std::string>{"same.flv"});
}

// A write that fails halfway (file size limit): TASKFAILED, ALLDONE B=0, no
// output and no temporary file; an existing output stays as it was.
TEST_F(TessalyTest, FailureMidRunLeavesNothingBehind) {
  const fs::path out = Out() / "out.avi";
  std::ofstream(out) << "an older output";
  ConverterRun run;
  struct rlimit old;
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 200 * 1024;
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &small);
  bool started = run.Start();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(started);
  ASSERT_TRUE(run.WaitFor(CVM_READY));
  ASSERT_TRUE(run.SendJobs({MakeElement(9, longFlv_, out.string(), MakeParam("avi ", "MJPG", "PCM "))}));
  ASSERT_TRUE(run.WaitFor(CVM_ALLDONE, 60s));
  EXPECT_EQ(run.Codes(), (std::vector<std::int32_t>{CVM_STARTED, CVM_TASKFAILED, CVM_ALLDONE}));
  for (const auto& m : run.Messages()) {
    if (m.Code == CVM_ALLDONE) {
      EXPECT_EQ((std::pair{m.A, m.B}), (std::pair{9, 0}));
    }
  }
  Close(run);
  EXPECT_EQ(Names(Out()), std::vector<std::string>{"out.avi"});
  EXPECT_EQ(testsupport::ReadFile(out), "an older output");
}

// Pause holds the temporary file's size and stops progress; resume finishes.
// Close mid-run: nothing more is sent, no output and no temporary file stay.
TEST_F(TessalyTest, PauseHoldsAndCloseMidRunLeavesNothing) {
  const fs::path out = Out() / "out.avi";
  const PrivateConverter program;
  ConverterRun run;
  run.SetProgram(program.Program());
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.WaitFor(CVM_READY));
  run.Control(CVM_PAUSE);  // before the job: changes nothing
  // The two pipes keep no order between them: the pause is handled first.
  ASSERT_TRUE(program.WaitForLine("Tessaly: PAUSE with nothing running; ignored")) << program.Log();
  ASSERT_TRUE(run.SendJobs(
      {MakeElement(4, longFlv_, out.string(), MakeParam("avi ", "MJPG", "PCM ", 1280, 960, 0.0, 0, 44100, 2))}));
  ASSERT_TRUE(run.WaitFor(CVM_PROGRESS, 20s));
  // The output is an unnamed file in the folder: seen through the converter's descriptors.
  auto tempSize = [&]() -> std::uintmax_t {
    const fs::path fds = "/proc/" + std::to_string(run.Child().pid()) + "/fd";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fds, ec)) {
      const std::string target = fs::read_symlink(e.path(), ec).string();
      struct stat st {};
      if (target.rfind(Out().string() + "/", 0) == 0 && ::stat(e.path().c_str(), &st) == 0) return st.st_size;
    }
    return 0;
  };
  run.Control(CVM_PAUSE);
  ASSERT_TRUE(program.WaitForLine("Tessaly: paused")) << program.Log();  // the encoder holds still
  const std::size_t count = run.Messages().size();
  const auto size = tempSize();
  EXPECT_GT(size, 0u);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(tempSize(), size);
  EXPECT_EQ(run.Messages().size(), count);
  EXPECT_FALSE(fs::exists(out));
  run.Control(CVM_RESUME);
  ASSERT_TRUE(testsupport::WaitFor([&] { return run.Messages().size() > count; }, 10000));

  // Closed mid-job: it ends without finishing the job (no ALLDONE, no output).
  run.Control(CVM_CLOSE);
  const std::size_t atClose = run.Messages().size();
  ASSERT_TRUE(run.Child().waitFor(15s));
  EXPECT_EQ(run.Child().exitCode(), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(run.Messages().size(), atClose + 1);  // at most one already on its way
  EXPECT_FALSE(run.WaitFor(CVM_ALLDONE, 10ms));
  EXPECT_TRUE(Names(Out()).empty());
}

// Killed or ended by a signal mid-job: nothing of the output is left in its
// folder, not even a hidden partial file.
TEST_F(TessalyTest, SignalMidJobLeavesNothingInTheFolder) {
  for (int sig : {SIGKILL, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    ConverterRun run;
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.WaitFor(CVM_READY));
    const std::string out = (Out() / "killed.avi").string();
    ASSERT_TRUE(run.SendJobs({MakeElement(3, longFlv_, out, MakeParam("avi ", "MJPG", "PCM ", 1280, 960))}));
    ASSERT_TRUE(run.WaitFor(CVM_PROGRESS, 20s));
    ::kill(run.Child().pid(), sig);
    ASSERT_TRUE(run.Child().waitFor(15s));
    EXPECT_TRUE(Names(Out()).empty());
  }
}

// A picture that changes size inside the file (1 s at 320x16, then 2 s at
// 16x240, joined as `ffmpeg -f concat -c copy` does) goes through every
// shipped profile: each job finishes with its output in place.
TEST_F(TessalyTest, PictureSizeChangeGoesThroughEveryShippedProfile) {
  const fs::path wide = Out() / "wide.flv", tall = Out() / "tall.flv", joined = Out() / "joined.flv";
  ASSERT_TRUE(convtest::MakeClip(wide.string(), 1, "320x16", 25, {"-c:v", "flv1", "-c:a", "libmp3lame"}));
  ASSERT_TRUE(convtest::MakeClip(tall.string(), 2, "16x240", 25, {"-c:v", "flv1", "-c:a", "libmp3lame"}));
  std::ofstream(Out() / "list.txt") << "file '" << wide.string() << "'\nfile '" << tall.string() << "'\n";
  ASSERT_EQ(convtest::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i",
                               (Out() / "list.txt").string(), "-c", "copy", joined.string()})
                .code,
            0);
  TXMLProductionFormat store(std::string(QW_BIN_DIR) + "/", Out().string() + "/");  // "Profiles" in the scratch folder
  ASSERT_TRUE(store.IsOpen());
  int converted = 0;
  for (int i = 0; i < store.BuiltinCount(); ++i) {
    TXMlNodeData profile;
    store.GetBuiltin(i, profile);
    TEncodeParam param = MakeZeroed<TEncodeParam>();
    const FourCC id = StringToFourCC(WideToUtf8(profile.ID));
    if (BuildEncodeParam(store, media::EncoderFormats(), id, param) != ProfileResult::Ok) continue;  // a separator
    // The copy profile has no filter step; which codecs its container takes is its own check.
    if (param.OutputFourCC == StringToFourCC("COPY")) continue;
    SCOPED_TRACE(WideToUtf8(profile.ID) + " " + WideToUtf8(profile.Description));
    const fs::path out = Out() / ("out" + WideToUtf8(profile.Format));
    ConverterRun run;
    RunJob(run, MakeElement(20 + i, joined.string(), out.string(), param));
    EXPECT_EQ(run.Codes(), (std::vector<std::int32_t>{CVM_STARTED, CVM_ALLDONE}));
    Close(run);
    EXPECT_GT(fs::file_size(out), 0u);
    fs::remove(out);
    ++converted;
  }
  EXPECT_GE(converted, 10);
}

// A name of 253 bytes converts: the output needs no longer temporary name.
// Two-byte letters keep the whole path inside the job record's 259 characters.
TEST_F(TessalyTest, NameNearTheLengthLimitConverts) {
  std::string name;
  for (int i = 0; i < 124; ++i) name += "я";
  name += "n.mp3";
  ASSERT_EQ(name.size(), 253u);
  ConverterRun run;
  RunJob(run, MakeElement(5, flv_, (Out() / name).string(), MakeParam("mp3 ", "", "MP3 ")));
  EXPECT_EQ(run.Codes(), (std::vector<std::int32_t>{CVM_STARTED, CVM_ALLDONE}));
  Close(run);
  EXPECT_EQ(Names(Out()), std::vector<std::string>{name});
}

// A source that is a FIFO (swapped in after Quarrow's check) never holds the
// converter: the job fails and CLOSE is answered.
TEST_F(TessalyTest, FifoSourceFailsAndCloseIsAnswered) {
  const fs::path fifo = Out() / "swapped.flv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ConverterRun run;
  RunJob(run, MakeElement(6, fifo.string(), (Out() / "out.mp3").string(), MakeParam("mp3 ", "", "MP3 ")));
  EXPECT_EQ(run.Codes(), (std::vector<std::int32_t>{CVM_TASKFAILED, CVM_ALLDONE}));
  Close(run);
  EXPECT_EQ(Names(Out()), std::vector<std::string>{"swapped.flv"});
}

// A source larger than 8192 pixels a side, or a profile asking for that,
// fails as a job and is never decoded.
TEST_F(TessalyTest, PicturesOverTheSizeBoundFailAsJobs) {
  const std::string huge = (Out() / "huge.flv").string();
  ASSERT_TRUE(convtest::MakeClip(huge, 0.2, "8200x16", 5, {"-c:v", "flv1", "-an"}));
  struct Case {
    std::string source;
    int width, height;
  };
  for (const Case& c : {Case{huge, 320, 240}, Case{flv_, 16000, 16000}}) {
    SCOPED_TRACE(c.source + " at " + std::to_string(c.width));
    ConverterRun run;
    RunJob(run, MakeElement(8, c.source, (Out() / "big.mp4").string(),
                            MakeParam("mp4 ", "H264", "AAC ", c.width, c.height)));
    EXPECT_EQ(run.Codes(), (std::vector<std::int32_t>{CVM_TASKFAILED, CVM_ALLDONE}));
    Close(run);
    EXPECT_FALSE(fs::exists(Out() / "big.mp4"));
  }
}

// Every output goes into the first element's folder, its name kept byte for byte.
TEST_F(TessalyTest, TwoJobsWriteIntoTheFirstFolderWithNamesKept) {
  const fs::path other = Out() / "elsewhere";
  fs::create_directory(other);
  const std::string first = "Видео 動画 a:b.mp3";
  const std::string second = "второй.mp3";
  ConverterRun run;
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.WaitFor(CVM_READY));
  ASSERT_TRUE(run.SendJobs({MakeElement(1, flv_, (Out() / first).string(), MakeParam("mp3 ", "", "MP3 ")),
                            MakeElement(2, flv_, (other / second).string(), MakeParam("mp3 ", "", "MP3 "))}));
  ASSERT_TRUE(run.WaitFor(CVM_ALLDONE, 30s));
  EXPECT_EQ(run.Codes(), (std::vector<std::int32_t>{CVM_STARTED, CVM_ALLDONE}));
  for (const auto& m : run.Messages()) {
    if (m.Code == CVM_ALLDONE) {
      EXPECT_EQ((std::pair{m.A, m.B}), (std::pair{2, 0}));
    }
  }
  Close(run);
  EXPECT_EQ(Names(Out()), (std::vector<std::string>{"elsewhere", first, second}));
  EXPECT_TRUE(fs::is_empty(other));
}

// The peer going away before the job list ends the converter, exit code 0.
TEST_F(TessalyTest, PeerGoneBeforeTheJobEndsIt) {
  ConverterRun run;
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.WaitFor(CVM_READY));
  run.DestroyServers();
  ASSERT_TRUE(run.Child().waitFor(15s));
  EXPECT_EQ(run.Child().exitCode(), 0);
}

// The source is opened and probed once per job, for its length and both
// streams alike, and both streams still reach the output.
TEST_F(TessalyTest, SourceIsOpenedOncePerJob) {
  struct Case {
    const char* output;
    TEncodeParam param;
    const char* video;
    const char* audio;
  } cases[] = {
      {"copy.flv", MakeParam("COPY", "", ""), "flv1", "mp3"},
      {"out.mp4", MakeParam("mp4 ", "H264", "AAC ", 160, 120, 0.0, 300000, 44100, 2, 96000), "h264", "aac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Reads and closes between the opens keep the kernel from merging them.
    ASSERT_GE(::inotify_add_watch(fd, flv_.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE), 0);
    ConverterRun run;
    const std::string out = (Out() / c.output).string();
    RunJob(run, MakeElement(1, flv_, out, c.param));
    Close(run);
    int opens = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        if (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) ++opens;
    ::close(fd);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(run.Codes(), (std::vector<std::int32_t>{CVM_STARTED, CVM_ALLDONE}));
    EXPECT_EQ(convtest::Probe(out, "v", "codec_name"), c.video);
    EXPECT_EQ(convtest::Probe(out, "a", "codec_name"), c.audio);
    if (c.param.OutputFourCC == StringToFourCC("COPY")) {
      // One demuxer feeds both lanes: every packet of each stream arrives.
      auto packets = [](const std::string& file, const char* kind) {
        return testsupport::RunTool({"ffprobe", "-v", "error", "-count_packets", "-select_streams", kind,
                                     "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", file})
            .out;
      };
      EXPECT_EQ(packets(out, "v"), packets(flv_, "v"));
      EXPECT_EQ(packets(out, "a"), packets(flv_, "a"));
    }
  }
}

// After a normal job Quarrow sends CLOSE twice and destroys its servers at
// once; a crashed Quarrow only loses its servers. Each end is logged once,
// as what it was.
TEST_F(TessalyTest, EndOfTheConversationIsLoggedOnceAsWhatItWas) {
  struct Case {
    bool orderly;
    const char* line;
  } cases[] = {{true, "Tessaly: CLOSE from Quarrow; closing"}, {false, "Tessaly: Quarrow went away; closing"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const PrivateConverter program;
    ConverterRun run;
    run.SetProgram(program.Program());
    RunJob(run, MakeElement(1, flv_, (Out() / "out.flv").string(), MakeParam("flv ", "FLV1", "MP3 ")));
    if (c.orderly) {
      run.Control(CVM_CLOSE);
      run.Control(CVM_CLOSE);
    }
    run.DestroyServers();
    ASSERT_TRUE(run.Child().waitFor(15s));
    EXPECT_TRUE(program.WaitForLine(c.line)) << program.Log();
    const std::string text = program.Log();
    EXPECT_EQ(PrivateConverter::Count(text, c.line), 1) << text;
    EXPECT_EQ(PrivateConverter::Count(text, "; closing"), 1) << text;
  }
}

TEST_F(TessalyTest, NewerConverterEndsTheOlder) {
  ConverterRun older;
  ASSERT_TRUE(older.Start());
  ASSERT_TRUE(older.WaitFor(CVM_READY));
  ConverterRun newer;
  ASSERT_TRUE(newer.Start());
  ASSERT_TRUE(newer.WaitFor(CVM_READY));
  EXPECT_TRUE(older.Child().waitFor(15s));
  EXPECT_EQ(older.Child().exitCode(), 0);
  // The newer one goes on and converts.
  const std::string out = (Out() / "out.flv").string();
  ASSERT_TRUE(newer.SendJobs({MakeElement(1, flv_, out, MakeParam("flv ", "FLV1", "MP3 "))}));
  ASSERT_TRUE(newer.WaitFor(CVM_ALLDONE, 30s));
  EXPECT_EQ(newer.Codes(), (std::vector<std::int32_t>{CVM_STARTED, CVM_ALLDONE}));
  Close(newer);
}

// Back to back the way Quarrow runs them: ALLDONE, CLOSE twice, servers gone,
// the next converter at once. The previous one's lost peer ends nobody else.
TEST_F(TessalyTest, TwentyJobsBackToBackEachReachAllDone) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::string out = (Out() / ("out" + std::to_string(i) + ".mp3")).string();
    auto run = std::make_unique<ConverterRun>();
    ASSERT_TRUE(run->Start());
    ASSERT_TRUE(run->WaitFor(CVM_READY));
    ASSERT_TRUE(run->SendJobs({MakeElement(100 + i, flv_, out, MakeParam("mp3 ", "", "MP3 "))}));
    ASSERT_TRUE(run->WaitFor(CVM_ALLDONE, 20s));
    EXPECT_EQ(run->Codes(), (std::vector<std::int32_t>{CVM_STARTED, CVM_ALLDONE}));
    run->Control(CVM_CLOSE);
    run->Control(CVM_CLOSE);
    run->DestroyServers();
    EXPECT_TRUE(fs::exists(out));
    // The child is reaped by the next rounds' destructor without waiting here.
    std::thread([r = std::move(run)]() mutable { r.reset(); }).detach();
  }
  std::this_thread::sleep_for(3s);
}

TEST_F(TessalyTest, ReachesReadyWithABrokenDisplay) {
  const char* oldPlatform = std::getenv("QT_QPA_PLATFORM");
  const char* oldDisplay = std::getenv("DISPLAY");
  std::string savedPlatform = oldPlatform ? oldPlatform : "", savedDisplay = oldDisplay ? oldDisplay : "";
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::setenv("DISPLAY", ":97", 1);
  ConverterRun run;
  bool started = run.Start();
  if (oldPlatform)
    ::setenv("QT_QPA_PLATFORM", savedPlatform.c_str(), 1);
  else
    ::unsetenv("QT_QPA_PLATFORM");
  if (oldDisplay)
    ::setenv("DISPLAY", savedDisplay.c_str(), 1);
  else
    ::unsetenv("DISPLAY");
  ASSERT_TRUE(started);
  EXPECT_TRUE(run.WaitFor(CVM_READY));
  Close(run);
}

// Fewer than five arguments: exit 0 at once, nothing read or written.
TEST_F(TessalyTest, TooFewArgumentsEndSilently) {
  for (int n = 0; n <= 4; ++n) {
    SCOPED_TRACE(n);
    testsupport::ScratchDir cwd("qw-tessaly-cwd");
    ConverterRun run;
    std::vector<std::string> args = {"-MakeLangRes:" + (cwd.path() / "x.dat").string(), "b", "c", "d"};
    args.resize(static_cast<std::size_t>(n));
    if (n == 0) {
      // Spawn with no arguments at all.
      platform::SpawnOptions o;
      o.program = convtest::TessalyPath();
      o.workingDir = cwd.path().string();
      auto child = platform::Spawn(o);
      ASSERT_TRUE(child);
      ASSERT_TRUE(child->waitFor(15s));
      EXPECT_EQ(child->exitCode(), 0);
    } else {
      ASSERT_TRUE(run.Start(args, cwd.path().string()));
      ASSERT_TRUE(run.Child().waitFor(15s));
      EXPECT_EQ(run.Child().exitCode(), 0);
    }
    EXPECT_TRUE(fs::is_empty(cwd.path()));
    EXPECT_TRUE(run.Messages().empty());
  }
}

TEST_F(TessalyTest, UnconnectablePipeEndsWithNonZeroCode) {
  ConverterRun run;
  ConverterPipes pipes = run.Pipes();
  pipes.job = (Out() / "nobody-listens").string();
  ASSERT_TRUE(run.Start(ConverterArguments(pipes, 1)));
  ASSERT_TRUE(run.Child().waitFor(15s));
  EXPECT_NE(run.Child().exitCode(), 0);
  // The control pipe was up: the job is answered as failed to start.
  EXPECT_EQ(run.Codes(), (std::vector<std::int32_t>{CVM_TASKFAILED, CVM_ALLDONE}));
}

TEST_F(TessalyTest, ControlMessagesOfOtherSizesAreIgnored) {
  ConverterRun run;
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.WaitFor(CVM_READY));
  std::int32_t close13[4] = {CVM_CLOSE, 0, 0, 0};
  ASSERT_TRUE(run.SendRaw(run.ControlServer(), close13, 11));
  ASSERT_TRUE(run.SendRaw(run.ControlServer(), close13, 13));
  EXPECT_FALSE(run.Child().waitFor(500ms));
  Close(run);
}

TEST_F(TessalyTest, DeveloperSwitchWritesALanguageFileThatLoadsBack) {
  testsupport::ScratchDir cwd("qw-tessaly-dev");
  for (const std::string& sw : {"-makelangres:" + (cwd.path() / "out.dat").string(), std::string("/MakeFormRes")}) {
    SCOPED_TRACE(sw);
    ConverterRun run;
    ASSERT_TRUE(run.Start({"a", "b", "c", "0", sw}, cwd.path().string()));
    ASSERT_TRUE(run.Child().waitFor(15s));
    EXPECT_EQ(run.Child().exitCode(), 0);
  }
  const std::string lang = testsupport::ReadFile(cwd.path() / "out.dat");
  EXPECT_NE(lang.find("<LanguageResource"), std::string::npos);
  EXPECT_NE(lang.find("Caption=\"Show preview\""), std::string::npos);
  EXPECT_NE(testsupport::ReadFile(cwd.path() / "MakeForms.xml").find("<FrmConvert"), std::string::npos);
}

}  // namespace
