#include "core/TextFormat.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <clocale>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/WideFileUtils.h"
#include "platform/Process.h"

namespace fs = std::filesystem;

namespace {

bool IsValidUtf8(const std::string& s) { return WideToUtf8(Utf8ToWide(s)) == s; }

void CheckFormattingTables() {
  const struct {
    std::int64_t bytes;
    const char* text;
  } sizes[] = {
      {0, "0"},         {1023, "1023Byte"},    {1024, "1KB"},      {1536, "1.5KB"},
      {1048576, "1MB"}, {1610612736, "1.5GB"}, {3LL << 30, "3GB"}, {(5LL << 30) + (1LL << 29), "5.5GB"},
  };
  for (const auto& r : sizes) EXPECT_EQ(FormatSize(r.bytes), r.text) << r.bytes;

  EXPECT_EQ(TrimTrailingZeros("1.500"), "1.5");
  EXPECT_EQ(TrimTrailingZeros("2.0 "), "2");
  EXPECT_EQ(TrimTrailingZeros("100"), "100");
  EXPECT_EQ(TrimTrailingZeros("1,50"), "1,50");

  const struct {
    double x;
    const char* text;
  } floats[] = {{23.976, "23.97"},         {25, "25"},     {0.5, "0.5"}, {-1, ""}, {0.1 + 0.2, "0.3"},
                {30000.0 / 1001, "29.97"}, {12.5, "12.5"}, {0, "0"}};
  for (const auto& r : floats) EXPECT_EQ(FormatFloat2(r.x), r.text) << r.x;

  // Total minutes: an hour-long preview must not read "02:05".
  EXPECT_EQ(FormatMinSec(3725), "62:05");
  EXPECT_EQ(FormatMinSec(65), "01:05");
  EXPECT_EQ(FormatMinSec(0), "00:00");

  const struct {
    const char* text;
    double rate;
  } rates[] = {
      {"25 fps", 25},
      {"29.97 fps", 30000.0 / 1001},
      {"23.976", 24000.0 / 1001},
      {"59.94", 30},
      {"1.2.3", 0},
      {"abc", 0},
      {"", 0},
      {".5", 0.5},
      {".", 0},
      {"25.", 25},
      {"25.0", 25},
      {"5.0", 5},
      {"9.99", 10000.0 / 1001},
      {"12.5 fps", 12.5},
      {"15", 15},
      {"99999999999999999999999999999999", 30},
      {"1.00000000000000000000000000000001", 1},
      {"0.0000000000000000000000000000001", 0},
  };
  for (const auto& r : rates) EXPECT_DOUBLE_EQ(ParseFrameRate(r.text), r.rate) << r.text;
  EXPECT_EQ(ParseFrameRate(std::string(400, '9') + ".5"), 30);
  EXPECT_EQ(ParseFrameRate("0." + std::string(400, '0') + "1"), 0);
}

}  // namespace

TEST(TextFormat, Tables) { CheckFormattingTables(); }

TEST(TextFormat, ShortenForDisplay) {
  const std::u16string t35(35, u'a');
  EXPECT_EQ(ShortenForDisplay(t35), std::string(35, 'a'));
  std::u16string t36 = u"0123456789abcdefghijKLMNOPQRSTUVWXYZ";
  ASSERT_EQ(t36.size(), 36u);
  EXPECT_EQ(ShortenForDisplay(t36), "0123456789abcdefghij...QRSTUVWXYZ");
  // Code points, not UTF-16 units: a pair is never cut.
  std::u16string emoji;
  for (int i = 0; i < 40; ++i) emoji += u"\U0001F3AC";
  const std::string shortened = ShortenForDisplay(emoji);
  EXPECT_TRUE(IsValidUtf8(shortened));
  EXPECT_EQ(Utf8ToWide(shortened).size(), 2u * 30 + 3);
  EXPECT_EQ(ShortenForDisplay(u"\u00e9t\u00e9"), "\xC3\xA9t\xC3\xA9");
}

TEST(TextFormat, CleanVideoTitle) {
  const struct {
    std::string title, result;
  } rows[] = {
      {"", ""},
      {"YouTube - My clip", "My clip"},
      {"  &quotquoted&quot  ", "quoted"},
      {"a\\b/c:d*e?f\"g<h>i|j", "abcdefghij"},
      {"Error", ""},
      {" Error ", "Error"},
      {"\t\x01 title \x02", "title"},
      {"YouTube -Error", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(CleanVideoTitle(r.title), r.result) << r.title;
  EXPECT_EQ(SanitizeFileName("a:b"), "ab");

  const std::string ascii(300, 'x');
  EXPECT_EQ(CleanVideoTitle(ascii).size(), 255u);
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\xC3\xA9";  // 300 bytes of é
  const std::string cut = CleanVideoTitle(wide);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_EQ(cut.size(), 254u);
  EXPECT_TRUE(IsValidUtf8(cut));
}

namespace {

// A locale whose decimal separator is a comma: an installed one, or one
// built once from the system's locale sources and kept beside the test.
bool UseCommaLocale() {
  auto tryIt = [] { return std::setlocale(LC_ALL, "de_DE.UTF-8") && std::localeconv()->decimal_point[0] == ','; };
  if (tryIt()) return true;
  const fs::path kept = fs::path(AnsiGetModuleFileName()).parent_path() / "comma-locale";
  if (!fs::exists(kept / "de_DE.UTF-8")) {
    if (!fs::exists("/usr/share/i18n/locales/de_DE")) return false;
    std::string tmpl = (kept.parent_path() / "comma-locale-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return false;
    platform::SpawnOptions o;
    o.program = "localedef";
    o.args = {"-i", "de_DE", "-f", "UTF-8", tmpl + "/de_DE.UTF-8"};
    o.stdoutToNull = o.stderrToNull = true;
    auto child = platform::Spawn(o);
    const bool built = child && child->waitOrKill(std::chrono::seconds(60)) == 0;
    std::error_code ec;
    if (built) fs::rename(tmpl, kept, ec);  // another run may have won; either copy will do
    fs::remove_all(tmpl, ec);
    if (!fs::exists(kept / "de_DE.UTF-8")) return false;
  }
  ::setenv("LOCPATH", kept.c_str(), 1);
  return tryIt();
}

}  // namespace

TEST(TextFormat, TablesUnderCommaLocale) {
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  const bool comma = UseCommaLocale();
  if (comma) CheckFormattingTables();
  std::setlocale(LC_ALL, previous.c_str());
  ::unsetenv("LOCPATH");
  if (!comma) GTEST_SKIP() << "no locale with a decimal comma is available";
}
