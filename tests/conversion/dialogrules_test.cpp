// The rules behind the conversion dialogs: the profile lists and the profile editor, as tables of cases.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "common/WideFileUtils.h"
#include "conversion/ConversionDialogRules.h"
#include "tests/conversion/ProfileFixture.h"
#include "tests/support/QtAppEnvironment.h"

namespace {

// The initializer registers the environment before the tests run, and GoogleTest then owns and
// deletes the object. The variable exists only to make that call happen.
[[maybe_unused]] ::testing::Environment* const g_qtApp =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtAppEnvironment<QCoreApplication>("dialogrules_test"));

TEST_F(RulesTest, ProfileListsLeaveOutUnknownContainersAndSeparateUserProfiles) {
  TXMlNodeData mine;
  // A copy of the first built-in profile serves as the user profile; in the lists below it appears
  // under the id 9000.
  store->GetBuiltin(0, mine);
  ASSERT_TRUE(store->AddUser(mine));
  auto lines = BuildFormatLines(*store, table, kDialogUserSeparator, false, nullptr);
  std::vector<FourCC> ids;
  for (const auto& l : lines) ids.push_back(l.id);
  EXPECT_EQ(ids,
            (std::vector<FourCC>{C("1001"), C("1002"), 0, C("1004"), C("1005"), C("1006"), C("1007"), 0, C("9000")}));
  EXPECT_EQ(lines[7].text, std::u16string(65, u'-'));
  auto editor = BuildFormatLines(*store, table, kEditorUserSeparator, true, nullptr);
  EXPECT_EQ(editor[2].text, u"------ sep ------2");
  EXPECT_EQ(editor[7].text.size(), 39u);
  // Separators count as lines, so 1004 is at index 3 although it is the third real profile.
  EXPECT_EQ(FindFormatLine(lines, C("1004")), 3);
  // A separator goes back to the stored profile's line, else the first profile.
  EXPECT_EQ(SeparatorFallbackLine(lines, 2, *store, C("1004")), 3);
  EXPECT_EQ(SeparatorFallbackLine(lines, 2, *store, C("1099")), 0);
  EXPECT_EQ(SeparatorFallbackLine(lines, 0, *store, C("1004")), -1);
}

// ---- Profile editor ------------------------------------------------------------

TEST(ProfileEditor, ValidateResolution) {
  struct Case {
    const char16_t* text;
    ResolutionCheck check;
    int w, h;
  };
  // Either "*" or "x" may stand between the numbers, but only once. A width of 64 is too small and
  // a height of 2001 too large. The last row does not fit a 32-bit int and must be an error, not a
  // wrapped value.
  const Case cases[] = {
      {u"640*480", ResolutionCheck::Ok, 640, 480},
      {u"1920x1080", ResolutionCheck::Ok, 1920, 1080},
      {u"", ResolutionCheck::Empty, 0, 0},
      {u"6*480", ResolutionCheck::Error, 0, 0},
      {u"640480", ResolutionCheck::Error, 0, 0},
      {u"640**480", ResolutionCheck::Error, 0, 0},
      {u"640x480x2", ResolutionCheck::Error, 0, 0},
      {u"64*480", ResolutionCheck::Error, 0, 0},
      {u"640*2001", ResolutionCheck::Error, 0, 0},
      {u"640*", ResolutionCheck::Error, 0, 0},
      {u"99999999999999*480", ResolutionCheck::Error, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.text));
    const Resolution r = ValidateResolution(c.text);
    EXPECT_EQ(r.check, c.check);
    // Width and height are compared for accepted texts only; the zeros in the other rows are
    // placeholders.
    if (c.check == ResolutionCheck::Ok) {
      EXPECT_EQ(r.width, c.w);
      EXPECT_EQ(r.height, c.h);
    }
  }
  // 67 times 16 is 1072, and the next multiple, 1088, would exceed 1080.
  EXPECT_EQ(RoundDown16(1080), 1072);
  EXPECT_EQ(ValidateResolution(u"").messageKey(), "INF_Reso_Empty");
  EXPECT_EQ(ValidateResolution(u"1*1").messageKey(), "INF_Reso_Error");
}

TEST(ProfileEditor, SaveAsAddsOnlyChoicesNoWholeEntryEquals) {
  EditorValues v{u"1280*720", u"800 kbps",          u"29.97 fps", u"44100 Hz",
                 u"128 kbps", u"2 Channels Stereo", C("H264"),    C("AAC ")};
  TXMlNodeData d;
  // "11280*720" contains "1280*720", so a plain substring search would wrongly find the new choice
  // already listed.
  d.ResolutionList = u"11280*720, 640*480";
  d.VideoBitrateList = u"800 kbps";
  d.FrameRateList = u"";
  ASSERT_TRUE(ControlsToNodeData(v, d));
  EXPECT_EQ(d.ResolutionList, u"11280*720, 640*480,1280*720");  // a substring is not an entry
  EXPECT_EQ(d.VideoBitrateList, u"800 kbps");
  // The first entry of an empty list gets no comma before it.
  EXPECT_EQ(d.FrameRateList, u"29.97 fps");
  // The numbers come from the shown texts: 29.97 fps is kept in thousandths as 29970, and 800 kbps
  // becomes 800000.
  EXPECT_EQ(d.FrameRate, 29970);
  EXPECT_EQ(d.Channels, 2);
  EXPECT_EQ(d.VideoBitrate, 800000);
  v.resolution = u"64*480";
  EXPECT_FALSE(ControlsToNodeData(v, d));
  EXPECT_EQ(SaveAsDescription(u"My set", u".mp4"), u"My set ( *.mp4)");
  // The name has 51 characters. Its first 25 and last 12 are kept with three dots between them, 40
  // in all, before the extension is added.
  const std::u16string longName = u"abcdefghijklmnopqrstuvwxyABCDEFGHIJKLMNOPQRSTUVWXYZ";
  EXPECT_EQ(SaveAsDescription(longName, u".avi"), u"abcdefghijklmnopqrstuvwxy...OPQRSTUVWXYZ ( *.avi)");
}

TEST(ProfileEditor, CodecLinesFollowTheProfilesList) {
  const std::vector<EncoderCodec> codecs = {
      {C("H264"), u"H.264 / AVC"}, {C("FMP4"), u"MPEG-4 Part 2"}, {C("VP80"), u"VP8"}};
  // Starts at a value none of the checks expects, so a call that leaves sel alone is noticed.
  int sel = -2;
  EXPECT_EQ(CodecLines(codecs, u"", C("VP80"), &sel).size(), 3u);
  EXPECT_EQ(sel, 2);
  auto two = CodecLines(codecs, u" vp8 , mpeg-4 part 2", C("VP80"), &sel);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].code, C("VP80"));
  EXPECT_EQ(sel, 1);
  // H264 is not among the lines the list allows, so the selection falls back to the first one.
  CodecLines(codecs, u"VP8", C("H264"), &sel);
  EXPECT_EQ(sel, 0);
  EXPECT_TRUE(CodecLines({}, u"", 0, &sel).empty());
  // With no lines at all there is nothing to select, hence -1 and not 0.
  EXPECT_EQ(sel, -1);
}

}  // namespace
