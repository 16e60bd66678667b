// Helpers shared by the parts of the log and settings library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pzlog {

std::string ProgramPath();  // the running program's file, "" when unknown
std::string AppFolder();    // where it keeps its files (platform::AppFolder), trailing '/'
// An absolute name as it stands; a relative one under AppFolder().
std::string ResolvePath(std::string_view name);

}  // namespace pzlog
