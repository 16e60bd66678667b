/*
 * Checks the record field helpers and the GUID text helpers by their results. The field tests
 * write into or terminate fixed arrays and read them back through FieldView, so the length that
 * survives can be compared with the array size. The GUID tests turn bytes into text and back, and
 * feed malformed text to the parser.
 */
#include "common/Records.h"
#include "common/Guid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(SetField, CutsToFitAndTerminates) {
  // The lengths lie on and around the three limits: 260, for example, must give 10, 255 and 260
  // characters in the three fields, and 0 must give empty ones.
  for (std::size_t len : {0u, 10u, 16u, 255u, 260u, 520u, 2000u}) {
    TSnifferReport r = MakeZeroed<TSnifferReport>();
    std::memset(&r, 'G', sizeof r);  // guard bytes everywhere
    const std::string text(len, 'x');
    SetField(r.szFileExt, text);
    SetField(r.szHost, text);
    SetField(r.szUrl, text);
    EXPECT_EQ(FieldView(r.szFileExt).size(), std::min<std::size_t>(len, 10)) << len;
    EXPECT_EQ(FieldView(r.szHost).size(), std::min<std::size_t>(len, 255)) << len;
    EXPECT_EQ(FieldView(r.szUrl).size(), std::min<std::size_t>(len, 520)) << len;
    // The neighbours keep their guard bytes.
    EXPECT_EQ(r.szProtocol[0], 'G');
    EXPECT_EQ(r.szReferer[0], 'G');
    EXPECT_EQ(r.szProcoHead[16], 'G');
  }
}

TEST(SetField, NeverCutsInsideUtf8) {
  char field[5];
  SetField(field, "ab\xC3\xA9\xC3\xA9");  // "abéé": the second é does not fit
  EXPECT_EQ(std::string(FieldView(field)), "ab\xC3\xA9");
  SetField(field, "a\xE2\x82\xAC\xE2\x82\xAC");  // "a€€"
  EXPECT_EQ(std::string(FieldView(field)), "a\xE2\x82\xAC");
}

TEST(TerminateFields, UnterminatedReportStaysInsideItsArrays) {
  TSnifferReport r;
  // After this fill no array holds a zero byte, so a length of one less than the array points to a
  // terminator put in its last byte.
  std::memset(&r, 'A', sizeof r);
  // The count is brought into the range from 0 to the size of pOptionInfo: this huge value becomes
  // that size, the -5 below becomes 0.
  r.rtmp.cbOptionInfo = 1 << 30;
  TerminateFields(r);
  EXPECT_EQ(FieldView(r.szHost).size(), sizeof r.szHost - 1);
  EXPECT_EQ(FieldView(r.rtmp.pStreamName).size(), sizeof r.rtmp.pStreamName - 1);
  EXPECT_EQ(r.rtmp.cbOptionInfo, static_cast<int>(sizeof r.rtmp.pOptionInfo));
  r.rtmp.cbOptionInfo = -5;
  TerminateFields(r);
  EXPECT_EQ(r.rtmp.cbOptionInfo, 0);
}

TEST(Guid, TextFormAndWindowsByteLayout) {
  Guid g;
  // Each byte holds its own index, so the text shows where every byte went: the first group,
  // 03020100, is bytes 3, 2, 1, 0.
  for (std::size_t i = 0; i < 16; ++i) g.bytes[i] = static_cast<std::uint8_t>(i);
  // Data1..Data3 are little-endian values, Data4 is plain bytes.
  EXPECT_EQ(GuidToString(g), "{03020100-0504-0706-0809-0A0B0C0D0E0F}");
  // Lower-case hex digits are accepted too, although GuidToString writes capitals.
  auto back = GuidFromString("{03020100-0504-0706-0809-0a0b0c0d0e0f}");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, g);
}

TEST(Guid, NewGuidsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string s = GuidToString(NewGuid());
    // 32 digits, 4 hyphens and 2 braces make 38. Index 15 is the first digit of the third group,
    // where the version stands.
    ASSERT_EQ(s.size(), 38u);
    EXPECT_EQ(s[15], '4');
    EXPECT_TRUE(GuidFromString(s));
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Guid, RejectsEverythingButTheBraceForm) {
  // The last text has the right length and characters, but its fourth hyphen is one place late.
  for (const char* bad : {"", "{}", "03020100-0504-0706-0809-0A0B0C0D0E0F", "{03020100-0504-0706-0809-0A0B0C0D0E0G}",
                          "{03020100+0504-0706-0809-0A0B0C0D0E0F}", "{03020100-0504-0706-0809-0A0B0C0D0E0F}x",
                          "{03020100-0504-0706-08090-A0B0C0D0E0F}"}) {
    EXPECT_FALSE(GuidFromString(bad)) << bad;
  }
}
