// The FLV picker's copy: names, clashes, replacing and cancelling.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/FileCopy.h"
#include "tests/core/FlvFixtures.h"

using namespace flvfix;
using mediatest::ReadFile;
using mediatest::ScratchDir;
using mediatest::WriteFile;

// Both copies ask for the stem clip_1 where clip_1.flv already exists. The first must become
// "clip_1 (1).flv" and the second, finding that taken too, "clip_1 (2).flv", so the order of the
// calls fixes the names.
TEST(FileCopy, ClashesGetANumberAndNothingIsReplaced) {
  const mode_t oldMask = ::umask(022);  // a known mask, so 0600 cannot pass for the usual mode
  ScratchDir src, out;
  WriteFile(src / "a:b?.flv", "FLV first");
  WriteFile(src / "second.flv", "FLV second");
  WriteFile(out / "clip_1.flv", "existing");
  auto node = [&](const std::string& name) {
    TFileInfoNode n;
    n.FileName = name;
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
  EXPECT_EQ(r1.bytes, 9);
  // A copy has the usual mode of a new file, not its temporary name's 0600.
  for (const auto& target : {r1.target, r2.target}) {
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // A mode of 0666 under the mask 022 loses the write bits of group and others, which gives
    // 0644. The 07777 drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << target;
  }

  // A missing source fails and leaves nothing behind.
  const TCopyResult r3 = CopyBody(node("gone.flv"), out.path().string(), "gone", ".flv", cancel);
  EXPECT_EQ(r3.outcome, TCopyResult::Failed);
  // The three entries are clip_1.flv and its two numbered copies; a fourth would be a target or
  // temporary file left by the failed copy.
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
  // The last argument asks for replacing, so the clash with v.flv adds no number. The whole name
  // goes in as the stem, with an empty extension.
  const TCopyResult r = CopyBody(n, out.path().string(), "v.flv", "", cancel, {}, true);
  ASSERT_EQ(r.outcome, TCopyResult::Copied) << r.error;
  EXPECT_EQ(r.target, (out / "v.flv").string());
  EXPECT_EQ(ReadFile(out / "v.flv"), "FLV new");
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
  // The first stem is 230 + 20 = 250 bytes: 254 with .flv, which fits, but 258 with " (1)". The
  // second is too long at once, at 259. The third is 125 two-byte characters; taking off just the
  // 3 bytes too many would leave 247 and half a character.
  const std::string stems[] = {std::string(230, 'a') + "_2024-03-05 14_07_09", std::string(255, 'b'), wide};
  std::atomic<bool> cancel{false};
  for (const std::string& stem : stems) {
    for (int round = 0; round < 2; ++round) {  // the second one takes a " (1)" name
      const TCopyResult r = CopyBody(n, out.path().string(), stem, ".flv", cancel);
      ASSERT_EQ(r.outcome, TCopyResult::Copied) << r.error;
      const std::string name = fs::path(r.target).filename().string();
      EXPECT_LE(name.size(), 255u);
      EXPECT_EQ(name.substr(name.size() - 4), ".flv");
      // Decoding puts a replacement character where the UTF-8 is broken, so a name cut inside a
      // character would not come back byte for byte.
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
  // Starting at -1 makes the checks below fail if the callback never runs.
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
        // Reports with c at 0 are passed over, so the flag goes up only after some bytes were
        // copied.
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
  const Case cases[] = {
      {{true, false, true}, {A::Yes, A::No}, {true, true, false}},
      {{true, false, true}, {A::NoToAll}, {false, true, false}},
      {{true, true, false}, {A::YesToAll}, {true, true, true}},
      {{false, true, true}, {A::Other, A::Yes}, {true, false, true}},
  };
  for (const Case& c : cases) {
    // The mode outlives the inner loop, so an answer for all can settle later clashes. In the
    // NoToAll row the first clash asks and is refused, the file without a clash is copied, and the
    // last clash is refused unasked.
    ClashMode mode = ClashMode::Ask;
    size_t asked = 0;
    std::vector<bool> copied;
    for (bool clash : c.clashes) copied.push_back(DecideCopy(mode, clash, [&] { return c.answers.at(asked++); }));
    EXPECT_EQ(copied, c.copied);
    EXPECT_EQ(asked, c.answers.size());
  }
}

TEST(FileCopy, TargetStemIsTheCleanedNameAndTime) {
  const QDateTime when(QDate(2024, 3, 5), QTime(14, 7, 9));
  const std::string stem = CopyTargetStem("my:clip?.flv", when);
  // Searching back from position 0 can match only at the start, so this checks a prefix: the
  // colon, the question mark and the extension are gone.
  EXPECT_EQ(stem.rfind("myclip_", 0), 0u) << stem;
  EXPECT_EQ(stem.find_first_of("/:"), std::string::npos) << stem;
}

// The stamp tells copies of one name apart: a long name is cut to leave it
// room, by the rule every cut of a name follows (whole characters, whole
// escapes, no joiner at the end). Before, the stamp went and the name was
// cut inside an escape or after a joiner.
TEST(FileCopy, TargetStemCutsTheNameAndKeepsTheStampWhole) {
  const QDateTime when(QDate(2024, 3, 5), QTime(14, 7, 9));
  // The stem for x.flv is "x_" and then the stamp, so dropping two characters leaves the stamp
  // alone.
  const std::string stamp = CopyTargetStem("x.flv", when).substr(2);
  ASSERT_FALSE(stamp.empty());
  // This keeps room at 40 or more, so room - 7 in the rows cannot wrap below zero.
  ASSERT_LT(stamp.size(), kCopyStemMax - 40);
  const std::size_t room = kCopyStemMax - 1 - stamp.size();
  // With room at 235 or less, the first three rows are cut within their 236 to 240 filler letters.
  ASSERT_LT(room, 236u);
  const std::string zwj = "\xE2\x80\x8D", man = "\xF0\x9F\x91\xA8", woman = "\xF0\x9F\x91\xA9",
                    girl = "\xF0\x9F\x91\xA7", rlo = "%E2%80%AE";
  // The escape is nine characters: after room - 4 letters only four would fit, so it goes whole.
  // In the fifth row man (4 bytes) and the joiner (3) fill the room exactly; woman does not fit,
  // and the joiner left at the end goes too.
  const struct {
    std::string name, kept;
  } rows[] = {
      {std::string(240, 'L') + rlo + "gnp.flv", std::string(room, 'L')},
      {std::string(238, 'P') + rlo + "gnp.flv", std::string(room, 'P')},
      {std::string(236, 'E') + man + zwj + woman + zwj + girl + ".flv", std::string(room, 'E')},
      {std::string(room - 4, 'a') + rlo + "b.flv", std::string(room - 4, 'a')},
      {std::string(room - 7, 'a') + man + zwj + woman + ".flv", std::string(room - 7, 'a') + man},
      {"short.flv", "short"},
  };
  for (const auto& r : rows) EXPECT_EQ(CopyTargetStem(r.name, when), r.kept + "_" + stamp) << r.name;
}
