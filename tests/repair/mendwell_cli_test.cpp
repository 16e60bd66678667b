// Mendwell run as a real process: messages, exit codes, output names, and
// that a failed run leaves every file as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "tests/repair/RepairTestSupport.h"

using namespace repair_test;

namespace {

// Starts the expected output of failed and successful runs alike. Output is compared byte for
// byte, so the carriage returns count.
const std::string kBanner = "Mendwell 1.0.0.1\r\n\r\n";

// The path must hold from any working directory, since the tests start the program inside their
// scratch folders.
std::string MendwellPath() { return MENDWELL_PROGRAM; }

// Runs the program inside cwd, so file names in args can be relative and appear in messages just
// as they were given. Successful runs use the default fileSizeLimit of 0, so 0 does not mean a
// limit of zero bytes.
RunResult Mendwell(const fs::path& cwd, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   rlim_t fileSizeLimit = 0) {
  std::vector<std::string> argv = {MendwellPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, env, cwd, fileSizeLimit);
}

// Old metadata, then video, audio and video. The last tag takes 11 + 2 + 4 = 17 bytes, so cutting
// 6 bytes off the end, as one case below does, leaves its bare header.
const std::string kValid = SynthFlv({{18, std::string("\x02\x00\x0AonMetaData\x08\0\0\0\0\0\0\x09", 21)},
                                     {9, "\x12\x00\x01", 0},
                                     {8, "\x2F\x01", 10},
                                     {9, "\x22\x02", 40}});

// Every file below the folder with its bytes (links as their targets).
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Relative names as keys of a sorted map make two snapshots comparable whatever order the
    // folder is listed in.
    const std::string rel = e.path().lexically_relative(dir).string();
    // Links have to be tested first, because is_regular_file follows them: a link replaced by a
    // copy of its target would otherwise look unchanged.
    if (e.is_symlink())
      files[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      files[rel] = ReadAll(e.path());
    else
      files[rel] = "<dir>";
  }
  return files;
}

struct CliCase {
  const char* name;
  // May be empty, as for the missing input; the loop checks before calling it.
  std::function<void(const fs::path&)> prepare;
  std::vector<std::string> args;
  // The status as the parent process sees it, which keeps only eight bits.
  int exitCode;
  std::string output;
  const char* created = nullptr;  // the output a successful run makes
};

TEST(MendwellCli, MessagesExitCodesAndUntouchedFilesOnFailure) {
  // Returns a step to be run later, once the case has its folder. The bytes are captured by value
  // because the parameter is gone by then.
  auto write = [](const char* name, std::string bytes) {
    return [name, bytes](const fs::path& d) { WriteAll(d / name, bytes); };
  };
  auto both = [](std::function<void(const fs::path&)> a, std::function<void(const fs::path&)> b) {
    return [a, b](const fs::path& d) { a(d), b(d); };
  };
  const std::string failed = "Failed to repair flv file: ";
  const std::string notFlv = "It isn't a FLV file.\r\n";
  // Three names of 120 characters and two slashes make 362, well over 259, while each single name
  // stays below the usual limit of 255.
  const std::string longFolder = std::string(120, 'a') + "/" + std::string(120, 'b') + "/" + std::string(120, 'c');

  // Failures come in two forms. A missing input, an output that can't be created or an output that
  // is the input gives one message; trouble with the input's contents adds the "Failed to repair"
  // line after its own message.
  const std::vector<CliCase> cases = {
      {"no argument", write("in.flv", kValid), {}, 0, kBanner},
      {"missing input", nullptr, {"nope.flv"}, 255, kBanner + "Can't open file: nope.flv\r\n"},
      {"not FLV",
       write("in.flv", "plain text, not a video at all"),
       {"in.flv"},
       255,
       kBanner + notFlv + failed + "in.flv\r\n"},
      {"header size beyond the file",
       write("in.flv", std::string("FLV\x01\x05\xFF\xFF\xFF\xFF", 9) + Be32(0) + TagBytes({8, "\x2F"})),
       {"in.flv"},
       255,
       kBanner + notFlv + failed + "in.flv\r\n"},
      {"header size below nine",
       write("in.flv", SynthFlv({{8, "\x2F"}}, 0)),
       {"in.flv"},
       255,
       kBanner + notFlv + failed + "in.flv\r\n"},
      {"no audio or video tag",
       write("in.flv", SynthFlv({{18, "\x02\x00\x01x"}})),
       {"in.flv"},
       255,
       kBanner + "No audio or video tag in the file.\r\n" + failed + "in.flv\r\n"},
      {"existing target kept when the input is bad",
       both(write("in.flv", "FLV\x01\x05"), write("out.flv", "precious")),
       {"in.flv", "out.flv"},
       255,
       kBanner + notFlv + failed + "in.flv\r\n"},
      {"input is a folder",
       [](const fs::path& d) { fs::create_directory(d / "dir.flv"); },
       {"dir.flv"},
       255,
       kBanner + "Read error in the input file.\r\n" + failed + "dir.flv\r\n"},
      {"output in a missing folder",
       write("in.flv", kValid),
       {"in.flv", "missing/out.flv"},
       255,
       kBanner + "Can't create file: missing/out.flv\r\n"},
      {"output is a folder",
       both(write("in.flv", kValid), [](const fs::path& d) { fs::create_directory(d / "o"); }),
       {"in.flv", "o"},
       255,
       kBanner + "Can't create file: o\r\n"},
      {"output is a device",
       write("in.flv", kValid),
       {"in.flv", "/dev/null"},
       255,
       kBanner + "Can't create file: /dev/null\r\n"},
      {"output names the input",
       write("in.flv", kValid),
       {"in.flv", "in.flv"},
       255,
       kBanner + "Input and output are the same file: in.flv\r\n"},
      {"output through a relative path",
       both(write("in.flv", kValid), [](const fs::path& d) { fs::create_directory(d / "sub"); }),
       {"in.flv", "sub/../in.flv"},
       255,
       kBanner + "Input and output are the same file: sub/../in.flv\r\n"},
      {"output is a hard link to the input",
       both(write("in.flv", kValid), [](const fs::path& d) { fs::create_hard_link(d / "in.flv", d / "hard.flv"); }),
       {"in.flv", "hard.flv"},
       255,
       kBanner + "Input and output are the same file: hard.flv\r\n"},
      {"output is a symbolic link to the input",
       both(write("in.flv", kValid), [](const fs::path& d) { fs::create_symlink("in.flv", d / "sym.flv"); }),
       {"in.flv", "sym.flv"},
       255,
       kBanner + "Input and output are the same file: sym.flv\r\n"},
      {"empty output name", write("in.flv", kValid), {"in.flv", ""}, 255, kBanner + "Can't create file: \r\n"},
      {"default name", write("clip.flv", kValid), {"clip.flv"}, 0, kBanner, "clip_repaired.flv"},
      {"dotted folder and a name without extension",
       [](const fs::path& d) {
         // The only dot is in the folder's name. Taking the extension from the last dot of the
         // whole path would cut the folder name instead of adding the suffix to "clip".
         fs::create_directory(d / "my.videos");
         WriteAll(d / "my.videos/clip", kValid);
       },
       {"my.videos/clip"},
       0,
       kBanner,
       "my.videos/clip_repaired.flv"},
      {"second argument names the output, further ones ignored",
       write("in.flv", kValid),
       {"in.flv", "x.out", "extra"},
       0,
       kBanner,
       "x.out"},
      {"truncated inside the last tag",
       write("in.flv", kValid.substr(0, kValid.size() - 6)),
       {"in.flv"},
       0,
       kBanner,
       "in_repaired.flv"},
      {"path longer than 259 characters",
       [longFolder](const fs::path& d) {
         fs::create_directories(d / longFolder);
         WriteAll(d / longFolder / "in.flv", kValid);
       },
       {longFolder + "/in.flv"},
       0,
       kBanner,
       nullptr},
  };

  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.prepare) c.prepare(dir.path());
    // Taken after the preparation, so prepared files count as old ones that must survive.
    const auto before = Snapshot(dir.path());
    const RunResult r = Mendwell(dir.path(), c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.output, c.output);
    auto after = Snapshot(dir.path());
    if (c.exitCode != 0) {
      EXPECT_EQ(after, before) << "a failed run changed the folder";
      continue;
    }
    // A run without arguments succeeds but makes no file, so it must leave the loop before an
    // output is looked for.
    if (c.args.empty()) {
      EXPECT_EQ(after, before);
      continue;
    }
    // The long-path case leaves created null, and its output name is put together here.
    const std::string created = c.created ? c.created : longFolder + "/in_repaired.flv";
    ASSERT_TRUE(after.count(created)) << created;
    EXPECT_EQ(after[created].substr(0, 3), "FLV");
    // With the expected output taken out, the rest must equal the earlier state, which also
    // catches a changed input or a leftover temporary file.
    after.erase(created);
    EXPECT_EQ(after, before) << "only the output may be new";
  }
}

TEST(MendwellCli, ReplacesAnExistingTargetKeepingItsMode) {
  ScratchDir dir;
  WriteAll(dir / "in.flv", kValid);
  WriteAll(dir / "kept.flv", "old");
  // 0640 differs from what a new file gets under a common mask (0644 with 022), so a target
  // recreated with default permissions would be noticed.
  chmod((dir / "kept.flv").c_str(), 0640);
  ASSERT_EQ(Mendwell(dir.path(), {"in.flv", "kept.flv"}).exitCode, 0);
  struct stat st {};
  ASSERT_EQ(stat((dir / "kept.flv").c_str(), &st), 0);
  // The mask drops the file type bits and keeps permissions, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadAll(dir / "kept.flv").substr(0, 3), "FLV");

  // A new file gets the usual mode of created files.
  const mode_t mask = umask(0);
  umask(mask);
  ASSERT_EQ(Mendwell(dir.path(), {"in.flv", "new.flv"}).exitCode, 0);
  ASSERT_EQ(stat((dir / "new.flv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

// Writes that fail (the file size limit here) fail the run and leave
// nothing behind, whether they hit the new metadata or the copy.
TEST(MendwellCli, FailedWritesLeaveNoOutput) {
  // Each tag takes 11 + 20001 + 4 = 20016 bytes, so the file is far larger than both limits below.
  const std::string big =
      SynthFlv({{9, "\x12" + std::string(20000, 'v'), 0}, {8, "\x2F" + std::string(20000, 'a'), 5}});
  // The new metadata tag starts at byte 13, so a limit of 20 stops the write inside it. 8192
  // leaves room for the metadata and stops the copy of the tags.
  const struct {
    rlim_t limit;
    std::string output;
  } cases[] = {
      {20, kBanner + "Write MetaData error!Failed to repair flv file: in.flv\r\n"},
      {8192, kBanner + "Failed to repair flv file: in.flv\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    ScratchDir dir;
    WriteAll(dir / "in.flv", big);
    const auto before = Snapshot(dir.path());
    const RunResult r = Mendwell(dir.path(), {"in.flv"}, {}, c.limit);
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// An output name that is a link is written through: the link stays and its
// target gets the repaired file.
TEST(MendwellCli, OutputLinkIsWrittenThrough) {
  ScratchDir dir;
  WriteAll(dir / "in.flv", kValid);
  fs::create_directory(dir / "store");
  WriteAll(dir / "store/real.flv", "old");
  // The target is relative to the link's own folder, so the program has to resolve it from there.
  fs::create_symlink("store/real.flv", dir / "link.flv");
  ASSERT_EQ(Mendwell(dir.path(), {"in.flv", "link.flv"}).exitCode, 0);
  EXPECT_TRUE(fs::is_symlink(dir / "link.flv"));
  EXPECT_EQ(ReadAll(dir / "store/real.flv").substr(0, 3), "FLV");
  // The four entries are the input, the link, the store folder and the real file in it.
  EXPECT_EQ(Snapshot(dir.path()).size(), 4u) << "no temporary file left";
}

// The metadata date is local time in milliseconds followed by the bias
// (local = UTC - bias), here for a zone five and a half hours east of UTC.
TEST(MendwellCli, MetadataDateCarriesTheLocalTimeZone) {
  ScratchDir dir;
  WriteAll(dir / "in.flv", kValid);
  // Two clock readings around the run bracket the stored date, so no exact time has to be known.
  const time_t before = time(nullptr);
  // POSIX writes zones with the sign reversed: -5:30 means five and a half hours ahead of UTC.
  ASSERT_EQ(Mendwell(dir.path(), {"in.flv"}, {"TZ=IST-5:30"}).exitCode, 0);
  const time_t after = time(nullptr);
  const std::string out = ReadAll(dir / "in_repaired.flv");
  // The name is 12 bytes long; after it come the type byte at 12, an eight-byte big-endian double
  // at 13 and the two-byte bias at 21.
  const size_t at = out.find("metadatadate");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(out[at + 12], '\x0B');
  uint64_t bits = (static_cast<uint64_t>(Be(out, at + 13, 4)) << 32) | Be(out, at + 17, 4);
  double ms;
  std::memcpy(&ms, &bits, 8);
  // The cast restores the sign: the stored 0xFEB6 is 65206 unsigned and -330 as a 16-bit signed
  // number.
  const int16_t bias = static_cast<int16_t>(Be(out, at + 21, 2));
  EXPECT_EQ(bias, -330);
  // The bias is in minutes, so this takes 330 * 60 = 19800 seconds off the local time to get back
  // to UTC.
  const double utc = ms / 1000.0 + bias * 60;
  EXPECT_GE(utc, static_cast<double>(before));
  EXPECT_LE(utc, static_cast<double>(after));
}

}  // namespace

namespace {

// A real ffmpeg recording repeated (timestamps running on) to a size that
// takes Mendwell a while to copy.
std::string LargeFlv(const fs::path& dir, size_t atLeast) {
  const std::string small = ReadAll(MakeFixture(dir, Fixture::H264Aac));
  const std::vector<Tag> tags = ParseTags(small);
  // An empty result tells the caller that the fixture had no tags; the test stops on it.
  if (tags.empty()) return {};
  std::string out = small.substr(0, tags.front().offset);
  // The extra 100 ms keeps a round from starting on the last timestamp of the one before. With a
  // last timestamp of 1900 the span is 2000, and a tag at 40 gets 4040 in the third round.
  const uint32_t span = tags.back().timestamp + 100;
  for (uint32_t round = 0; out.size() < atLeast; ++round) {
    for (const Tag& t : tags) {
      // Script tags are left out, so the old metadata is not repeated in each round.
      if (t.type != 8 && t.type != 9) continue;
      // The four bytes after the data hold this tag's size, which a new timestamp does not change,
      // so the pieces can simply be joined.
      std::string tag = small.substr(t.offset, t.end() + 4 - t.offset);
      const uint32_t ts = t.timestamp + round * span;
      // FLV stores the low 24 bits first, high byte leading, and the top byte after them:
      // 0x01020304 becomes 02 03 04 01.
      tag[4] = static_cast<char>(ts >> 16);
      tag[5] = static_cast<char>(ts >> 8);
      tag[6] = static_cast<char>(ts);
      tag[7] = static_cast<char>(ts >> 24);
      out += tag;
    }
  }
  return out;
}

// The size of the file Mendwell is writing, stopped so that it cannot move
// on meanwhile: -1 while it has none open.
long long OutputInProgress(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  // Each entry here is a link to a file the process has open. With an error code passed, a process
  // that is already gone gives an empty listing instead of an exception.
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    // Skips files outside the scratch folder and the input itself. The name in_repaired.flv does
    // not contain "in.flv", so an output under that name is still found.
    if (ec || target.rfind(dir.string() + "/", 0) != 0 || target.find("in.flv") != std::string::npos) continue;
    struct stat st {};
    // stat follows the link to the open file itself, so this works even while the file has no name
    // in the folder.
    if (stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_size;
  }
  return -1;
}

// Compares names only, so a test that cares about contents has to check them separately. Sorting
// is needed because folder listings have no fixed order.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A run ended by a signal in the middle of its copy leaves neither a hidden
// copy nor a partial output, and an existing target keeps its bytes.
TEST(MendwellCli, KilledRunLeavesNothingBehind) {
  // The fixture gets a folder of its own, so that ffmpeg's files do not show up among the names
  // checked for each run.
  ScratchDir fixtures;
  const std::string input = LargeFlv(fixtures.path(), 48u << 20);
  ASSERT_FALSE(input.empty());
  // SIGKILL cannot be caught, so in those cases no cleanup code of the program gets to run.
  const struct {
    int signal;
    bool targetExists;
  } cases[] = {{SIGTERM, false}, {SIGKILL, false}, {SIGKILL, true}, {SIGHUP, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal) + std::string(c.targetExists ? ", target exists" : ""));
    ScratchDir dir;
    WriteAll(dir / "in.flv", input);
    if (c.targetExists) WriteAll(dir / "in_repaired.flv", "old");
    const auto before = Names(dir.path());
    const pid_t pid = fork();
    if (pid == 0) {
      // The child must leave through _exit: returning would run the rest of the tests a second
      // time in the copied process.
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      ExecOrExit({MendwellPath(), "in.flv"});
    }
    ASSERT_GT(pid, 0);
    long long written = -1;
    // Stops the program, looks at its output and lets it go on if nothing is written yet. On
    // success it stays stopped, so the signal below arrives in the middle of the copy.
    const bool caught = testsupport::WaitFor(
        [&] {
          if (kill(pid, SIGSTOP) != 0) return false;
          written = OutputInProgress(pid, dir.path());
          if (written > 0) return true;
          kill(pid, SIGCONT);
          return false;
        },
        20000, 1);
    // A stopped process keeps SIGTERM or SIGHUP pending, so SIGCONT must follow to let it act;
    // without it waitpid would block.
    kill(pid, c.signal);
    kill(pid, SIGCONT);
    int status = 0;
    // The child is collected before the assertion below, so a run that was never caught copying
    // leaves no process behind either.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(caught) << "the copy was never seen running";
    EXPECT_LT(written, static_cast<long long>(input.size()));
    // The program has to die from the signal itself; cleaning up and then exiting with a code of
    // its own would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal);
    EXPECT_EQ(Names(dir.path()), before);
    if (c.targetExists) {
      EXPECT_EQ(ReadAll(dir / "in_repaired.flv"), "old");
    }
  }
}
