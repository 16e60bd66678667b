/*
 * Checks the settings store against real files, through both its process-wide calls
 * (InitGlobalConfig, the PZSet and PZGet calls, ShutdownGlobalConfig) and its handle calls
 * (ConfigFileInit, the ConfigGet calls, ConfigFileDestroy). Since the open store is shared by the
 * whole process, a test that opens it shuts it down before opening another. InFile reads the disk
 * through a handle of its own, so what was saved is judged apart from what the store holds in
 * memory. Files live in a TempDir, which takes leftovers such as .bad and .tmp copies with it.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outside/log/PZLog.h"
#include "tests/outside/log/TestFiles.h"

using testfiles::Exists;
using testfiles::Read;
using testfiles::TempDir;
using testfiles::Write;

namespace {

// Inserts the elements as given, without escaping, so a caller writes entities such as &amp;
// itself and may pass padding too.
std::string Xml(const std::string& values) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config>" + values + "</Config>\n";
}

// What a fresh reader sees in the file right now, independent of the open store.
std::optional<std::u16string> InFile(const std::string& path, const std::string& key) {
  // A missing or unreadable file gives a null handle, which the getter answers with an empty
  // optional, so no check is needed here.
  ConfigFileHandle h = ConfigFileInit(path);
  // The optional owns its string, so the value outlives the handle destroyed next.
  std::optional<std::u16string> v = ConfigGetStrPtr(h, key);
  ConfigFileDestroy(h);
  return v;
}

}  // namespace

TEST(SettingsStore, ValuesSurviveAReopenAndAreInTheFileAtOnce) {
  TempDir dir;
  const std::string path = dir.File("Config.xml");
  // Mixes two- and three-byte UTF-8 characters, XML markup, quotes and a surrogate pair, so a slip
  // in escaping or in UTF-16 conversion changes the value.
  const std::u16string text = u"Gr\u00fc\u00dfe \u65e5\u672c <&> \"q\" \U0001F3AC";
  // About 29.97, with no short decimal form: it compares equal after the reopen only if enough
  // digits are saved.
  const double rate = 30000.0 / 1001.0;
  ASSERT_TRUE(InitGlobalConfig(path));
  PZSetConfigInt("System.DowmloadCount", 5);
  // The magnitude 2147483648 does not fit in an int, so parsing the digits first and negating
  // afterwards would fail.
  PZSetConfigInt("System.Min", INT32_MIN);
  PZSetConfigStr("System.DownloadPath", text);
  PZSetConfigStr("System.Empty", u"");
  // Each part is something plain XML text may lose: outer spaces, CR LF and a lone CR (parsers
  // turn both into LF), a control character XML 1.0 forbids, and the "]]>" sequence.
  const std::u16string awkward = u"  a\r\nb\rc\td\x01\u00e9]]>f  ";
  PZSetConfigStr("System.Awkward", awkward);
  PZSetConfigDbl("System.Frame", rate);
  // Every set is on disk before the store is shut down.
  EXPECT_EQ(InFile(path, "System.DowmloadCount"), u"5");
  EXPECT_EQ(InFile(path, "System.DownloadPath"), text);
  ShutdownGlobalConfig();

  // Opening again makes the values below come from the file, not from the memory of the first
  // session.
  ASSERT_TRUE(InitGlobalConfig(path));
  int count = 0, min = 0;
  double frame = 0;
  EXPECT_TRUE(PZGetConfigInt("System.DowmloadCount", &count));
  EXPECT_EQ(count, 5);
  EXPECT_TRUE(PZGetConfigInt("System.Min", &min));
  EXPECT_EQ(min, INT32_MIN);
  EXPECT_EQ(PZGetConfigStrPtr("System.DownloadPath"), text);
  EXPECT_EQ(PZGetConfigStrPtr("System.Empty"), u"");
  EXPECT_EQ(PZGetConfigStrPtr("System.Awkward"), awkward);
  EXPECT_TRUE(PZGetConfigDbl("System.Frame", &frame));
  EXPECT_EQ(frame, rate);                     // exact, not approximately
  PZSetConfigInt("System.DowmloadCount", 7);  // replace
  ShutdownGlobalConfig();
  EXPECT_EQ(InFile(path, "System.DowmloadCount"), u"7");
}

TEST(SettingsStore, MissingOrMistypedKeyKeepsThePreset) {
  TempDir dir;
  const std::string path = dir.File("Config.xml");
  // System.Text holds digits but is typed str, so the type must decide and not the text.
  // System.Huge is well-formed but above the int limit of 2147483647.
  Write(path, Xml(R"(<Value name="System.Text" type="str">12</Value>)"
                  R"(<Value name="System.Int" type="int">3</Value>)"
                  R"(<Value name="System.Dbl" type="dbl">1.5</Value>)"
                  R"(<Value name="System.Junk" type="int">abc</Value>)"
                  R"(<Value name="System.Huge" type="int">99999999999</Value>)"
                  R"(<Value name="System.Odd" type="xyz">kept</Value>)"));
  ASSERT_TRUE(InitGlobalConfig(path));
  for (const char* key : {"System.Missing", "System.Text", "System.Dbl", "System.Junk", "System.Huge", "System.Odd"}) {
    int v = 30;
    EXPECT_FALSE(PZGetConfigInt(key, &v)) << key;
    EXPECT_EQ(v, 30) << key;
  }
  // The global getter refuses int and dbl entries, whereas the handle getter behind InFile gives
  // the text of an int or an unknown type as well.
  for (const char* key : {"System.Missing", "System.Int", "System.Dbl", "System.Odd"})
    EXPECT_FALSE(PZGetConfigStrPtr(key).has_value()) << key;
  double d = 2.5;
  EXPECT_FALSE(PZGetConfigDbl("System.Int", &d));
  EXPECT_EQ(d, 2.5);
  // The entry exists and has the right type, so the null output alone makes this false.
  EXPECT_FALSE(PZGetConfigInt("System.Int", nullptr));

  // Entries this program cannot read are written back unchanged.
  PZSetConfigInt("System.New", 1);
  ShutdownGlobalConfig();
  // Setting System.New caused a save, so these checks see a file the store wrote, not the one
  // written by hand.
  EXPECT_EQ(InFile(path, "System.Odd"), u"kept");
  EXPECT_EQ(InFile(path, "System.Junk"), u"abc");
}

TEST(SettingsStore, UnusableFileIsKeptAsideAndTheStoreStartsEmpty) {
  // A cut-off element, binary bytes, a wrong root element and an empty file. The binary case
  // passes its length of 11, because a plain C string would end at its leading zero byte.
  const std::vector<std::string> bad = {
      "<?xml version=\"1.0\"?><Config><Value name=\"System.A\" type=\"int\">1</Va",
      std::string("\x00\xff\xfe garbage", 11),
      "<Other><Value name=\"System.A\" type=\"int\">1</Value></Other>",
      "",
  };
  for (const std::string& content : bad) {
    TempDir dir;
    const std::string path = dir.File("Config.xml");
    Write(path, content);
    // Occupies the first name for bad copies, so the store must move on to .bad.2 instead of
    // overwriting older evidence.
    Write(path + ".bad", "an older bad copy");
    // False reports that nothing was loaded, yet the store is open: the value set below is saved
    // to a new file.
    EXPECT_FALSE(InitGlobalConfig(path));
    int v = -1;
    EXPECT_FALSE(PZGetConfigInt("System.A", &v));
    EXPECT_EQ(Read(path + ".bad"), "an older bad copy");
    EXPECT_EQ(Read(path + ".bad.2"), content);
    // The bad file was moved, not copied, and no new file appears until the first set.
    EXPECT_FALSE(Exists(path));
    PZSetConfigInt("System.A", 2);
    ShutdownGlobalConfig();
    EXPECT_EQ(InFile(path, "System.A"), u"2");
    EXPECT_EQ(Read(path + ".bad.2"), content);
  }
}

// Only a regular file of a bounded size is read as the store: a FIFO would
// block the start for ever, a link to an endless device would eat memory.
// Such a thing is moved aside like a corrupt file, and the new file is
// private to its user.
TEST(SettingsStore, OnlyABoundedRegularFileIsReadAndTheFileIsPrivate) {
  const struct {
    const char* name;
    std::function<void(const std::string& path, const std::string& dir)> make;
    // File type expected at the .bad name; S_IFLNK means the link itself was moved, not its
    // target.
    mode_t asideType;
  } cases[] = {
      {"fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, S_IFIFO},
      {"link to an endless device",
       [](const std::string& p, const std::string&) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, S_IFLNK},
      {"link to a valid store",
       [](const std::string& p, const std::string& dir) {
         // The target is a valid store with System.A at 1, so following the link would make the
         // lookup below succeed.
         Write(dir + "/elsewhere.xml", Xml(R"(<Value name="System.A" type="int">1</Value>)"));
         ASSERT_EQ(::symlink((dir + "/elsewhere.xml").c_str(), p.c_str()), 0);
       },
       S_IFLNK},
      {"oversized file",
       [](const std::string& p, const std::string&) {
         // The 17 MiB of spaces keep the XML well-formed, so only the size can be the reason for
         // refusing it.
         Write(p, Xml(R"(<Value name="System.A" type="int">1</Value>)" + std::string(17u << 20, ' ')));
       },
       S_IFREG},
  };
  // With this mask a file created with the usual 0666 would end up 0644, so finding 0600 later
  // shows that the store itself asks for a private file.
  const mode_t mask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("Config.xml");
    c.make(path, dir.Path());
    // Opened on another thread so that a blocking open shows up as a timeout and not as a stuck
    // test run.
    auto opened = std::async(std::launch::async, [&] { return InitGlobalConfig(path); });
    // The future from std::async waits for its thread when destroyed. A reader stuck on the FIFO
    // must therefore be released before FAIL leaves the test, or the return would hang too.
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // let the blocked reader go
      FAIL() << "opening the store hangs";
    }
    EXPECT_FALSE(opened.get());
    int v = -1;
    EXPECT_FALSE(PZGetConfigInt("System.A", &v));
    struct stat st {};
    ASSERT_EQ(::lstat((path + ".bad").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.asideType);
    PZSetConfigInt("System.A", 2);
    ShutdownGlobalConfig();
    // Uses lstat, so a link still standing at the path would be seen as a link and fail the
    // regular file check.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(InFile(path, "System.A"), u"2");
  }
  ::umask(mask);
}

TEST(SettingsStore, KilledProcessLeavesAValidFileWithEveryAppliedValue) {
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    const std::string path = dir.File("Config.xml");
    int ack[2];
    ASSERT_EQ(::pipe(ack), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ack[0]);
      InitGlobalConfig(path);
      for (int i = 1;; ++i) {
        // The length runs between 200 and 499 units, so the file keeps changing size and a save
        // that overwrote in place could leave a mixed file.
        PZSetConfigStr("System.Text", std::u16string(static_cast<size_t>(200 + i % 300), u'\u00e9'));
        PZSetConfigInt("System.Counter", i);
        // Sent only after both sets have returned, so a number the parent receives stands for
        // values that must already be on disk.
        if (::write(ack[1], &i, sizeof i) != sizeof i) ::_exit(1);
      }
    }
    ::close(ack[1]);
    // Kill at a different moment each round, somewhere inside the save loop.
    int last = 0, want = 5 + round * 17;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The targets are 5, 22 and 39. If the child dies early, read returns 0, as the parent has
    // closed its own write end, and the loop ends.
    while (last < want && std::chrono::steady_clock::now() < deadline) {
      int i;
      if (::read(ack[0], &i, sizeof i) != sizeof i) break;
      last = i;
    }
    ::kill(child, SIGKILL);
    // Numbers may still wait in the pipe after the kill; draining it makes last the final
    // acknowledged value.
    int i;
    while (::read(ack[0], &i, sizeof i) == sizeof i) last = i;
    ::close(ack[0]);
    int status = 0;
    // Reaping matters before the store is opened: until then the dead child still holds its pid as
    // a zombie.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GE(last, want) << "child stopped early";

    // A half-written temporary of the dead writer, and one of a live process.
    const std::string stale = path + ".tmp." + std::to_string(child), live = path + ".tmp.1";
    // The kill may have left a real temporary, which is then used as it is. Pid 1 is always
    // running, so the other file counts as a live writer's.
    if (!Exists(stale)) Write(stale, "<Config><Val");
    Write(live, "<Config><Val");
    ASSERT_TRUE(InitGlobalConfig(path)) << "file left unreadable";
    int counter = 0;
    EXPECT_TRUE(PZGetConfigInt("System.Counter", &counter));
    // The kill can fall between a save and its acknowledgement: with last at 22, the file may
    // already hold 23.
    EXPECT_GE(counter, last);
    EXPECT_FALSE(Exists(path + ".bad"));
    ShutdownGlobalConfig();
    EXPECT_FALSE(Exists(stale));
    EXPECT_TRUE(Exists(live));
  }
}

TEST(SettingsStore, CallsWithoutAnOpenStoreAreHarmless) {
  // Makes sure no store is open, and is itself a call that must do no harm without one.
  ShutdownGlobalConfig();
  PZSetConfigInt("System.X", 1);
  PZSetConfigStr("System.Y", u"y");
  int v = 9;
  EXPECT_FALSE(PZGetConfigInt("System.X", &v));
  EXPECT_EQ(v, 9);
  EXPECT_FALSE(PZGetConfigStrPtr("System.Y").has_value());
  EXPECT_FALSE(PZConfigFlush());
}

TEST(SettingsStore, FailedSaveIsReportedAndRetriedByFlush) {
  TempDir dir;
  const std::string path = dir.File("Config.xml");
  ASSERT_TRUE(InitGlobalConfig(path));
  // A folder in the place of the temporary file makes the save fail, even for root.
  const std::string blocker = path + ".tmp." + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
  PZSetConfigInt("System.X", 4);
  // The set returns nothing that is checked here, so the flush is what reports the failure; it
  // fails as long as the folder stands.
  EXPECT_FALSE(PZConfigFlush());
  EXPECT_FALSE(Exists(path));
  int v = 0;
  EXPECT_TRUE(PZGetConfigInt("System.X", &v));  // still applied in memory
  ::rmdir(blocker.c_str());
  // No new set is needed: the flush writes the value still waiting in memory.
  EXPECT_TRUE(PZConfigFlush());
  ShutdownGlobalConfig();
  EXPECT_EQ(InFile(path, "System.X"), u"4");
}

TEST(DataStore, BoundedCopyAndHarmlessHandles) {
  TempDir dir;
  const std::string path = dir.File("Sys.dat");
  std::string long300(300, 'a');
  Write(path, Xml(R"(<Value name="HTTP.HomePageURL" type="str">)" + long300 + "</Value>" +
                  R"(<Value name="System.FullName" type="str">Suite &amp; Co</Value>)" +
                  // 3 + 2 units: the pair would be cut in half by a 4-unit buffer.
                  R"(<Value name="Pair" type="str">abc)" + "\U0001F3AC" + "</Value>"));
  ConfigFileHandle h = ConfigFileInit(path);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ConfigGetStrPtr(h, "System.FullName"), u"Suite & Co");
  EXPECT_FALSE(ConfigGetStrPtr(h, "Nothing").has_value());

  constexpr int kGuard = 8;
  // Guard units on both sides of the 257 usable ones reveal a write outside the buffer.
  std::vector<char16_t> buf(kGuard + 257 + kGuard, u'#');
  char16_t* inner = buf.data() + kGuard;
  // The size is in bytes: 510 bytes are 255 units, so 254 letters and the terminator fit. A
  // shortened copy still returns true.
  EXPECT_TRUE(ConfigGetStrEx(h, "HTTP.HomePageURL", inner, 510));
  EXPECT_EQ(std::u16string(inner), std::u16string(254, u'a'));
  for (int i = 0; i < kGuard; ++i) EXPECT_EQ(buf[static_cast<size_t>(i)], u'#');
  // Starts right behind the terminator, so the two spare units are checked along with the rear
  // guard.
  for (size_t i = kGuard + 255; i < buf.size(); ++i) EXPECT_EQ(buf[i], u'#') << i;

  char16_t small[4] = {u'#', u'#', u'#', u'#'};
  // Eight bytes are four units, filled by abc and the terminator; no half of the surrogate pair
  // may appear.
  EXPECT_TRUE(ConfigGetStrEx(h, "Pair", small, 8));
  EXPECT_EQ(std::u16string(small), u"abc");

  // Puts the marker back, so the zero found below must come from the failed lookup, which leaves
  // an empty string.
  small[0] = u'#';
  EXPECT_FALSE(ConfigGetStrEx(h, "Nothing", small, 8));
  EXPECT_EQ(small[0], 0);
  // One byte cannot hold even the terminator, so the call fails.
  EXPECT_FALSE(ConfigGetStrEx(h, "Pair", small, 1));
  EXPECT_FALSE(ConfigGetStrEx(h, "Pair", nullptr, 8));

  ConfigFileDestroy(h);
  // A destroyed handle is still recognised as closed: lookups find nothing and a second destroy
  // does nothing.
  EXPECT_FALSE(ConfigGetStrPtr(h, "System.FullName").has_value());  // closed handle
  ConfigFileDestroy(h);
  EXPECT_FALSE(ConfigGetStrPtr(nullptr, "System.FullName").has_value());
  ConfigFileDestroy(nullptr);
  EXPECT_EQ(ConfigFileInit(dir.File("missing.dat")), nullptr);
  Write(dir.File("broken.dat"), "<Config><Value");
  EXPECT_EQ(ConfigFileInit(dir.File("broken.dat")), nullptr);
  EXPECT_EQ(Read(dir.File("broken.dat")), "<Config><Value");  // read-only: never moved
}
