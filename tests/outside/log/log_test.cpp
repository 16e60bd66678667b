/*
 * Checks the log by writing through it, closing it and parsing the files it leaves. The log is one
 * per process: PZLogInit opens it, moving the previous file to .1, PZLogUninit closes it, and
 * lines written outside that span go to stderr. Lines splits a file and Texts strips the time and
 * thread prefix, so a broken, merged or cut line shows up as a mismatch. CaptureStderr redirects
 * the descriptor for tests that expect output there.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "outside/log/PZLog.h"
#include "tests/outside/log/TestFiles.h"

using testfiles::Exists;
using testfiles::Read;
using testfiles::TempDir;

namespace {

// A last piece without a newline is marked, so a cut-off line cannot pass for a whole one: "a\nb"
// gives "a" and "b<no line end>". Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start) + "<no line end>");
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Group 1 is the thread id and group 2 the text. The dot does not match a carriage return, so one
// left inside a line makes the whole line fail.
const std::regex kPrefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(\d+)\] (.*)$)");

// The text of each line after the time and thread prefix; "" marks a malformed line.
std::vector<std::string> Texts(const std::string& file) {
  std::vector<std::string> out;
  for (const std::string& l : Lines(file)) {
    std::smatch m;
    // A line that does not match stays in the list, wrapped in a marker, so the count remains
    // right and a failed comparison prints it.
    out.push_back(std::regex_match(l, m, kPrefix) ? m[2].str() : std::string("<malformed: ") + l + ">");
  }
  return out;
}

// Widens byte by byte, which is correct for ASCII only; other characters must come from a u""
// literal.
std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Points fd 2 at a file for the lifetime of the object.
class CaptureStderr {
 public:
  // Works on the descriptor, so output that bypasses the C and C++ streams is caught as well. The
  // duplicate kept in saved_ is what the destructor puts back.
  explicit CaptureStderr(const std::string& path) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CaptureStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

}  // namespace

TEST(PZLog, ManyThreadsWriteWholeOrderedLines) {
  TempDir dir;
  const std::string path = dir.File("threads.log");
  PZLogInit(path, -1, 0, 0);
  constexpr int kThreads = 8, kLines = 2000;
  const std::u16string payload = u" payload \u00e9\u4e2d\U0001F3AC " + std::u16string(80, u'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kLines; ++i) {
        // Odd lines go in as UTF-16 and even ones as UTF-8; both must reach the file as the same
        // bytes, which expectedTail checks.
        if (i % 2)
          PZLog(U16("t" + std::to_string(t) + " n" + std::to_string(i)) + payload);
        else
          PZOutput("t" + std::to_string(t) + " n" + std::to_string(i) + " payload \u00e9\u4e2d\U0001F3AC " +
                   std::string(80, 'x'));
      }
    });
  }
  for (auto& th : threads) th.join();
  PZLogUninit();

  const std::string expectedTail = " payload \u00e9\u4e2d\U0001F3AC " + std::string(80, 'x');
  std::vector<std::string> lines = Lines(Read(path));
  // Exactly 8 * 2000 = 16000 lines: a lost, split or merged one changes the count.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // Holds the line number due next from each thread. Threads may interleave freely, but the lines
  // of one must run from 0 upwards without a gap.
  std::vector<int> next(kThreads, 0);
  std::map<int, std::string> tidOf;
  const std::regex body(R"(^t(\d) n(\d+)(.*)$)");
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, kPrefix)) << l;
    std::string text = m[2].str(), tid = m[1].str();
    std::smatch b;
    ASSERT_TRUE(std::regex_match(text, b, body)) << l;
    int t = std::stoi(b[1].str()), n = std::stoi(b[2].str());
    EXPECT_EQ(b[3].str(), expectedTail) << l;
    ASSERT_EQ(n, next[t]) << "lines of one thread out of order or lost: " << l;
    ++next[t];
    // Inserts only at the first line of a thread; later lines must carry the id stored then.
    auto [it, fresh] = tidOf.emplace(t, tid);
    EXPECT_EQ(it->second, tid);
  }
  std::set<std::string> tids;
  for (auto& [t, tid] : tidOf) tids.insert(tid);
  EXPECT_EQ(tids.size(), static_cast<size_t>(kThreads));
}

TEST(PZLog, ReopeningWhileThreadsLogLosesNoLineShape) {
  TempDir dir;
  const std::string path = dir.File("busy.log");
  PZLogInit(path);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&stop] {
      // The cap bounds the size of the log even if the stop flag comes late.
      for (int i = 0; i < 200000 && !stop.load(); ++i) PZLog(std::string_view("busy line with some text"));
    });
  }
  // Each reopen must get its turn even though lines never stop coming.
  for (int k = 0; k < 5; ++k) {
    // Gives the threads time to write between reopens, so that the file is switched while lines
    // are coming in.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    PZLogInit(path);
  }
  stop = true;
  for (auto& th : threads) th.join();
  PZLogUninit();
  // Six openings leave just the last two files, so the total cannot be checked, only that each
  // surviving line is whole.
  for (const std::string& file : {path, path + ".1"}) {
    for (const std::string& text : Texts(Read(file))) ASSERT_EQ(text, "busy line with some text") << file;
  }
}

TEST(PZLog, EachInitKeepsOnePreviousLogAndFilesArePrivate) {
  TempDir dir;
  const std::string path = dir.File("rot.log");
  for (const char* text : {"first", "second", "third"}) {
    PZLogInit(path);
    PZLog(std::string_view(text));
    PZLogUninit();
  }
  // The third opening moved "second" to .1, over the "first" that lay there, so two files remain
  // and no .2 appears.
  EXPECT_EQ(Texts(Read(path)), std::vector<std::string>{"third"});
  EXPECT_EQ(Texts(Read(path + ".1")), std::vector<std::string>{"second"});
  EXPECT_FALSE(Exists(path + ".2"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PZLog, LinesOutsideInitGoToStderrAndTextCannotSplitALine) {
  TempDir dir;
  const std::string path = dir.File("main.log");
  {
    // The inner scope restores stderr before the checks. Only the lines before init and after
    // uninit may land in this file.
    CaptureStderr capture(dir.File("stderr"));
    PZLog(std::string_view("before init"));
    PZLogInit(path);
    // Each CR and each LF becomes one space, so "\r\n" leaves two in the expected text. Otherwise
    // a message could forge a log line of its own.
    PZLog(std::string_view("forged\nline\r\nbreak"));
    // Half a surrogate pair has no valid UTF-8 form, so U+FFFD is written in its place.
    PZLog(std::u16string_view(u"lone \xD800 surrogate"));
    PZLogUninit();
    PZLog(u"after uninit");
  }
  EXPECT_EQ(Texts(Read(dir.File("stderr"))), (std::vector<std::string>{"before init", "after uninit"}));
  EXPECT_EQ(Texts(Read(path)), (std::vector<std::string>{"forged line  break", "lone \uFFFD surrogate"}));
}

TEST(PZLog, EmptyAndRelativeNamesLiveInTheProgramFolder) {
  char exe[4096];
  // readlink adds no terminator, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string self(exe, static_cast<size_t>(n));
  std::string folder = self.substr(0, self.rfind('/') + 1);
  struct Case {
    std::string name, expected;
  } cases[] = {{"", self + ".log"}, {"pzlog_relative_name_test.log", folder + "pzlog_relative_name_test.log"}};
  // These files lie beside the test program and not in a TempDir, so leftovers of an earlier run
  // are removed first and the new ones afterwards.
  for (const Case& c : cases) {
    ::unlink(c.expected.c_str());
    ::unlink((c.expected + ".1").c_str());
    PZLogInit(c.name);
    PZLog(std::string_view("here"));
    PZLogUninit();
    EXPECT_EQ(Texts(Read(c.expected)), std::vector<std::string>{"here"}) << c.expected;
    ::unlink(c.expected.c_str());
    ::unlink((c.expected + ".1").c_str());
  }
}

// The folder that takes everything a program writes, when one is named for a
// test run, takes its log too (and a child's, and the settings a relative
// name names): nothing lands beside the program.
TEST(PZLog, EmptyAndRelativeNamesLiveInTheNamedAppFolder) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  const std::string self(exe, static_cast<size_t>(n));
  const std::string base = self.substr(self.rfind('/') + 1);
  TempDir dir;
  // Declared after dir and so destroyed first: the folder still exists for as long as this object
  // does.
  const testsupport::OwnAppFolder app(dir.Path());
  const struct {
    std::string name, expected;
  } cases[] = {{"", dir.File(base + ".log")}, {"relative.log", dir.File("relative.log")}};
  for (const auto& c : cases) {
    PZLogInit(c.name);
    PZLog(std::string_view("here"));
    PZLogUninit();
    EXPECT_EQ(Texts(Read(c.expected)), std::vector<std::string>{"here"}) << c.expected;
  }
  // Returns a descriptor that the caller owns and must close.
  const int child = PZLogOpenForChild("child.txt", true);
  EXPECT_GE(child, 0);
  if (child >= 0) ::close(child);
  EXPECT_TRUE(std::filesystem::exists(dir.File("child.txt")));
  EXPECT_TRUE(InitGlobalConfig("settings.xml"));
  PZSetConfigStr("System.Test", u"1");
  ShutdownGlobalConfig();
  EXPECT_TRUE(std::filesystem::exists(dir.File("settings.xml")));
  // The same names must be absent beside the program, which shows that the files were redirected
  // and not written twice.
  const std::string folder = self.substr(0, self.rfind('/') + 1);
  for (const std::string& name : {base + ".log", std::string("relative.log"), std::string("child.txt")})
    EXPECT_FALSE(std::filesystem::exists(folder + name)) << folder + name;
}

TEST(PZLog, UnwritableLogFallsBackToStderr) {
  TempDir dir;
  {
    CaptureStderr capture(dir.File("stderr"));
    // The parent folders do not exist and the log does not create them, so opening fails.
    PZLogInit(dir.File("no/such/folder/x.log"));
    PZLog(std::string_view("still seen"));
    PZLogUninit();
  }
  std::vector<std::string> texts = Texts(Read(dir.File("stderr")));
  // Stops here on a wrong count, since the checks below index both entries: the log's own notice,
  // then the message.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("cannot open log"), std::string::npos);
  EXPECT_EQ(texts[1], "still seen");
}
