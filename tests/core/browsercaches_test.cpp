// The picker's readers of the browsers' disk caches: Firefox cache2 and
// Chromium simple-cache entries around FLV files made by ffmpeg.
#include <gtest/gtest.h>

#include <atomic>

#include "core/BrowserCaches.h"
#include "core/FileCopy.h"
#include "tests/core/FlvFixtures.h"

using namespace flvfix;
using mediatest::ReadFile;
using mediatest::ScratchDir;
using mediatest::WriteFile;

TEST(BrowserCaches, GiveTheFlvBodiesOfFirefoxAndChromiumEntries) {
  const Clips& clips = SharedClips();
  ASSERT_TRUE(clips.ok);
  ScratchDir home;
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
  ASSERT_EQ(found.size(), 2u);
  for (const auto& n : found) {
    EXPECT_FALSE(n.WholeFile);
    EXPECT_TRUE(fs::exists(n.Path()));
    // The body copied out is byte-identical to the file ffmpeg made.
    ScratchDir out;
    std::atomic<bool> cancel{false};
    const TCopyResult r = CopyBody(n, out.path().string(), "body", ".flv", cancel);
    ASSERT_EQ(r.outcome, TCopyResult::Copied) << r.error;
    const std::string copied = ReadFile(r.target);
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
TEST(BrowserCaches, ChromiumEntryWithoutItsSecondEndRecordIsRefused) {
  const std::string body("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13);
  const std::string good = ChromiumEntry(body, "http://v.example/a.flv");
  // From the end: stream 0's record (24), the key's hash (32), stream 0 (43), stream 1's record (24).
  const std::size_t stream1Record = good.size() - 24 - 32 - 43 - 24;
  const std::size_t stream0Size = good.size() - 24 + 16;
  std::string noMagic = good, sizeOff = good;
  noMagic[stream1Record] = '\0';
  sizeOff[stream0Size] = 42;  // stream 0 said one byte shorter than it is
  ScratchDir dir;
  TFileInfoNode node;
  WriteFile(dir / "good_0", good);
  ASSERT_TRUE(ReadChromiumCacheEntry(dir / "good_0", node));
  EXPECT_EQ(node.Size, std::int64_t(body.size()));
  for (const auto& [name, bytes] :
       {std::pair<std::string, std::string>{"nomagic_0", noMagic}, {"sizeoff_0", sizeOff}}) {
    WriteFile(dir / name, bytes);
    EXPECT_FALSE(ReadChromiumCacheEntry(dir / name, node)) << name;
  }
}

TEST(BrowserCaches, RootFollowsTheSettingThenXdgCacheHome) {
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

// Firefox keeps addresses percent-encoded; the list shows the name decoded.
// What is not UTF-8, or would be a control character or a folder separator
// in the copy's name, stays as it was written.
TEST(BrowserCaches, PercentEscapesAreDecodedWhereTheySpellUtf8) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Stra%C3%9Fe.flv",
       "Stra\xC3\x9F"
       "e.flv"},
      {"Stra%c3%9fe.flv",
       "Stra\xC3\x9F"
       "e.flv"},  // either case of hex
      {"a%20b.flv", "a b.flv"},
      {"%E2%82%AC%F0%9F%8E%A5.flv", "\xE2\x82\xAC\xF0\x9F\x8E\xA5.flv"},  // 3 and 4 bytes
      {"100%.flv", "100%.flv"},                                           // no digits after
      {"a%2.flv", "a%2.flv"},                                             // one digit
      {"a%zz.flv", "a%zz.flv"},
      {"end%", "end%"},
      {"end%C3", "end%C3"},                                      // a character cut short
      {"%C3%28.flv", "%C3(.flv"},                                // a lead byte without its follower
      {"%9F.flv", "%9F.flv"},                                    // a follower alone
      {"%C0%AF.flv", "%C0%AF.flv"},                              // overlong "/"
      {"%ED%A0%80.flv", "%ED%A0%80.flv"},                        // a surrogate
      {"%F4%90%80%80.flv", "%F4%90%80%80.flv"},                  // above U+10FFFF
      {"%FF%C3%9F.flv", "%FF\xC3\x9F.flv"},                      // the bad byte alone stays
      {"a%2Fb.flv", "a%2Fb.flv"},                                // a folder separator
      {"a%00b%0A%7F.flv", "a%00b%0A%7F.flv"},                    // control characters
      {"%C2%85.flv", "%C2%85.flv"},                              // a C1 control character
      {"%E2%80%AEvlf.exe%00x.flv", "%E2%80%AEvlf.exe%00x.flv"},  // format characters: a right-to-left override,
      {"a%E2%80%8Fb%E2%81%A6c%E2%80%8B.flv", "a%E2%80%8Fb%E2%81%A6c%E2%80%8B.flv"},  // a mark, an isolate, a zero width
      {"%EF%BB%BF%D8%9C%C3%A9.flv", "%EF%BB%BF%D8%9C\xC3\xA9.flv"},  // the byte order mark, the Arabic letter mark
      {"%25C3%259F.flv", "%C3%9F.flv"},                              // decoded once only
      {"plain.flv", "plain.flv"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodePercentEscapes(c.in), c.want) << c.in;
}

TEST(BrowserCaches, AnEntrysNameIsShownDecoded) {
  const std::string body("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13);
  ScratchDir dir;
  WriteFile(dir / "0A1B2C3D", FirefoxEntry(body, "http://v.example/v/Stra%C3%9Fe%20%FF.flv?x=%C3%9F"));
  WriteFile(dir / "c_0", ChromiumEntry(body, "http://v.example/%E2%82%AC.flv"));
  TFileInfoNode node;
  ASSERT_TRUE(ReadFirefoxCacheEntry(dir / "0A1B2C3D", node));
  EXPECT_EQ(node.ShownName,
            "Stra\xC3\x9F"
            "e %FF.flv");
  ASSERT_TRUE(ReadChromiumCacheEntry(dir / "c_0", node));
  EXPECT_EQ(node.ShownName, "\xE2\x82\xAC.flv");
}

// An entry is listed, and its copy named, by its name as a name from outside
// is shown: a control or format character in the key, escaped or not, is
// written out and never turns or hides the rest of the name.
TEST(BrowserCaches, FormatCharactersInAKeyAreWrittenOutInTheListedName) {
  const std::string body("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13);
  const struct {
    std::string key, shown;
  } rows[] = {
      {"http://v.example/a/%E2%80%AEvlf.exe%00x.flv", "%E2%80%AEvlf.exe%00x.flv"},
      {"http://v.example/a/\xE2\x80\xAEvlf.exe.flv", "%E2%80%AEvlf.exe.flv"},  // not escaped in the key
      {"http://v.example/\xE2\x81\xA7i\xE2\x81\xA9%E2%80%8E.flv?q", "%E2%81%A7i%E2%81%A9%E2%80%8E.flv"},
      {"http://v.example/\xEF\xBB\xBF\x01\xC2\x85.flv", "%EF%BB%BF%01%C2%85.flv"},
      {"http://v.example/Stra%C3%9Fe.flv",
       "Stra\xC3\x9F"
       "e.flv"},
  };
  ScratchDir dir;
  for (const auto& r : rows) {
    WriteFile(dir / "0A1B2C3D", FirefoxEntry(body, r.key));
    WriteFile(dir / "c_0", ChromiumEntry(body, r.key));
    TFileInfoNode node;
    ASSERT_TRUE(ReadFirefoxCacheEntry(dir / "0A1B2C3D", node)) << r.key;
    EXPECT_EQ(node.Title(), r.shown) << r.key;
    ASSERT_TRUE(ReadChromiumCacheEntry(dir / "c_0", node)) << r.key;
    EXPECT_EQ(node.Title(), r.shown) << r.key;
  }
}

// A plain FLV file put among Firefox's entries by hand ends in the size of
// its last tag, which reads as a body length; an entry without the NUL after
// its key does not hold together either. Neither is an entry: the scan lists
// each whole under its own name, never a piece cut from it.
TEST(BrowserCaches, AFileAmongTheEntriesThatIsNoEntryIsListedWhole) {
  const Clips& clips = SharedClips();
  ASSERT_TRUE(clips.ok);
  const std::string h264 = ReadFile(clips.h264);
  const std::string url = "http://v.example/clip.flv";
  std::string noKeyEnd = FirefoxEntry(h264, url);
  const std::size_t keyEnd = h264.size() + 4 + 2 + 32 + std::string("a,:").size() + url.size();
  ASSERT_EQ(noKeyEnd[keyEnd], '\0');
  noKeyEnd[keyEnd] = 'x';
  ScratchDir home;
  const fs::path ff = home / "mozilla/firefox/p.default/cache2/entries";
  fs::create_directories(ff);
  WriteFile(ff / "plain.flv", h264);
  WriteFile(ff / "0A1B2C3D", noKeyEnd);
  TFileInfoNode node;
  for (const char* name : {"plain.flv", "0A1B2C3D"}) EXPECT_FALSE(ReadFirefoxCacheEntry(ff / name, node)) << name;
  const TFileInfoNodeArray found = ScanBrowserCaches(BrowserCacheFolders(home.path()));
  ASSERT_EQ(found.size(), 2u);
  for (const TFileInfoNode& n : found) {
    EXPECT_TRUE(n.WholeFile) << n.FileName;
    EXPECT_EQ(n.Title(), n.FileName);
    EXPECT_EQ(n.Size, std::int64_t(fs::file_size(n.Path()))) << n.FileName;
    ScratchDir out;
    std::atomic<bool> cancel{false};
    const TCopyResult r = CopyBody(n, out.path().string(), "copy", ".flv", cancel);
    ASSERT_EQ(r.outcome, TCopyResult::Copied) << r.error;
    EXPECT_EQ(ReadFile(r.target), ReadFile(n.Path())) << n.FileName;
  }
}
