// "TaskList.xml"'s text split into its tasks without parsing the whole
// file: each task element is handed on alone, to be parsed and packed on its
// own, and the rest is what stays as XML nodes. Called on the user-interface
// thread, as the task list is.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tasklist {

// Splits a task list's text into its task elements, each handed to `task`,
// and the rest, where each task stands as "<TaskNode/>". False when the
// text is not as simple as this reading needs (a DOCTYPE with declarations,
// a root that is not the list, anything left open) or `task` refuses one:
// the whole file is parsed then.
bool SplitTasks(std::string_view s, std::string& rest, const std::function<bool(std::string_view)>& task);

}  // namespace tasklist
