// "TaskList.xml" written: the whole list as UTF-8 text, laid out as the XML
// library lays out the same document with tab indents, but for what lies
// inside a node kept as the user wrote it, and that text as the UTF-16 file
// the program writes. Called on the user-interface thread, as the task list is.
#pragma once

#include <pugixml.hpp>

#include <list>
#include <string>
#include <string_view>

#include "core/TaskFields.h"

namespace tasklist {

// `doc` is the file without its tasks, `root` its list element; each task
// is written where the file had it, among the root's other nodes.
std::string WriteTaskList(const pugi::xml_document& doc, pugi::xml_node root, const std::list<StoredTask>& tasks);
// The UTF-16 little-endian file, with its byte-order mark, of UTF-8 text.
std::string Utf16FileOf(std::string_view text);

}  // namespace tasklist
