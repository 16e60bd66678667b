#include "core/TextFormat.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <clocale>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/WideFileUtils.h"
#include "core/FileCopy.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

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

// Names from outside (addresses, stream names, cache and server file names)
// as they are shown and as files are named after them: a control or format
// character (a bidirectional mark, embedding, override or isolate, a
// zero-width space, the byte order mark) is written as its escapes, so
// "\u202Evlf.exe" never reads as "exe.flv"; other characters stay, and so do
// the two joiners that Persian words and emoji sequences are written with.
TEST(TextFormat, ControlAndFormatCharactersInNamesFromOutsideAreWrittenOut) {
  const struct {
    std::string name, shown, title;
  } rows[] = {
      // The right-to-left override of a name that means to read as ".flv".
      {"\xE2\x80\xAEvlf.exe%00x.flv", "%E2%80%AEvlf.exe%00x.flv", "vlf.exe%00x.flv"},
      {"a\xE2\x80\x8E"
       "b\xE2\x80\x8F"
       "c",
       "a%E2%80%8Eb%E2%80%8Fc", "a%E2%80%8Eb%E2%80%8Fc"},                                                // LRM, RLM
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "%E2%80%AA%E2%80%AB%E2%80%AC%E2%80%AD", ""},  // LRE..LRO
      {"x\xE2\x81\xA6y\xE2\x81\xA7z\xE2\x81\xA8w\xE2\x81\xA9", "x%E2%81%A6y%E2%81%A7z%E2%81%A8w%E2%81%A9",
       "x%E2%81%A6y%E2%81%A7z%E2%81%A8w"},               // LRI, RLI, FSI, PDI
      {"z\xE2\x80\x8Bw", "z%E2%80%8Bw", "z%E2%80%8Bw"},  // zero-width space
      // "I want" in Persian: a zero-width non-joiner between its two parts.
      {"\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85",
       "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85",
       "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85"},
      // A family: man, woman and girl joined by zero-width joiners.
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7.flv",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7.flv",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7.flv"},
      // The joiners stay beside what is still written out.
      {"a\xE2\x80\xAE"
       "b\xE2\x80\x8C"
       "c\xE2\x80\x8D"
       "d\xE2\x81\xA0"
       "e",
       "a%E2%80%AEb\xE2\x80\x8C"
       "c\xE2\x80\x8D"
       "d%E2%81%A0e",
       "a%E2%80%AEb\xE2\x80\x8C"
       "c\xE2\x80\x8D"
       "d%E2%81%A0e"},  // an override, the joiners, the word joiner
      {"\xEF\xBB\xBF"
       "bom",
       "%EF%BB%BFbom", "bom"},  // byte order mark
      {"ar\xD8\x9C"
       "b",
       "ar%D8%9Cb", "ar%D8%9Cb"},  // Arabic letter mark
      {"soft\xC2\xAD"
       "hy",
       "soft%C2%ADhy", "soft%C2%ADhy"},  // soft hyphen (Cf too)
      {"c\x01"
       "d\x7F"
       "e\xC2\x85"
       "f",
       "c%01d%7Fe%C2%85f", "c%01d%7Fe%C2%85f"},  // C0, DEL, C1
      {"bad\xFF"
       "byte\xC3",
       "bad%FFbyte%C3", "bad%FFbyte%C3"},  // no UTF-8
      {"Stra\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x8E\xA5",
       "Stra\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x8E\xA5",
       "Stra\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x8E\xA5"},  // letters and symbols stay
      {"100%.flv", "100%.flv", "100%.flv"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ShowableName(r.name), r.shown) << r.name;
    // A file name: the same, but trimmed at both ends as blanks are.
    EXPECT_EQ(CleanVideoTitle(r.name), r.title) << r.name;
    EXPECT_EQ(ShowableName(r.shown), r.shown) << "written out once only: " << r.name;
  }
  for (char32_t c : {U'\u200E', U'\u200F', U'\u202A', U'\u202E', U'\u2066', U'\u2069', U'\u200B', U'\u2060', U'\uFEFF',
                     U'\u061C', U'\u0000', U'\u001F', U'\u007F', U'\u009F'})
    EXPECT_TRUE(IsControlOrFormat(c)) << std::hex << std::uint32_t(c);
  for (char32_t c : {U' ', U'a', U'\u00A0', U'\u00E9', U'\u200C', U'\u200D', U'\u2028', U'\u20AC', U'\U0001F3A5'})
    EXPECT_FALSE(IsControlOrFormat(c)) << std::hex << std::uint32_t(c);
  // A title long enough to be cut: written out first, then cut to 255 bytes.
  const std::string many = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "a\xE2\x80\xAE";
    return s;
  }();
  const std::string cut = CleanVideoTitle(many);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_EQ(cut.find("\xE2\x80\xAE"), std::string::npos);
}

// Every place that shortens a name cuts it by one rule: between whole
// characters, never inside the escapes of one character, never after a
// joiner, the extension kept. The places: the title cut (a file name made
// from a title or a listed name), the pop-up's "first 20...last 10" and the
// name a copy is placed under (the title's stem, cut to make room for
// ".flv" and a counter, written for real).
TEST(TextFormat, EveryPlaceThatShortensANameCutsItByOneRule) {
  const std::string zwj = "\xE2\x80\x8D", man = "\xF0\x9F\x91\xA8", woman = "\xF0\x9F\x91\xA9",
                    girl = "\xF0\x9F\x91\xA7", boy = "\xF0\x9F\x91\xA6", rlo = "%E2%80%AE";
  const std::string family = man + zwj + woman + zwj + girl;
  const std::string L240(240, 'L'), P238(238, 'P'), E236(236, 'E');
  const struct {
    std::string name, title, popup, placed;
  } rows[] = {
      // A right-to-left override written out in a listed name, cut inside
      // its escapes at the copy ("LLL...L%E2%.flv"); the title kept no
      // extension ("...gnp.fl").
      {L240 + rlo + "gnp.flv", L240 + rlo + "gn.flv", std::string(20, 'L') + "...gnp.flv", L240 + ".flv"},
      // The same escapes as the address carried them ("PPP...P%E2%80.flv").
      {P238 + rlo + "gnp.flv", P238 + rlo + "gnp.flv", std::string(20, 'P') + "...gnp.flv", P238 + ".flv"},
      // A family cut after its first joiner ("...\u200d.flv").
      {E236 + family + ".flv", E236 + man + zwj + woman + ".flv", std::string(20, 'E') + "...E" + family + ".flv",
       E236 + man + ".flv"},
      // The pop-up: the last 10 of "...ab%E2%80%AE.flv" were "%80%AE.flv".
      {"http://v.example/media/video/ab" + rlo + ".flv", "http" + std::string("v.examplemediavideoab") + rlo + ".flv",
       "http://v.example/med....flv", "http" + std::string("v.examplemediavideoab") + rlo + ".flv"},
      {std::string(15, 'a') + rlo + std::string(20, 'b') + ".flv",
       std::string(15, 'a') + rlo + std::string(20, 'b') + ".flv",
       std::string(15, 'a') + "..." + std::string(6, 'b') + ".flv",
       std::string(15, 'a') + rlo + std::string(20, 'b') + ".flv"},
      // A joiner at the end of the pop-up's start or the start of its end.
      {std::string(18, 'a') + man + zwj + woman + std::string(20, 'b') + ".flv",
       std::string(18, 'a') + man + zwj + woman + std::string(20, 'b') + ".flv",
       std::string(18, 'a') + man + "..." + std::string(6, 'b') + ".flv",
       std::string(18, 'a') + man + zwj + woman + std::string(20, 'b') + ".flv"},
      {std::string(30, 'a') + family + zwj + boy + ".flv", std::string(30, 'a') + family + zwj + boy + ".flv",
       std::string(20, 'a') + "..." + woman + zwj + girl + zwj + boy + ".flv",
       std::string(30, 'a') + family + zwj + boy + ".flv"},
      // The title cut of an address with its own escapes, and of a name
      // whose extension would be cut.
      {std::string(250, 'a') + rlo, std::string(250, 'a'), std::string(20, 'a') + "...a" + rlo, std::string(248, 'a')},
      {std::string(252, 'a') + ".flv", std::string(251, 'a') + ".flv",
       std::string(20, 'a') + "..." + std::string(6, 'a') + ".flv", std::string(244, 'a') + ".flv"},
  };
  testsupport::ScratchDir src, out;
  std::ofstream(src / "s.flv") << "FLV s";
  TFileInfoNode node;
  node.FileName = "s.flv";
  node.Folder = src.path().string() + "/";
  for (const auto& r : rows) {
    EXPECT_EQ(CleanVideoTitle(r.name), r.title) << r.name;
    EXPECT_EQ(ShortenForDisplay(Utf8ToWide(r.name)), r.popup) << r.name;
    const bool flv = r.title.size() > 4 && r.title.substr(r.title.size() - 4) == ".flv";
    std::atomic<bool> cancel{false};
    const TCopyResult copy = CopyBody(node, out.path().string(), flv ? r.title.substr(0, r.title.size() - 4) : r.title,
                                      flv ? ".flv" : "", cancel);
    ASSERT_EQ(copy.outcome, TCopyResult::Copied) << copy.error;
    EXPECT_EQ(fs::path(copy.target).filename().string(), r.placed) << r.name;
    fs::remove(copy.target);
  }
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
      // Cut to 255 bytes after writing out: between whole characters' escapes.
      {std::string(251, 'a') + "\xE2\x80\xAE" + "z", std::string(251, 'a')},
      {std::string(246, 'a') + "\xE2\x80\xAE" + "z", std::string(246, 'a') + "%E2%80%AE"},
      {std::string(250, 'a') + "\x01\x01\x01" + "z", std::string(250, 'a') + "%01"},
      {std::string(251, 'a') + "\xFF\xFE\xFD", std::string(251, 'a') + "%FF"},  // bytes that are no UTF-8, one by one
      {std::string(250, 'a') + " \xE2\x80\xAE" + "b", std::string(250, 'a')},   // the blank left at the end goes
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
