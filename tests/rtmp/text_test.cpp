// The text helpers: a UTF-8 text cut to fit a caller's buffer.
#include <gtest/gtest.h>

#include <string>

#include "rtmp/Text.h"

namespace {

TEST(Utf8FitLength, CutsOnlyBetweenCharacters) {
  struct Row {
    const char* text;
    std::size_t room;
    std::size_t fit;
  };
  // The escapes are written out as UTF-8: "é" is two bytes, "€" three,
  // the emoji four.
  const Row rows[] = {
      {"NetStream.Play.StreamNotFound", 7, 7},
      {"NetStream.Play.StreamNotFound", 64, 29},
      {"caf\u00E9", 4, 3},  // é cut after its first byte
      {"caf\u00E9", 5, 5},
      {"a\u20ACb", 2, 1},  // € cut after one byte, then after two
      {"a\u20ACb", 3, 1},
      {"a\u20ACb", 4, 4},
      {"\U0001F600x", 3, 0},  // a four-byte character that cannot fit at all
      {"\U0001F600x", 4, 4},
      {"\u6D41\u304C", 5, 3},
      {"abc", 0, 0},
      {"\x80\x80\x80\x80\x80\x80", 4, 4},  // stray bytes: no character to keep whole
      {"ab\x80\x80\x80\x80\u00E9", 6, 6},
  };
  for (const Row& r : rows) EXPECT_EQ(tidepull::Utf8FitLength(r.text, r.room), r.fit) << r.text << " in " << r.room;
}

}  // namespace
