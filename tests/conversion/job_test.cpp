// Building conversion jobs from a profile and committing them, as tables of cases.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <filesystem>

#include "common/WideFileUtils.h"
#include "conversion/ConversionJob.h"
#include "tests/conversion/ProfileFixture.h"
#include "tests/support/QtAppEnvironment.h"

namespace {

// Runs the path from a profile to a committed job in three stages: building encode parameters and
// output paths, committing through a scripted UI, and the last check before sending. Tests on
// RulesTest use the fixture's profile store and format table, while the commit tests need only
// items with paths set by hand. Each item holds its paths twice, as strings and as fixed fields
// inside Job, so several tests check both. The QCoreApplication environment is registered during
// static initialisation, before the tests run.
[[maybe_unused]] ::testing::Environment* const g_qtApp =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtAppEnvironment<QCoreApplication>("job_test"));

namespace fs = std::filesystem;

TEST_F(RulesTest, BuildEncodeParamFromEachKindOfProfile) {
  struct Case {
    const char* id;
    FourCC out, v, a;
    int width, noVideo, noAudio;
    double fps;
  };
  // A missing stream is flagged with -1, not 1: 1004 has no picture, so it expects NoVideo -1 and
  // video code 0, yet keeps width 640. The copy profile 1005 sets both flags and has width 0 and
  // rate 0.
  const Case cases[] = {
      {"1001", C("mp4 "), C("H264"), C("AAC "), 640, 0, 0, 29.97},
      {"1002", C("mp4 "), C("FMP4"), C("AAC "), 640, 0, 0, 29.97},  // VideoEncoder overrides the default
      {"1004", C("mp3 "), 0, C("MP3 "), 640, -1, 0, 29.97},
      {"1005", C("COPY"), C("SCPY"), 0, 0, -1, -1, 0.0},
      {"1007", C("mkv "), C("H264"), C("MP3 "), 640, 0, 0, 29.97},  // the profile's audio code when the list has it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Zeroed anew for each case, so a field the builder fails to set cannot pass with the value of
    // the case before.
    TEncodeParam e = MakeZeroed<TEncodeParam>();
    ASSERT_EQ(BuildEncodeParam(*store, table, C(c.id), e), ProfileResult::Ok);
    EXPECT_EQ(e.OutputFourCC, c.out);
    EXPECT_EQ(e.VFourCC, c.v);
    EXPECT_EQ(e.AFourCC, c.a);
    EXPECT_EQ(e.Width, c.width);
    EXPECT_EQ(e.NoVideo, c.noVideo);
    EXPECT_EQ(e.NoAudio, c.noAudio);
    EXPECT_DOUBLE_EQ(e.FrameRate, c.fps);
    EXPECT_EQ(e.PixelFourCC, C("YV12"));
    EXPECT_EQ(e.BitsPerSample, 16);
  }
  TEncodeParam e = MakeZeroed<TEncodeParam>();
  // A marker: the three failing calls below share this struct, and 77 must still be there
  // afterwards, so a failed build leaves its output alone.
  e.Width = 77;
  EXPECT_EQ(BuildEncodeParam(*store, table, C("1008"), e), ProfileResult::UnknownFourCC);
  EXPECT_EQ(BuildEncodeParam(*store, table, C("1099"), e), ProfileResult::ProfileMissing);
  // Id 0 gets the same answer as an id that is not in the store.
  EXPECT_EQ(BuildEncodeParam(*store, table, 0, e), ProfileResult::ProfileMissing);
  EXPECT_EQ(e.Width, 77);
  TEncodeParam mpeg = MakeZeroed<TEncodeParam>();
  ASSERT_EQ(BuildEncodeParam(*store, table, C("1006"), mpeg), ProfileResult::Ok);
  EXPECT_EQ(mpeg.Norm, 1);
}

TEST_F(RulesTest, ChangeFormatTakesTheProfilesAudioCodecAndKeepsMpegFields) {
  // Two items, so the change is seen to reach the whole list: the first carries the MPEG fields,
  // the second is checked for path, extension and profile name.
  TConverterArray items(2);
  for (auto& item : items) SetJobPaths(item, u"/v/clip.flv", u"/out/clip.mpg");
  // Nonzero values, so parameters rebuilt from zero without carrying these two over would fail the
  // checks below.
  items[0].Job.EncodeParam.Formate = 4;
  items[0].Job.EncodeParam.Aspect = 2;
  ASSERT_EQ(ChangeFormat(*store, table, C("1007"), items), ProfileResult::Ok);
  EXPECT_EQ(items[0].Job.EncodeParam.AFourCC, C("MP3 "));  // the profile's, as at creation and in the editor
  EXPECT_EQ(items[0].Job.EncodeParam.Formate, 4);
  EXPECT_EQ(items[0].Job.EncodeParam.Aspect, 2);
  EXPECT_EQ(items[1].OutputPath, u"/out/clip.mkv");
  // The path string and the fixed field in the job must change together; one left at .mpg would
  // make them name different files.
  EXPECT_EQ(std::u16string(FieldView(items[1].Job.OutputFile)), u"/out/clip.mkv");
  EXPECT_STREQ(items[1].OutputExt, ".mkv");
  EXPECT_STREQ(items[1].ProfileName, "P1007");
  EXPECT_EQ(ChangeFormat(*store, table, C("1008"), items), ProfileResult::UnknownFourCC);
  // The refused change to 1008 leaves the .mkv path of the earlier successful one.
  EXPECT_EQ(items[1].OutputPath, u"/out/clip.mkv");
}

// The editor saves its codec choice as VFourcc/AFourcc; every way of building
// a job from that profile takes the same codec the editor shows again.
TEST_F(RulesTest, EveryBuilderTakesTheCodecsTheProfileStores) {
  TXMlNodeData chosen;
  ASSERT_TRUE(store->FindByID(u"1002", chosen));  // mp4 naming FMP4
  chosen.VFourcc = C("H264");
  // The changed copy is stored as a new user profile, which the table below finds as 9000. The
  // 1002 row there still expects FMP4, so adding the copy must not alter the profile it came from.
  ASSERT_TRUE(store->AddUser(chosen));
  struct Case {
    const char* id;
    FourCC v, a;
  };
  const Case cases[] = {{"9000", C("H264"), C("AAC ")}, {"1007", C("H264"), C("MP3 ")}, {"1002", C("FMP4"), C("AAC ")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TEncodeParam built = MakeZeroed<TEncodeParam>(), loaded = MakeZeroed<TEncodeParam>();
    ASSERT_EQ(BuildEncodeParam(*store, table, C(c.id), built), ProfileResult::Ok);
    ASSERT_EQ(LoadEncodeParam(*store, table, C(c.id), loaded), ProfileResult::Ok);
    TConverterArray items(1);
    ASSERT_EQ(ChangeFormat(*store, table, C(c.id), items), ProfileResult::Ok);
    // The same two codes are checked on the results of BuildEncodeParam, LoadEncodeParam and
    // ChangeFormat, so a builder that picks codecs its own way fails here.
    for (const TEncodeParam* e : {&built, &loaded, &items[0].Job.EncodeParam}) {
      EXPECT_EQ(e->VFourCC, c.v);
      EXPECT_EQ(e->AFourCC, c.a);
    }
  }
}

TEST_F(RulesTest, ApplyFormatToItemsJoinsFolderBaseNameAndExtension) {
  TDownloadNodeData row;
  // The row's file name is the only input: it becomes the job's source, and its base name "clip"
  // goes into the output path.
  taskrec::SetFileName(row.Task, "/videos/clip.flv");
  TConverterArray items = MakeConverterArray({row});
  const std::u16string out = Utf8ToWide((dir / "Out").string());
  ASSERT_EQ(ApplyFormatToItems(*store, table, C("1001"), out, items), ProfileResult::Ok);
  EXPECT_EQ(items[0].OutputPath, out + u"/clip.mp4");
  EXPECT_EQ(std::u16string(FieldView(items[0].Job.SourceFile)), u"/videos/clip.flv");
  // The test does not create Out itself, so applying the format has to.
  EXPECT_TRUE(fs::is_directory(dir / "Out"));
}

// ---- The overwrite walk -----------------------------------------------------

struct FakeCommitUi : CommitJobsUi {
  // One entry per row. Rows and items share their index, so this must be as long as the item list.
  std::vector<bool> checked;
  std::vector<std::u16string> existing;
  // Used in order, one per question. A question beyond the end makes at() throw, which fails the
  // test, so an unexpected box cannot go unnoticed.
  std::vector<OverwriteAnswer> answers;
  std::vector<bool> fourButtons;  // per question asked
  std::vector<std::u16string> badFolders, reported;
  int rowCount() override { return static_cast<int>(checked.size()); }
  bool rowChecked(int r) override { return checked[static_cast<std::size_t>(r)]; }
  void setRowChecked(int r, bool c) override { checked[static_cast<std::size_t>(r)] = c; }
  bool fileExists(std::u16string_view p) override {
    return std::find(existing.begin(), existing.end(), p) != existing.end();
  }
  OverwriteAnswer askOverwrite(std::u16string_view, bool four) override {
    // Recorded before the answer is picked, because the list's size gives the index: the first
    // question makes it 1 and reads answer 0.
    fourButtons.push_back(four);
    const OverwriteAnswer a = answers.at(fourButtons.size() - 1);
    return a;
  }
  void folderError(std::string_view, std::u16string_view f) override { reported.emplace_back(f); }
  bool ensureWritableFolder(std::u16string_view f) override {
    // Compared as exact text, so a bad folder must be listed in the form CommitJobs passes, with
    // the slash at its end.
    return std::find(badFolders.begin(), badFolders.end(), f) == badFolders.end();
  }
};

TEST(CommitJobs, OverwriteWalk) {
  using A = OverwriteAnswer;
  struct Case {
    const char* name;
    std::vector<bool> checked;
    std::vector<bool> exists;
    std::vector<A> answers;
    std::vector<int> include;
    std::vector<bool> fourButtons;
  };
  // Four buttons are offered only while another existing output is still to be asked about: three
  // existing files give true, true, false, and a single one gives false. A to-All answer ends the
  // questions after one box. Closing the box also takes back an earlier Yes, so Yes then Closed
  // expects 0, 0, 0 with two questions asked.
  const Case cases[] = {
      {"one row, Yes and No only", {true}, {true}, {A::No}, {0}, {false}},
      {"three existing: last box has two buttons",
       {true, true, true},
       {true, true, true},
       {A::Yes, A::No, A::Yes},
       {1, 0, 1},
       {true, true, false}},
      {"No to All", {true, true, true}, {true, true, true}, {A::NoToAll}, {0, 0, 0}, {true}},
      {"Yes to All", {true, true, true}, {true, true, true}, {A::YesToAll}, {1, 1, 1}, {true}},
      {"closed clears every item",
       {true, true, true},
       {true, true, true},
       {A::Yes, A::Closed},
       {0, 0, 0},
       {true, true}},
      {"unchecked row dropped, missing output kept", {false, true}, {false, false}, {}, {0, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommitUi ui;
    ui.checked = c.checked;
    ui.answers = c.answers;
    TConverterArray items(c.checked.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Each item gets its own output, /out/f0.mp4, /out/f1.mp4 and so on, so no renaming for
      // shared paths mixes into the overwrite cases.
      const std::u16string out = u"/out/f" + Utf8ToWide(std::to_string(i)) + u".mp4";
      SetJobPaths(items[i], u"/in/f.flv", out);
      if (c.exists[i]) ui.existing.push_back(out);
    }
    // True even where every item ends with Include 0, as after No to All; the empty list further
    // down gives false.
    EXPECT_TRUE(CommitJobs(ui, items, u"exists: %s", {}));
    std::vector<int> include;
    for (const auto& i : items) include.push_back(i.Include);
    EXPECT_EQ(include, c.include);
    // Comparing the whole list also checks how many questions were asked, not just their buttons.
    EXPECT_EQ(ui.fourButtons, c.fourButtons);
  }
  FakeCommitUi empty;
  TConverterArray none;
  EXPECT_FALSE(CommitJobs(empty, none, u"%s", {}));
}

TEST(CommitJobs, TwoJobsNeverShareAnOutputPath) {
  FakeCommitUi ui;
  ui.checked = {true, true, true};
  TConverterArray items(3);
  SetJobPaths(items[0], u"/a/clip.flv", u"/out/clip.mp4");
  SetJobPaths(items[1], u"/b/clip.flv", u"/out/clip.mp4");
  SetJobPaths(items[2], u"/c/other.flv", u"/out/other.mp4");
  // The last argument holds paths already taken. The plain name and (1) are in it, so the first
  // item gets (2); the second must also avoid that one and gets (3).
  ASSERT_TRUE(CommitJobs(ui, items, u"%s", {u"/out/clip.mp4", u"/out/clip (1).mp4"}));
  EXPECT_EQ(items[0].OutputPath, u"/out/clip (2).mp4");
  EXPECT_EQ(items[1].OutputPath, u"/out/clip (3).mp4");
  EXPECT_EQ(std::u16string(FieldView(items[1].Job.OutputFile)), u"/out/clip (3).mp4");
  EXPECT_EQ(items[2].OutputPath, u"/out/other.mp4");
  // Without an extension the number goes at the very end.
  EXPECT_EQ(UniqueOutputPath(u"/out/x", {u"/out/x"}), u"/out/x (1)");
}

TEST(CommitJobs, AnOutputFolderThatCannotBeWrittenIsReportedOnceAndItsJobsDropped) {
  FakeCommitUi ui;
  ui.checked = {true, true, true};
  ui.badFolders = {u"/ro/"};
  TConverterArray items(3);
  SetJobPaths(items[0], u"/a/1.flv", u"/ro/1.mp4");
  SetJobPaths(items[1], u"/a/2.flv", u"/ro/2.mp4");
  SetJobPaths(items[2], u"/a/3.flv", u"/ok/3.mp4");
  ASSERT_TRUE(CommitJobs(ui, items, u"%s", {}));
  // Two jobs share /ro/, yet the folder is reported a single time.
  EXPECT_EQ(ui.reported, std::vector<std::u16string>{u"/ro/"});
  // Together with the next check this shows that both jobs in /ro/ were dropped and only the one
  // in /ok/ stays.
  EXPECT_EQ(items[0].Include + items[1].Include + items[2].Include, 1);
  EXPECT_EQ(items[2].Include, 1);
}

TEST_F(RulesTest, WithoutTheDialogAnUnusableProfileCommitsNothing) {
  struct Case {
    const char* id;
    ProfileResult result;
    int include;
  };
  const Case cases[] = {{"1001", ProfileResult::Ok, 1},
                        {"1008", ProfileResult::UnknownFourCC, 0},
                        {"1099", ProfileResult::ProfileMissing, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    FakeCommitUi ui;
    // The row is checked, so an Include of 0 below comes from the unusable profile and not from
    // the row.
    ui.checked = {true};
    TDownloadNodeData row;
    taskrec::SetFileName(row.Task, "/videos/clip.flv");
    TConverterArray items = MakeConverterArray({row});
    EXPECT_EQ(CommitWithoutDialog(ui, *store, table, C(c.id), Utf8ToWide((dir / "Out").string()), items, u"%s", {}),
              c.result);
    EXPECT_EQ(items[0].Include, c.include);
  }
}

// ---- Before a job is sent ---------------------------------------------------

TEST(CheckJobBeforeSend, RefusesWhatTheConverterCannotDoOrWouldCut) {
  const EncoderFormatTable& table = media::EncoderFormats();
  // A null codec name gives code 0, meaning the job has no such stream; the copy case uses this
  // for its sound.
  auto job = [](const char* out, const char* v, const char* a) {
    TConverterItem item;
    SetJobPaths(item, u"/in/clip.flv", u"/out/clip.mp4");
    TEncodeParam& e = item.Job.EncodeParam;
    e.OutputFourCC = C(out);
    e.VFourCC = v ? C(v) : 0;
    e.AFourCC = a ? C(a) : 0;
    return item;
  };
  struct Case {
    const char* name;
    TConverterItem item;
    const char* key;
    std::u16string detail;
  };
  TConverterItem longPath = job("mp4 ", "H264", "AAC ");
  // 4 + 296 = 300 characters, over the limit of 259. The refusal's detail must be the whole
  // SourcePath, not a cut version.
  SetJobPaths(longPath, u"/in/" + std::u16string(296, u'a'), u"/out/clip.mp4");
  TConverterItem fits = job("mp4 ", "H264", "AAC ");
  // 4 + 255 = 259 characters, the longest path that is accepted.
  SetJobPaths(fits, u"/in/" + std::u16string(255, u'a'), u"/out/clip.mp4");
  TConverterItem broken = job("mp4 ", "H264", "AAC ");
  // A high surrogate with no low one after it, which is not valid UTF-16. Its refusal carries no
  // detail.
  SetJobPaths(broken, std::u16string(u"/in/a") + char16_t(0xD800) + u"b.flv", u"/out/clip.mp4");
  TConverterItem same = job("mp4 ", "H264", "AAC ");
  // The two paths differ as text but name one file, so a plain string comparison would miss it.
  SetJobPaths(same, u"/in/clip.flv", u"/in/./clip.flv");
  const Case cases[] = {
      {"fine", job("mp4 ", "H264", "AAC "), "", u""},
      {"copy", job("COPY", "SCPY", nullptr), "", u""},
      {"no such container", job("zzzz", "H264", "AAC "), "INF_Conv_NoFormat", u"zzzz"},
      {"no video encoder", job("mp4 ", "QQQQ", "AAC "), "INF_Conv_NoEncoder", u"QQQQ"},
      {"no audio encoder", job("mp4 ", "H264", "QQQA"), "INF_Conv_NoEncoder", u"QQQA"},
      {"path over 259", longPath, "INF_Conv_PathTooLong", longPath.SourcePath},
      {"path of 259 goes whole", fits, "", u""},
      {"broken UTF-16", broken, "INF_Conv_PathInvalid", u""},
      {"output is the source", same, "INF_Conv_SameFile", u"/in/./clip.flv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty key means the job may be sent.
    const JobRefusal r = CheckJobBeforeSend(c.item, table);
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.detail, c.detail);
  }
  // Confirms that the accepted case really sits at the limit and that the job's fixed field holds
  // it uncut.
  EXPECT_EQ(fits.SourcePath.size(), 259u);
  EXPECT_EQ(FieldView(fits.Job.SourceFile).size(), 259u);
}

}  // namespace
