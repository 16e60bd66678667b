// One task as "TaskList.xml" holds it, packed: its ID and the texts of its
// known children in one string, so that a list of thousands of tasks costs a
// few MB rather than the XML library's nodes; and the record read from and
// written into that form. Called on the user-interface thread, as the task
// list is.
#pragma once

#include <pugixml.hpp>

#include <string>
#include <string_view>

#include "core/TaskListNodes.h"
#include "core/TaskRecord.h"

namespace tasklist {

// One task as the file holds it: its ID and the texts of its known
// children packed into one string. A list of 10,000 tasks held as XML
// nodes costs a few MB. A task whose file holds more than the plain form
// the program writes also has `kept`, an element of the list's kept
// document holding, as written, the root's nodes written just before it
// and, when its own node is not plain, that node as the last child, so
// that a save loses nothing.
struct StoredTask {
  std::string id;
  std::string packed;
  pugi::xml_node kept;
};

// A packed task's texts: per known child its text and whether the node had it.
struct Unpacked {
  std::string_view text[kKnown];
  bool present[kKnown] = {};
};
Unpacked Unpack(std::string_view in);

// A task node's ID and known children packed.
StoredTask StoreNode(pugi::xml_node node);
// The record into the task: its packed texts and, for a node kept as
// written, that node.
void WriteNode(StoredTask& node, const TTaskRecord& rec);
void ReadNode(const StoredTask& node, TTaskRecord& rec);

}  // namespace tasklist
