/*
 * Exercises the UTF-16 path, copy, command-line and file helpers through their results: tables of
 * paths, bounded copies beside guard characters, a loop over command lines, and files in a scratch
 * folder. The tests share no state, and the file tests build their names with wide(), which turns
 * a path below the scratch folder into UTF-16. One check runs in a child process, because a
 * program's arguments are set by whoever starts it.
 */
#include "common/WideFileUtils.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct TempDir : testsupport::ScratchDir {
  TempDir() : testsupport::ScratchDir("wfu") {}
  std::u16string wide(const std::string& rel) const { return Utf8ToWide((path() / rel).string()); }
};

}  // namespace

TEST(WideFileUtils, PathRoutines) {
  struct Row {
    std::u16string name, ext, changed, path, file, extOf;
  };
  // An extension starts at the last dot after the last slash. In "/a.b/c" the only dot belongs to
  // the folder, so the extension is empty and a change appends: "/a.b/c.mp4". A lone dot at the
  // end counts as an extension and is replaced, not doubled.
  const Row rows[] = {
      {u"/a.b/c", u".mp4", u"/a.b/c.mp4", u"/a.b/", u"c", u""},
      {u"/a.b/c.", u".mp4", u"/a.b/c.mp4", u"/a.b/", u"c.", u"."},
      {u"/a.b/c.flv", u".mp4", u"/a.b/c.mp4", u"/a.b/", u"c.flv", u".flv"},
      {u"c.tar.gz", u".zip", u"c.tar.zip", u"", u"c.tar.gz", u".gz"},
      {u"x:\\y.flv", u"", u"x:\\y", u"", u"x:\\y.flv", u".flv"},  // ":" and "\" are plain characters
      {u"/dir/", u".mp4", u"/dir/.mp4", u"/dir/", u"", u""},
      {u"", u".mp4", u".mp4", u"", u"", u""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(WideToUtf8(r.name));
    EXPECT_EQ(WideChangeFileExt(r.name, r.ext), r.changed);
    EXPECT_EQ(WideExtractFilePath(r.name), r.path);
    EXPECT_EQ(WideExtractFileName(r.name), r.file);
    EXPECT_EQ(WideExtractFileExt(r.name), r.extOf);
  }
  EXPECT_EQ(WideIncludeTrailingBackslash(u""), u"/");
  EXPECT_EQ(WideIncludeTrailingBackslash(u"/a/"), u"/a/");
  EXPECT_EQ(WideIncludeTrailingBackslash(u"/a"), u"/a/");
  // Positions count from 1: in "/a/" position 3 is the last slash and 2 the letter. 0 and 4 lie
  // outside the text and must give false.
  EXPECT_TRUE(WideIsPathDelimiter(u"/a/", 3));
  EXPECT_FALSE(WideIsPathDelimiter(u"/a/", 2));
  EXPECT_FALSE(WideIsPathDelimiter(u"/a/", 4));
  EXPECT_FALSE(WideIsPathDelimiter(u"/a/", 0));
  EXPECT_FALSE(WideIsPathDelimiter(u"a\\", 2));

  // The explicit length keeps the NUL and the "b" behind it in the string. Results count from 1,
  // with 0 for no match, so the slash at index 1 gives 2; a match on the NUL would give 3.
  const std::u16string withNul(u"a/\0b", 4);
  EXPECT_EQ(WideLastDelimiter(u"/", withNul), 2u);
  EXPECT_EQ(WideLastDelimiter(std::u16string_view(u"\0/", 2), withNul), 2u);  // the NUL never matches
  EXPECT_EQ(WideLastDelimiter(u"/", u"abc"), 0u);

  const char16_t text[] = u"ab/c";
  EXPECT_EQ(WideStrScan(text, u'/'), text + 2);
  // Looking for the null character finds the terminator itself, at index 4, instead of giving a
  // null pointer.
  EXPECT_EQ(WideStrScan(text, u'\0'), text + 4);
  EXPECT_EQ(WideStrScan(text, u'x'), nullptr);
}

TEST(WideFileUtils, BoundedCopiesKeepTheGuard) {
  char16_t buf[8];
  std::fill(std::begin(buf), std::end(buf), u'#');
  // The limit of 3 leaves out the terminator: "abc" fills buf[0] to buf[2], the terminator goes
  // into buf[3], and buf[4] is the first element that must stay untouched.
  WideStrLCopy(buf, u"abcdef", 3);
  EXPECT_EQ(std::u16string(buf), u"abc");
  EXPECT_EQ(buf[4], u'#');

  std::fill(std::begin(buf), std::end(buf), u'#');
  // A text shorter than the limit is not padded: the terminator lands in buf[2] and buf[3] keeps
  // its guard.
  WideStrPLCopy(buf, u"xy", 3);
  EXPECT_EQ(std::u16string(buf), u"xy");
  EXPECT_EQ(buf[3], u'#');

  struct {
    char16_t field[4];
    char16_t guard[2];
  } rec;
  std::fill(std::begin(rec.guard), std::end(rec.guard), u'#');
  // The call passes no limit, so it has to come from the array's type: four elements hold three
  // characters and the terminator. The guard follows the field in the struct and would show a
  // longer write.
  WideStrPCopy(rec.field, u"a long text that does not fit");
  EXPECT_EQ(std::u16string(rec.field), u"a l");
  EXPECT_EQ(rec.guard[0], u'#');
  WideStrPCopy(rec.field, u"");
  EXPECT_EQ(rec.field[0], u'\0');
}

TEST(WideFileUtils, GetParamStrSplitsLikeTheCommandLine) {
  const std::u16string big(5000, u'x');
  struct Row {
    std::u16string line;
    std::vector<std::u16string> args;
  };
  // Quotes may open inside a word and join its parts, and a missing closing quote runs to the end
  // of the line. Quoted empty arguments are passed over. An argument is cut to 4096 characters,
  // but its remainder is still consumed, so the following one is "next" and not the leftover 904
  // characters.
  const std::vector<Row> rows = {
      {u"prog \"\" \"a b\" word", {u"prog", u"a b", u"word"}},
      {u"  \"/p/my file.flv\" \"/q/x.flv\"", {u"/p/my file.flv", u"/q/x.flv"}},
      {u"a\"b c\"d e", {u"ab cd", u"e"}},
      {u"\"unterminated x", {u"unterminated x"}},
      {u"\t\r\n", {}},
      {u"\"\"\"\"", {}},
      {big + u" next", {big.substr(0, 4096), u"next"}},
      {u"\"" + big + u"\" next", {big.substr(0, 4096), u"next"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(WideToUtf8(r.line.substr(0, 40)));
    std::vector<std::u16string> got;
    std::u16string arg;
    // Each call returns the place where the next one goes on. An empty arg is the only end signal,
    // which is why the parser must skip empty arguments: stopping at one would lose the words
    // after it.
    for (const char16_t* p = WideGetParamStr(r.line.c_str(), arg); !arg.empty(); p = WideGetParamStr(p, arg)) {
      got.push_back(arg);
    }
    EXPECT_EQ(got, r.args);
  }
}

TEST(WideFileUtils, ParamStrAndModuleName) {
  const std::string exe = AnsiGetModuleFileName();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), '/');
  EXPECT_EQ(WideParamStr(0), Utf8ToWide(exe));
  EXPECT_EQ(WideGetModuleFileName(), Utf8ToWide(exe));
  // The slash stays in the folder text, so file names can be appended directly.
  const std::string folder = exe.substr(0, exe.rfind('/') + 1);
  EXPECT_EQ(AppFilePath("x.bmp"), folder + "x.bmp");
  EXPECT_EQ(AppSubFilePath("Skin", "a.bmp"), std::make_pair(folder + "Skin", folder + "Skin/a.bmp"));
  // An index past the last argument gives empty text.
  EXPECT_EQ(WideParamStr(10000), u"");
}

// The child (paramstr_child.cpp) checks its own arguments.
TEST(WideFileUtils, ParamStrOfAChild) {
  platform::SpawnOptions o;
  o.program = (fs::path(AnsiGetModuleFileName()).parent_path() / "widefileutils_paramstr_child").string();
  // The arguments include an empty one, one with a space and one with a two-byte UTF-8 letter.
  o.args = {"first", "", "a b", "w\xC3\xB6rd"};
  auto child = platform::Spawn(o);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->waitOrKill(std::chrono::seconds(60)), 0);
}

TEST(WideFileUtils, FileSystem) {
  TempDir t;
  EXPECT_TRUE(WideCreateDir(t.wide("sub")));
  EXPECT_FALSE(WideCreateDir(t.wide("sub")));   // exists already
  EXPECT_FALSE(WideCreateDir(t.wide("x/y")));   // one level only
  EXPECT_FALSE(WideFileExists(t.wide("sub")));  // a folder is not a file
  // The directory bit is masked out, so other bits may be set beside it; the plain file further
  // down must equal FILE_ATTRIBUTE_NORMAL exactly.
  EXPECT_EQ(WideFileGetAttr(t.wide("sub")) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(WideFileGetAttr(t.wide("none")), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(WideFileExists(t.wide("none")));

  const std::u16string name = t.wide("Ünïcode file.flv");
  const int fd = WideFileCreate(name);
  ASSERT_GE(fd, 0);
  // With close-on-exec set, a program started later by exec does not inherit the open file.
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ::close(fd);
  EXPECT_TRUE(WideFileExists(name));
  EXPECT_EQ(WideFileGetAttr(name), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(fs::file_size(t.path() / "Ünïcode file.flv"), 3u);
  const int again = WideFileCreate(name);  // truncates
  ASSERT_GE(again, 0);
  ::close(again);
  EXPECT_EQ(fs::file_size(t.path() / "Ünïcode file.flv"), 0u);

  std::ofstream(t.path() / ".hidden") << "x";
  EXPECT_TRUE(WideFileGetAttr(t.wide(".hidden")) & FILE_ATTRIBUTE_HIDDEN);
  if (::geteuid() != 0) {  // root may write anywhere
    ::chmod((t.path() / ".hidden").c_str(), 0444);
    // The name still begins with a dot, so the hidden bit may be set as well; only the read-only
    // bit is tested.
    EXPECT_TRUE(WideFileGetAttr(t.wide(".hidden")) & FILE_ATTRIBUTE_READONLY);
  }
}

TEST(WideFileUtils, Utf8RoundTrip) {
  // One character each of 1, 2, 3 and 4 bytes; the last needs a surrogate pair, so the wide text
  // has five units.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC";  // a é € 🎬
  const std::u16string wide = Utf8ToWide(text);
  EXPECT_EQ(wide, u"a\u00e9\u20ac\U0001F3AC");
  EXPECT_EQ(WideToUtf8(wide), text);
  EXPECT_EQ(Utf8ToWide("\xC3"), u"\uFFFD");                      // cut sequence
  // Each of the three invalid bytes gives its own replacement character.
  EXPECT_EQ(Utf8ToWide("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}
