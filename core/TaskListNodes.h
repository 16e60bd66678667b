// The forms of "TaskList.xml"'s nodes, shared by its reading and its
// writing: the names of a task's children, which task node is in the plain
// form the program writes, what white space is layout, and how a node kept
// as the user wrote it takes a changed text. Called on the user-interface
// thread, as the task list is.
#pragma once

#include <pugixml.hpp>

#include <iterator>
#include <string>
#include <string_view>

namespace tasklist {

inline constexpr const char* kChildren[] = {"FileName",   "TotalSize", "bFinished",    "tag",           "szFileExt",
                                            "szProtocol", "szDestIP",  "szDestPort",   "szProcoHead",   "szHost",
                                            "szUrl",      "szReferer", "szUserAgent",  "pApp",          "pFlashver",
                                            "pswfURL",    "ptcURL",    "ppageURL",     "pStreamName",   "pOptionInfo",
                                            "nDstPort",   "nReserved", "cbOptionInfo", "pOptionInfoHex"};

// Nor is a file whose nodes lie more levels below its top than this (a
// list lies three). Every walk of the nodes here is a loop, and a node is
// freed from its deepest level up (RemoveDeep), so no stack bounds it.
inline constexpr int kMaxTaskListDepth = 100'000;

// The known children, in the order they are written.
enum Child {
  cFileName,
  cTotalSize,
  cbFinished,
  ctag,
  cszFileExt,
  cszProtocol,
  cszDestIP,
  cszDestPort,
  cszProcoHead,
  cszHost,
  cszUrl,
  cszReferer,
  cszUserAgent,
  cpApp,
  cpFlashver,
  cpswfURL,
  cptcURL,
  cppageURL,
  cpStreamName,
  cpOptionInfo,
  cnDstPort,
  cnReserved,
  ccbOptionInfo,
  cpOptionInfoHex,
  kKnown
};
static_assert(std::size(kChildren) == kKnown);

// The known child of that name, or -1.
int KnownChild(std::string_view name);
// Empty or white space alone.
bool Blank(const char* s);
bool IsText(pugi::xml_node node);
bool IsTaskNode(pugi::xml_node node);
// The plain form the program writes: the ID attribute alone, and known
// children in the written order, each at most once, holding no more than
// one text. Only such a node can be packed without losing anything.
bool IsPlain(pugi::xml_node node);
// Whether a node the file keeps as written has elements inside (its white
// space is then layout the user wrote); with `tasksPacked` the tasks stand
// as empty nodes and only the others are looked at.
bool HasLayoutToKeep(pugi::xml_node root, bool tasksPacked);
// After a parse that kept white space: drops what the writer lays out again.
void DropLayout(pugi::xml_node root);
// Drops text the parser would skip when it read the file back.
void DropBlankText(pugi::xml_node top);
// A node more than kMaxTaskListDepth levels below the document's top;
// `above` counts the levels the file has above that top (1 for a task
// parsed on its own).
bool NestedTooDeep(const pugi::xml_document& doc, int above = 0);
// Removes `node` from its parent, freeing what lies inside it from the
// deepest level up: the XML library frees a node's children by recursion,
// a stack frame a level, which a deep hand edit would overflow.
void RemoveDeep(pugi::xml_node node);
// The first declaration: the XML library takes one after other nodes too.
pugi::xml_node DeclarationOf(const pugi::xml_document& doc);
// A declaration as XML allows it: named "xml", a version "1." and digits,
// then an encoding name and a standalone "yes" or "no" when there are, in
// that order, and nothing else. Other readers refuse any other.
bool DeclarationAllowed(pugi::xml_node decl);
// A known child a kept node lacks, added at its end.
pugi::xml_node AppendChildLaidOut(pugi::xml_node node, const char* name);
// A known child's text as other readers take it: every text piece before
// its first element, CDATA sections and text around a comment alike.
std::string ChildText(pugi::xml_node child);
// A known child's text set as the program sets it: in one piece, where its
// first piece stood, the rest of the child left as written.
void SetChildText(pugi::xml_node child, const std::string& text);

}  // namespace tasklist
