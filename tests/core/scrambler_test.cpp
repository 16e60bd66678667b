#include "core/Scrambler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

TEST(Scrambler, ReverseBytes) {
  std::uint8_t b[] = {1, 2, 3, 4, 5};
  ReverseBytes(b, 4);
  EXPECT_EQ(std::vector<std::uint8_t>(b, b + 5), (std::vector<std::uint8_t>{4, 3, 2, 1, 5}));
  ReverseBytes(b, 1);
  ReverseBytes(b, 0);
  ReverseBytes(nullptr, 3);
  EXPECT_EQ(b[0], 4);
}

TEST(Scrambler, DescrambleFixedVector) {
  EXPECT_EQ(DescrambleString("6420683734", "K3y5"), "Home");
  EXPECT_EQ(ScrambleString("Home", "K3y5"), "6420683734");
  EXPECT_EQ(DescrambleString("6420683734"
                             "7",
                             "K3y5"),
            "Home");  // odd trailing digit ignored
}

TEST(Scrambler, ScrambleRoundTrips) {
  const std::string key = "Qw9Ec1Ym7Ox3Tz5Kv8Gs2Ha6Jd";
  const struct {
    std::string text;
    std::size_t padding;
  } rows[] = {
      {"https://www.quarrow.example/", 0},
      {"http://example.org/support?x=1&y=2", 0},
      {"x", 0},
      {"x", 7},
      {"www.quarrow.example", 20},
      {std::string(120, 'u'), 0},
      {"\xC3\xBC"
       "ber",
       3},  // UTF-8 bytes pass through
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const std::string hex = ScrambleString(r.text, key, r.padding);
    ASSERT_EQ(hex.size(), 2 * (r.text.size() + r.padding + 1));
    EXPECT_EQ(DescrambleString(hex, key), r.text);
  }
  // A short key: the runs cannot cover a long text, so nothing is produced.
  EXPECT_EQ(ScrambleString(std::string(100, 'a'), "K3y5"), "");
  EXPECT_EQ(ScrambleString("abc", ""), "");
}

TEST(Scrambler, DescrambleErrorRows) {
  const std::string key = "K3y5";
  const std::string longer = ScrambleString("Home", key, 4);  // n-1 = 8 > L
  ASSERT_EQ(DescrambleString(longer, key), "Home");
  const struct {
    std::string hex, key, expected;
  } rows[] = {
      {"", key, ""},
      {"6", key, ""},
      {"ZZ", key, ""},
      {"64206837zz", key, ""},
      {"6420683734", "", ""},
      {"6420683734", "3", ""},   // one run of 1 byte, then the key is spent
      {"6420683734", "\n", ""},  // a run of 0 and then the key is spent
      {"34", key, ""},           // n = 1: no characters
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.hex + " / " + r.key);
    EXPECT_EQ(DescrambleString(r.hex, r.key), r.expected);
  }
  // L above n-1 is cut to n-1: a last byte saying "L = k + 100".
  const std::string hex = ScrambleString("abcd", key);
  EXPECT_EQ(DescrambleString(hex.substr(0, 8) + "50", key).size(), 4u);
}
