/*
 * Checks the FLV picker's steps on real files: finding candidates in folders and browser caches,
 * probing whether they decode, and copying a body out under a name that fits. The scans give
 * TFileInfoNode lists, and the same kind of node is what TFlvProbeBatch and CopyBody take, so the
 * cache test can pass its finds straight to the copy. Tests that need real media share one set of
 * clips and must assert its ok flag before using the paths. Other files live in a ScratchDir of
 * each test's own, which lets tests count directory entries exactly.
 */
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <set>

#include <sys/stat.h>

#include "core/FileCopy.h"
#include "core/FlvProbe.h"
#include "core/FlvScan.h"
#include "tests/core/FlvFixtures.h"

using namespace flvfix;
using mediatest::ReadFile;
using mediatest::ScratchDir;
using mediatest::WriteFile;

namespace {

// Fixtures made once for the whole program: ffmpeg takes a while.
struct Clips {
  // Members are initialised in the order they are declared: the paths need dir, and ok needs the
  // paths, so dir must stay first and ok last.
  ScratchDir dir;
  fs::path h264 = dir / "h264.flv";
  fs::path flv1 = dir / "flv1.flv";
  fs::path audio = dir / "audio.flv";
  // The first clip that cannot be made stops the chain and leaves ok false.
  bool ok = MakeFlv(h264, Kind::H264Aac) && MakeFlv(flv1, Kind::Flv1Mp3) && MakeFlv(audio, Kind::AudioOnly);
};
// The static is built on the first call and lasts until the program ends, so the clips' folder
// stays there for later tests.
const Clips& SharedClips() {
  static Clips clips;
  return clips;
}

// A set makes the checks independent of scan order, but it also hides duplicates; where those
// matter the array's size is checked as well.
std::set<std::string> Names(const TFileInfoNodeArray& nodes) {
  std::set<std::string> out;
  for (const auto& n : nodes) out.insert(n.FileName);
  return out;
}

// QCoreApplication keeps references to argc and argv, so both are static like the object itself.
// There may be only one such object in a program, hence one shared accessor.
QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "flvpicker_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

}  // namespace

TEST(FlvScan, FolderModeListsRegularFlvFilesAndSkipsTheFaults) {
  const Clips& clips = SharedClips();
  ASSERT_TRUE(clips.ok);
  ScratchDir dir;
  fs::copy_file(clips.h264, dir / "a.flv");
  WriteFile(dir / "empty.flv", "");  // would end the scan if taken as its end
  fs::copy_file(clips.flv1, dir / "B.FLV");
  // A FIFO has an .flv name but is not a regular file, and opening it for reading would wait for a
  // writer.
  ASSERT_EQ(mkfifo((dir / "pipe.flv").c_str(), 0600), 0);
  // The length 13 is given because the bytes include zeros, at which a plain C string would end.
  WriteFile(dir / "header.flv", std::string("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13));
  WriteFile(dir / "notes.txt", "x");
  fs::create_directory(dir / "sub");
  fs::copy_file(clips.h264, dir / "sub/inner.flv");
  // The link points back to the folder being scanned, so following it would list the same files
  // again and again.
  fs::create_directory_symlink(dir.path(), dir / "sub/loop");
  { std::ofstream sparse(dir / "big.flv"); }
  // 5 GiB is more than 32 bits can hold, so a size cut short on the way would show in the check of
  // n.Size.
  fs::resize_file(dir / "big.flv", 5LL << 30);  // 5 GiB, sparse

  const TFileInfoNodeArray folder = ScanFolderForFlv(dir.path(), false);
  // B.FLV shows that the extension matches in either case. big.flv holds only zeros and is still
  // listed, so the folder scan does not judge by content.
  EXPECT_EQ(Names(folder), (std::set<std::string>{"a.flv", "B.FLV", "header.flv", "big.flv"}));
  for (const auto& n : folder) {
    EXPECT_EQ(n.Folder, dir.path().string() + "/");
    EXPECT_TRUE(n.WholeFile);
    EXPECT_NEAR(double(n.DateMs), double(QDateTime::currentMSecsSinceEpoch()), 60000.0);
    if (n.FileName == "big.flv") {
      EXPECT_EQ(n.Size, 5LL << 30);
    }
    if (n.FileName == "a.flv") {
      EXPECT_EQ(n.Size, std::int64_t(fs::file_size(clips.h264)));
    }
  }

  // Recursing reaches subfolders once and never through the folder link.
  const TFileInfoNodeArray deep = ScanFolderForFlv(dir.path(), true);
  EXPECT_EQ(Names(deep), (std::set<std::string>{"a.flv", "B.FLV", "header.flv", "big.flv", "inner.flv"}));
  // The set above would hide a file listed twice; the count does not.
  EXPECT_EQ(deep.size(), 5u);
}

TEST(FlvScan, BrowserCachesGiveTheFlvBodiesOfFirefoxAndChromiumEntries) {
  const Clips& clips = SharedClips();
  ASSERT_TRUE(clips.ok);
  ScratchDir home;
  // The three folders follow the profile layouts of Firefox, Chromium and Chrome under one cache
  // root, and each must be found from that root alone.
  const fs::path ff = home / ".cache/mozilla/firefox/abcd.default-release/cache2/entries";
  const fs::path cr = home / ".cache/chromium/Default/Cache/Cache_Data";
  const fs::path gc = home / ".cache/google-chrome/Profile 1/Cache/Cache_Data";
  for (const auto& p : {ff, cr, gc}) fs::create_directories(p);
  const std::string h264 = ReadFile(clips.h264), flv1 = ReadFile(clips.flv1);
  WriteFile(ff / "0A1B2C3D", FirefoxEntry(h264, "http://v.example/media/clip.flv?start=0"));
  WriteFile(ff / "0A1B2C3E", FirefoxEntry("<html>not a video</html>", "http://v.example/page.html"));
  WriteFile(ff / "0A1B2C3F", "");
  WriteFile(cr / "0123456789abcdef_0", ChromiumEntry(flv1, "http://v.example/x/other.flv"));
  WriteFile(cr / "0123456789abcdef_1", "sparse stream, not an entry file");
  WriteFile(gc / "fedcba9876543210_0", ChromiumEntry("GIF89a", "http://v.example/a.gif"));
  WriteFile(cr / "index", "index file");

  const auto folders = BrowserCacheFolders(home / ".cache");
  EXPECT_EQ(folders.size(), 3u);
  const TFileInfoNodeArray found = ScanBrowserCaches(folders);
  // Of the seven files only two hold an FLV body. The page, the GIF, the empty entry, the _1 file
  // and the index must all be left out.
  ASSERT_EQ(found.size(), 2u);
  for (const auto& n : found) {
    // The body is only a part of the cache file, so the copy must take just that part and not the
    // entry's other data.
    EXPECT_FALSE(n.WholeFile);
    EXPECT_TRUE(fs::exists(n.Path()));
    // The body copied out is byte-identical to the file ffmpeg made.
    ScratchDir out;
    std::atomic<bool> cancel{false};
    const TCopyResult r = CopyBody(n, out.path().string(), "body", ".flv", cancel);
    ASSERT_EQ(r.outcome, TCopyResult::Copied) << r.error;
    const std::string copied = ReadFile(r.target);
    // The shown name is the last part of the URL's path without its query: "clip.flv?start=0"
    // gives clip.flv. The file on disk keeps its cache name.
    if (n.ShownName == "clip.flv") {
      EXPECT_EQ(copied, h264);
      EXPECT_EQ(n.Size, std::int64_t(h264.size()));
    } else {
      EXPECT_EQ(n.ShownName, "other.flv");
      EXPECT_EQ(copied, flv1);
      EXPECT_EQ(r.bytes, std::int64_t(flv1.size()));
    }
  }
}

// Stream 1's end record must be where stream 0's record says: an entry
// without it there is refused, never offered with a body of a guessed length.
TEST(FlvScan, ChromiumEntryWithoutItsSecondEndRecordIsRefused) {
  const std::string body("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13);
  const std::string good = ChromiumEntry(body, "http://v.example/a.flv");
  // From the end: stream 0's record (24), the key's hash (32), stream 0 (43), stream 1's record (24).
  const std::size_t stream1Record = good.size() - 24 - 32 - 43 - 24;
  // The size field is 16 bytes into the last record, which is 8 bytes before the end of the entry.
  const std::size_t stream0Size = good.size() - 24 + 16;
  std::string noMagic = good, sizeOff = good;
  noMagic[stream1Record] = '\0';
  // The true size is 43. With 42 the record of stream 1 is looked for one byte too late, where its
  // magic does not match.
  sizeOff[stream0Size] = 42;  // stream 0 said one byte shorter than it is
  ScratchDir dir;
  TFileInfoNode node;
  WriteFile(dir / "good_0", good);
  // The untouched entry must be read first: this shows that the refusals below come from the one
  // byte changed in each.
  ASSERT_TRUE(ReadChromiumCacheEntry(dir / "good_0", node));
  EXPECT_EQ(node.Size, std::int64_t(body.size()));
  for (const auto& [name, bytes] :
       {std::pair<std::string, std::string>{"nomagic_0", noMagic}, {"sizeoff_0", sizeOff}}) {
    WriteFile(dir / name, bytes);
    EXPECT_FALSE(ReadChromiumCacheEntry(dir / name, node)) << name;
  }
}

TEST(FlvProbe, DecodableVideoOnlyAndTheLengthComesFromTheMediaLayer) {
  const Clips& clips = SharedClips();
  ASSERT_TRUE(clips.ok);
  ScratchDir dir;
  WriteFile(dir / "header.flv", std::string("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13));
  WriteFile(dir / "random.flv", std::string(4096, '\x37'));
  ASSERT_EQ(mkfifo((dir / "pipe.flv").c_str(), 0600), 0);
  struct Case {
    fs::path file;
    TFlvProbeResult::Outcome outcome;
  };
  // The rows part two kinds of refusal: NoVideo for a readable file with sound alone, Failed for
  // one that gives no usable media. The FIFO must come back as Failed and not block the probe.
  const Case cases[] = {
      {clips.h264, TFlvProbeResult::Decodable},      {clips.flv1, TFlvProbeResult::Decodable},
      {clips.audio, TFlvProbeResult::NoVideo},       {dir / "header.flv", TFlvProbeResult::Failed},
      {dir / "random.flv", TFlvProbeResult::Failed}, {dir / "pipe.flv", TFlvProbeResult::Failed},
  };
  for (const Case& c : cases) {
    const TFlvProbeResult r = ProbeFlv(c.file.string());
    EXPECT_EQ(r.outcome, c.outcome) << c.file << " " << r.error;
    if (c.outcome == TFlvProbeResult::Decodable) {
      EXPECT_NEAR(r.duration, 2.0, 0.2) << c.file;
    }
  }
  // Out of time: the probe ends by itself at its deadline.
  EXPECT_EQ(ProbeFlv(clips.h264.string(), std::chrono::milliseconds(0)).outcome, TFlvProbeResult::TimedOut);
}

TEST(FlvProbe, BatchDropsOnlyTheFilesThatFail) {
  App();
  const Clips& clips = SharedClips();
  ASSERT_TRUE(clips.ok);
  ScratchDir dir;
  WriteFile(dir / "bad.flv", std::string(2048, '\x11'));
  auto node = [](const fs::path& p) {
    TFileInfoNode n;
    n.FileName = p.filename().string();
    n.Folder = p.parent_path().string() + "/";
    return n;
  };
  // The bad file and the sound-only clip stand between two good ones, so the last clip is kept
  // only if the batch goes on after a refusal.
  TFlvProbeBatch batch({node(clips.h264), node(dir / "bad.flv"), node(clips.audio), node(clips.flv1)}, {});
  QEventLoop loop;
  int lastDone = 0;
  QObject::connect(&batch, &TFlvProbeBatch::Progress, [&](int done, int) { lastDone = done; });
  QObject::connect(&batch, &TFlvProbeBatch::Finished, &loop, &QEventLoop::quit);
  // If Finished never comes, the timer ends the loop after 20 s and the checks below fail instead
  // of the test hanging.
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  batch.Start();
  loop.exec();
  // Progress counts refused files too, so it reaches 4 although two are kept.
  EXPECT_EQ(lastDone, 4);
  EXPECT_EQ(Names(batch.Kept()), (std::set<std::string>{"h264.flv", "flv1.flv"}));
  EXPECT_EQ(batch.Dropped(), 2);

  // A FIFO would block inside open(): it is dropped alone and the later
  // file is still probed.
  ASSERT_EQ(mkfifo((dir / "stall.flv").c_str(), 0600), 0);
  // The limit of 300 ms stands in the call so that the FIFO costs little time.
  TFlvProbeBatch slow(
      {node(clips.h264), node(dir / "stall.flv"), node(clips.flv1)}, [](const TFileInfoNode& n) { return n.Path(); },
      std::chrono::milliseconds(300));
  QObject::connect(&slow, &TFlvProbeBatch::Finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  slow.Start();
  loop.exec();
  EXPECT_EQ(Names(slow.Kept()), (std::set<std::string>{"h264.flv", "flv1.flv"}));
}

TEST(BrowserCaches, RootFollowsTheSettingThenXdgCacheHome) {
  // A whole-path setting wins, then a whole-path XDG value, then .cache under the home folder.
  // Unset, empty and relative values are passed over: "not/whole" with no XDG value gives
  // /h/.cache.
  const struct {
    const char* xdg;
    std::string setting;
    fs::path want;
  } cases[] = {
      {nullptr, "", "/h/.cache"},
      {"", "", "/h/.cache"},
      {"relative", "", "/h/.cache"},
      {"/x/cache", "", "/x/cache"},
      {"/x/cache", "/s/caches", "/s/caches"},
      {nullptr, "not/whole", "/h/.cache"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BrowserCacheRoot("/h", c.xdg, c.setting), c.want) << (c.xdg ? c.xdg : "(unset)") << " " << c.setting;
}

TEST(FileCopy, ClashesGetANumberAndNothingIsReplaced) {
  const mode_t oldMask = ::umask(022);  // a known mask, so 0600 cannot pass for the usual mode
  ScratchDir src, out;
  // The source name holds characters that the target must not depend on: the copy reads this file
  // but is named from the stem passed in.
  WriteFile(src / "a:b?.flv", "FLV first");
  WriteFile(src / "second.flv", "FLV second");
  WriteFile(out / "clip_1.flv", "existing");
  auto node = [&](const std::string& name) {
    TFileInfoNode n;
    n.FileName = name;
    // The folder ends in a slash, the same form the scan gives.
    n.Folder = src.path().string() + "/";
    return n;
  };
  std::atomic<bool> cancel{false};
  const TCopyResult r1 = CopyBody(node("a:b?.flv"), out.path().string(), "clip_1", ".flv", cancel);
  const TCopyResult r2 = CopyBody(node("second.flv"), out.path().string(), "clip_1", ".flv", cancel);
  ASSERT_EQ(r1.outcome, TCopyResult::Copied) << r1.error;
  ASSERT_EQ(r2.outcome, TCopyResult::Copied) << r2.error;
  EXPECT_EQ(r1.target, (out / "clip_1 (1).flv").string());
  EXPECT_EQ(r2.target, (out / "clip_1 (2).flv").string());
  EXPECT_EQ(ReadFile(out / "clip_1.flv"), "existing");
  EXPECT_EQ(ReadFile(r1.target), "FLV first");
  EXPECT_EQ(ReadFile(r2.target), "FLV second");
  // "FLV first" is 9 bytes long.
  EXPECT_EQ(r1.bytes, 9);
  // A copy has the usual mode of a new file, not its temporary name's 0600.
  for (const auto& target : {r1.target, r2.target}) {
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << target;
  }

  // A missing source fails and leaves nothing behind.
  const TCopyResult r3 = CopyBody(node("gone.flv"), out.path().string(), "gone", ".flv", cancel);
  EXPECT_EQ(r3.outcome, TCopyResult::Failed);
  // The failed copy adds no entry to the three already there.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), {}), 3);
  ::umask(oldMask);
}

TEST(FileCopy, ReplaceTakesTheOldFilesPlaceOnlyWhenComplete) {
  ScratchDir src, out;
  WriteFile(src / "new.flv", "FLV new");
  WriteFile(out / "v.flv", "old");
  TFileInfoNode n;
  n.FileName = "new.flv";
  n.Folder = src.path().string() + "/";
  std::atomic<bool> cancel{false};
  // With replacing on, v.flv is overwritten instead of a numbered copy being made; {} passes no
  // progress callback.
  const TCopyResult r = CopyBody(n, out.path().string(), "v.flv", "", cancel, {}, true);
  ASSERT_EQ(r.outcome, TCopyResult::Copied) << r.error;
  EXPECT_EQ(r.target, (out / "v.flv").string());
  EXPECT_EQ(ReadFile(out / "v.flv"), "FLV new");
  // A single entry shows that no temporary file and no "v (1).flv" is left beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), {}), 1);
  // A failed copy leaves the old file as it was.
  n.FileName = "gone.flv";
  EXPECT_EQ(CopyBody(n, out.path().string(), "v.flv", "", cancel, {}, true).outcome, TCopyResult::Failed);
  EXPECT_EQ(ReadFile(out / "v.flv"), "FLV new");
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), {}), 1);
}

TEST(FileCopy, LongStemsAreCutSoEveryNameFits) {
  ScratchDir src, out;
  WriteFile(src / "s.flv", "FLV s");
  TFileInfoNode n;
  n.FileName = "s.flv";
  n.Folder = src.path().string() + "/";
  std::string wide;
  while (wide.size() < 250) wide += "\xC3\xA9";  // two-byte characters: the cut must not split one
  // With .flv these make 254, 259 and 254 bytes, and the second round's " (1)" adds 4 more, so
  // five of the six names must be cut to stay within 255.
  const std::string stems[] = {std::string(230, 'a') + "_2024-03-05 14_07_09", std::string(255, 'b'), wide};
  std::atomic<bool> cancel{false};
  for (const std::string& stem : stems) {
    for (int round = 0; round < 2; ++round) {  // the second one takes a " (1)" name
      const TCopyResult r = CopyBody(n, out.path().string(), stem, ".flv", cancel);
      ASSERT_EQ(r.outcome, TCopyResult::Copied) << r.error;
      const std::string name = fs::path(r.target).filename().string();
      EXPECT_LE(name.size(), 255u);
      // The cut must come out of the stem, so the extension stays whole.
      EXPECT_EQ(name.substr(name.size() - 4), ".flv");
      EXPECT_TRUE(QString::fromUtf8(name.data(), qsizetype(name.size())).toUtf8().toStdString() == name);
      EXPECT_EQ(ReadFile(r.target), "FLV s");
    }
  }
}

TEST(FileCopy, CancelLeavesNoPartialFileAndProgressEndsAtTheTotal) {
  ScratchDir src, out;
  WriteFile(src / "big.flv", std::string(5 << 20, 'x'));
  TFileInfoNode n;
  n.FileName = "big.flv";
  n.Folder = src.path().string() + "/";
  std::atomic<bool> cancel{false};
  std::int64_t last = -1, total = -1;
  const TCopyResult ok = CopyBody(n, out.path().string(), "big", ".flv", cancel, [&](std::int64_t c, std::int64_t t) {
    last = c;
    total = t;
  });
  ASSERT_EQ(ok.outcome, TCopyResult::Copied);
  EXPECT_EQ(total, 5 << 20);
  EXPECT_EQ(last, total);

  int calls = 0;
  const TCopyResult cancelled =
      CopyBody(n, out.path().string(), "again", ".flv", cancel, [&](std::int64_t c, std::int64_t) {
        // The count rises only for reports with c above 0, so the copy is stopped after it has
        // begun.
        if (c > 0 && ++calls == 1) cancel = true;
      });
  EXPECT_EQ(cancelled.outcome, TCopyResult::Cancelled);
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), {}), 1);  // only the first copy
}

TEST(FileCopy, AnswerForAllModes) {
  using A = ClashAnswer;
  struct Case {
    std::vector<bool> clashes;
    std::vector<A> answers;
    std::vector<bool> copied;
  };
  // Other refuses one file and leaves the mode alone: in the last row the next clash asks again
  // and gets Yes.
  const Case cases[] = {
      {{true, false, true}, {A::Yes, A::No}, {true, true, false}},
      {{true, false, true}, {A::NoToAll}, {false, true, false}},
      {{true, true, false}, {A::YesToAll}, {true, true, true}},
      {{false, true, true}, {A::Other, A::Yes}, {true, false, true}},
  };
  for (const Case& c : cases) {
    ClashMode mode = ClashMode::Ask;
    size_t asked = 0;
    std::vector<bool> copied;
    // at() throws when more questions are asked than the row has answers; the check of asked below
    // catches too few.
    for (bool clash : c.clashes) copied.push_back(DecideCopy(mode, clash, [&] { return c.answers.at(asked++); }));
    EXPECT_EQ(copied, c.copied);
    EXPECT_EQ(asked, c.answers.size());
  }
}

TEST(FileCopy, TargetStemIsTheCleanedNameAndTime) {
  const QDateTime when(QDate(2024, 3, 5), QTime(14, 7, 9));
  // The cleaned name loses its colon, question mark and extension, and an underscore joins it to
  // the time.
  const std::string stem = CopyTargetStem("my:clip?.flv", when);
  EXPECT_EQ(stem.rfind("myclip_", 0), 0u) << stem;
  // The time 14:07:09 must not bring colons back into the name either.
  EXPECT_EQ(stem.find_first_of("/:"), std::string::npos) << stem;
}
