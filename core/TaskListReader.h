// "TaskList.xml" read piece by piece: a regular file of a sane size only,
// and its text turned into UTF-8 as it comes, from whatever encoding its
// byte-order mark or declaration names, so that a long list is never held
// twice over and the XML parser only ever reads UTF-8. Called on the
// user-interface thread, as the task list is.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace tasklist {

// The most a start reads, measured on the file's bytes: a task the program
// writes takes about 1.5 KB in UTF-16, so this holds some 170,000 of them;
// anything far larger is not a task list. A UTF-16 file is held as its UTF-8,
// about half its size.
inline constexpr std::size_t kMaxTaskListBytes = 256u << 20;

struct ListText {
  // UTF-8 when `read` is set; otherwise the file's bytes as they are, whose
  // encoding the XML parser finds (UTF-16 or UTF-32 without a mark, UTF-32).
  std::string text;
  // The encoding the file was read in: UTF-16 (either order) for a UTF-16
  // file with its mark, UTF-8 for UTF-8 and for any encoding converted.
  std::optional<pugi::xml_encoding> read;
  // Why the file could not be read: the read failed, its encoding is one
  // nothing here converts, or its bytes are not valid in that encoding.
  std::string why;
};

// A file of more than `maxBytes` is not read (EFBIG).
bool ReadList(const std::string& path, ListText& list, std::size_t maxBytes = kMaxTaskListBytes);

}  // namespace tasklist
