// "TaskList.xml" read piece by piece: a regular file of a sane size only,
// and a UTF-16 file turned into UTF-8 as it comes, so that a long list is
// never held twice over. Called on the user-interface thread, as the task
// list is.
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

// The list's bytes, or for a UTF-16 file (one with a byte-order mark) its
// UTF-8, and then `wide` says which UTF-16 it was; a file of more than
// `maxBytes` is refused (EFBIG). On failure (errno set) `out` holds what was
// read so far.
bool ReadList(const std::string& path, std::string& out, std::optional<pugi::xml_encoding>& wide,
              std::size_t maxBytes = kMaxTaskListBytes);

}  // namespace tasklist
