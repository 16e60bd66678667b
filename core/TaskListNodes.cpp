// The forms of "TaskList.xml"'s nodes; see TaskListNodes.h. User-interface thread.
#include "core/TaskListNodes.h"

#include <cctype>
#include <cstring>

namespace tasklist {

int KnownChild(std::string_view name) {
  for (int i = 0; i < kKnown; ++i)
    if (name == kChildren[i]) return i;
  return -1;
}

bool Blank(const char* s) { return s[std::strspn(s, " \t\r\n")] == '\0'; }

bool NestedTooDeep(const pugi::xml_document& doc, int above) {
  int depth = above;
  for (pugi::xml_node n = doc.first_child(); n;) {
    if (n.first_child()) {
      if (++depth > kMaxTaskListDepth) return true;
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      --depth;
    }
    if (n) n = n.next_sibling();
  }
  return false;
}

void RemoveDeep(pugi::xml_node node) {
  for (pugi::xml_node n = node; n != node || n.first_child();) {
    if (n.first_child()) {
      n = n.last_child();
      continue;
    }
    pugi::xml_node up = n.parent();
    up.remove_child(n);  // holds nothing now
    n = up;
  }
  node.parent().remove_child(node);
}

// The first declaration: the XML library takes one after other nodes too.
pugi::xml_node DeclarationOf(const pugi::xml_document& doc) {
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_declaration) return n;
  return pugi::xml_node();
}

namespace {

// Whether `s` is a letter, then only what `more` allows.
template <typename More>
bool NameLike(const char* s, More more) {
  if (!std::isalpha(static_cast<unsigned char>(*s))) return false;
  for (++s; *s; ++s)
    if (!more(static_cast<unsigned char>(*s))) return false;
  return true;
}

}  // namespace

bool DeclarationAllowed(pugi::xml_node decl) {
  if (std::strcmp(decl.name(), "xml") != 0 || *decl.value()) return false;
  pugi::xml_attribute a = decl.first_attribute();
  const auto is = [&a](const char* name) { return a && std::strcmp(a.name(), name) == 0; };
  const char* version = a.value();
  if (!is("version") || !std::string_view(version).starts_with("1.") || !version[2] ||
      std::strspn(version + 2, "0123456789") != std::strlen(version + 2))
    return false;
  a = a.next_attribute();
  if (is("encoding")) {
    if (!NameLike(a.value(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; }))
      return false;
    a = a.next_attribute();
  }
  if (is("standalone")) {
    if (std::strcmp(a.value(), "yes") != 0 && std::strcmp(a.value(), "no") != 0) return false;
    a = a.next_attribute();
  }
  return !a;
}

bool IsText(pugi::xml_node node) { return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata; }

// Text the parser would skip when it read the file back: empty, or white
// space alone (an escape or a cut at a NUL can leave such a text). Dropped
// at once, so that the first save is already what every later one writes.
void DropBlankText(pugi::xml_node top) {
  for (pugi::xml_node n = top; n;) {
    pugi::xml_node next = n.first_child();
    for (pugi::xml_node up = n; !next && up != top; up = up.parent()) next = up.next_sibling();
    if (n.type() == pugi::node_pcdata && Blank(n.value())) {
      n.parent().remove_child(n);
    } else if (pugi::xml_text text = n.text();
               n.type() == pugi::node_element && text.data() == n && Blank(text.get())) {
      text.set("");  // the text kept in the element itself
    }
    n = next;
  }
}

bool IsTaskNode(pugi::xml_node node) {
  return node.type() == pugi::node_element && std::string_view(node.name()) == "TaskNode";
}

// The plain form the program writes: the ID attribute alone, and known
// children in the written order, each at most once, holding no more than
// one text. Only such a node can be packed without losing anything. White
// space between the children is layout, which the writer lays out again.
bool IsPlain(pugi::xml_node node) {
  const pugi::xml_attribute id = node.first_attribute();
  if (!Blank(node.value()) || !id || std::string_view(id.name()) != "ID" || id.next_attribute()) return false;
  int last = -1;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata && Blank(c.value())) continue;
    if (c.type() != pugi::node_element) return false;
    // Only the known children after the last one are looked at: a task of
    // 24 children is checked at every load.
    int k = last + 1;
    while (k < kKnown && std::strcmp(c.name(), kChildren[k]) != 0) ++k;
    // A text the program set is a child of its own; a parsed one is not.
    const pugi::xml_node inner = c.first_child();
    const bool oneText = !inner || (inner.type() == pugi::node_pcdata && !inner.next_sibling() && !*c.value());
    if (k == kKnown || c.first_attribute() || !oneText) return false;
    last = k;
  }
  return true;
}

// Whether a node the file keeps as written has elements inside: a hand-edited
// task or another element with children. Its white space is then layout the
// user wrote, which a save keeps. With `tasksPacked` the tasks were packed
// while parsing and stand here as empty nodes: only the others are looked at.
bool HasLayoutToKeep(pugi::xml_node root, bool tasksPacked) {
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (IsTaskNode(c) ? !tasksPacked && !IsPlain(c) : static_cast<bool>(c.first_child())) return true;
  }
  return false;
}

// After a parse that kept white space: the root's and a plain task's go, as
// the writer lays them out again; inside a kept node only the blank text of
// an element without children goes, as a parse without white space drops it,
// so the file reads the same whichever way it is parsed.
void DropLayout(pugi::xml_node root) {
  for (pugi::xml_node c = root.first_child(); c;) {
    const pugi::xml_node next = c.next_sibling();
    if (c.type() == pugi::node_pcdata && Blank(c.value())) {
      root.remove_child(c);
    } else if (IsTaskNode(c) && IsPlain(c)) {
      DropBlankText(c);
    } else {
      for (pugi::xml_node n = c; n;) {
        pugi::xml_node down = n.first_child();
        for (pugi::xml_node up = n; !down && up != c; up = up.parent()) down = up.next_sibling();
        if (n.type() == pugi::node_element && !n.first_child() && *n.value() && Blank(n.value())) n.text().set("");
        n = down;
      }
    }
    c = next;
  }
  if (pugi::xml_text text = root.text(); text.data() == root && Blank(text.get())) text.set("");
}

// A known child a kept node lacks goes at its end, on a line of its own when
// the node's children stand on lines of their own.
pugi::xml_node AppendChildLaidOut(pugi::xml_node node, const char* name) {
  const pugi::xml_node tail = node.last_child();
  if (tail.type() != pugi::node_pcdata || !Blank(tail.value()) || !tail.previous_sibling())
    return node.append_child(name);
  const pugi::xml_node indent = tail.previous_sibling().previous_sibling();
  const char* lead = indent ? indent.value() : node.value();
  if (indent && (indent.type() != pugi::node_pcdata || !Blank(lead))) return node.append_child(name);
  if (!indent && (!*lead || !Blank(lead))) return node.append_child(name);
  node.insert_child_before(pugi::node_pcdata, tail).set_value(lead);
  return node.insert_child_before(name, tail);
}

// A known child's text set as the program sets it, the rest of the child
// left as written; an emptied text goes, so the child reads back empty.
std::string ChildText(pugi::xml_node child) {
  std::string text = child.value();
  for (pugi::xml_node c = child.first_child(); c && c.type() != pugi::node_element; c = c.next_sibling())
    if (IsText(c)) text += c.value();
  return text;
}

void SetChildText(pugi::xml_node child, const std::string& text) {
  if (text == ChildText(child)) return;
  // One piece, where the first stood; the others go.
  const bool embedded = *child.value() != 0;
  pugi::xml_node first;
  for (pugi::xml_node c = child.first_child(); c && c.type() != pugi::node_element;) {
    const pugi::xml_node next = c.next_sibling();
    if (IsText(c)) {
      if (embedded || first || text.empty())
        child.remove_child(c);
      else
        first = c;
    }
    c = next;
  }
  if (embedded)
    child.text().set(text.c_str());
  else if (first)
    first.set_value(text.c_str());
  else if (!text.empty())
    child.prepend_child(pugi::node_pcdata).set_value(text.c_str());
}

}  // namespace tasklist
