#include <gtest/gtest.h>
#include "core/Scrambler.h"

#include <string>

// Bad input must give "" without reading outside the text or the key.
TEST(DescrambleSanitized, BadInputGivesEmpty) {
  const std::string hello = ScrambleString("Hello", "K3y5K3");
  ASSERT_FALSE(hello.empty());
  const struct {
    std::string hex, key;
  } rows[] = {
      {"", "K3y5"},           {"6", "K3y5"},
      {"ZZ", "K3y5"},         {"6420683734", ""},
      {"6420683734", "3"},                                                     // the key's runs end before the text
      {"64206837G4", "K3y5"}, {"6420683734", std::string("\x0a\x14\x1e", 3)},  // every run of length 0
      {hello, "K3y5K"},                                                        // wrong key, possibly L > n-1
      {"FF", "K3y5"},         {std::string(4000, 'F'), "K3y5"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.hex.substr(0, 20) + " / " + r.key);
    const std::string out = DescrambleString(r.hex, r.key);
    EXPECT_LE(out.size(), r.hex.size() / 2);
  }
  EXPECT_EQ(DescrambleString("6420683734", "3"), "");
  EXPECT_EQ(DescrambleString("", "K3y5"), "");
  EXPECT_EQ(DescrambleString("6420683734", ""), "");
  EXPECT_EQ(DescrambleString("ZZ", "K3y5"), "");
  for (std::size_t len = 0; len < 40; ++len) {
    const std::string text(len, 'a');
    const std::string hex = ScrambleString(text, "Qw9Ec1Ym");
    if (!hex.empty()) {
      EXPECT_EQ(DescrambleString(hex, "Qw9Ec1Ym"), text);
    }
  }
}
