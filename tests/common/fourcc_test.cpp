/*
 * Checks the conversion between text and four-character codes, and the lookups that use such codes
 * in a table of formats and their codecs. Codes are built by StringToFourCC, so the lookup tests
 * rely on the conversions tested first.
 */
#include "common/FourCC.h"

#include <gtest/gtest.h>

#include <string>

TEST(FourCC, TextRoundTrip) {
  EXPECT_EQ(FourCCToString(StringToFourCC("COPY")), "COPY");
  EXPECT_EQ(FourCCToString(0), std::string(4, '\0'));
  // The first character is the lowest byte: 'a' is 0x61, 'b' 0x62 shifted by 8, 'c' 0x63 shifted
  // by 16. Missing characters leave zero bytes.
  EXPECT_EQ(StringToFourCC("abc"), 0x00636261);
  EXPECT_EQ(StringToFourCC("a"), 0x61);
  EXPECT_EQ(StringToFourCC(""), 0);
  EXPECT_EQ(StringToFourCC("YV12xyz"), StringToFourCC("YV12"));
  EXPECT_EQ(FourCCToString(StringToFourCC("YV12")), "YV12");
  EXPECT_EQ(StringToFourCC("YV12") & 0xFF, 'Y');
  // The explicit length keeps the two trailing zeros, which a plain literal would lose.
  EXPECT_EQ(FourCCToString(StringToFourCC("ab")), std::string("ab\0\0", 4));
}

TEST(FourCC, IndexAndPick) {
  const FourCC mp3 = StringToFourCC("MP3 ");
  const FourCC aac = StringToFourCC("AAC ");
  const FourCC high = static_cast<FourCC>(0x80000001u);
  const EncoderFormatTable table = {
      {StringToFourCC("FLV "), {{mp3, u"MP3"}, {aac, u"AAC"}}, {{StringToFourCC("FLV1"), u"Sorenson"}}},
      {StringToFourCC("MP4 "), {{aac, u"AAC"}, {high, u"odd"}}, {}},
      {StringToFourCC("WAV "), {}, {}},
  };
  EXPECT_EQ(IndexOfFourCC(table, StringToFourCC("FLV ")), 0);
  EXPECT_EQ(IndexOfFourCC(table, StringToFourCC("WAV ")), 2);
  EXPECT_EQ(IndexOfFourCC(table, StringToFourCC("AVI ")), -1);
  EXPECT_EQ(IndexOfFourCC({}, StringToFourCC("FLV ")), -1);
  EncoderFormatTable ended = table;
  ended.insert(ended.begin() + 1, EncoderFormat{});  // the end marker hides what follows
  EXPECT_EQ(IndexOfFourCC(ended, StringToFourCC("MP4 ")), -1);

  const EncoderFormat& flv = table[0];
  EXPECT_EQ(PickFourCC(&flv, &flv.audio, aac), aac);
  EXPECT_EQ(PickFourCC(&flv, &flv.audio, 0), mp3);
  // A code the format does not list gives its first codec, as 0 does.
  EXPECT_EQ(PickFourCC(&flv, &flv.audio, StringToFourCC("OGG ")), mp3);
  EXPECT_EQ(PickFourCC(&table[1], &table[1].audio, high), aac);  // a high-bit code never matches
  EXPECT_EQ(PickFourCC(&table[2], &table[2].audio, mp3), 0);     // empty list
  EXPECT_EQ(PickFourCC(&flv, nullptr, mp3), 0);
  // Only the first n codecs count, n being the format's audio count.
  EXPECT_EQ(PickFourCC(&table[2], &flv.audio, aac), mp3);
}
