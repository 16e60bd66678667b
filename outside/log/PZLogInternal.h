// Helpers shared by the parts of the log and settings library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pzlog {

std::string ProgramPath();    // the running program's file, "" when unknown
std::string ProgramFolder();  // its folder with a trailing '/'
// An absolute name as it stands; a relative one under ProgramFolder().
std::string ResolvePath(std::string_view name);
// The whole of a regular file of at most `maxBytes`, never from a FIFO or a
// device; false with errno set on failure (EFBIG when too big, EINVAL when
// not a regular file). A file the program itself writes is read with
// `Link::Refuse`: a link there gives ELOOP.
constexpr std::size_t kMaxReadFile = 64u << 20;
enum class Link { Follow, Refuse };
bool ReadWholeFile(const std::string& path, std::string& out, Link link = Link::Follow,
                   std::size_t maxBytes = kMaxReadFile);

}  // namespace pzlog
