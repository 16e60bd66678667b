// The task list's writer; see TaskListWriter.h. User-interface thread.
#include "core/TaskListWriter.h"

#include <vector>

#include "common/WideFileUtils.h"

namespace tasklist {
namespace {

// Each known child's tags as a plain task's are written, made once.
struct ChildTags {
  std::string open, close, empty;
};
const std::vector<ChildTags> kTags = [] {
  std::vector<ChildTags> tags;
  for (const char* name : kChildren)
    tags.push_back(
        {"\n\t\t<" + std::string(name) + ">", "</" + std::string(name) + ">", "\n\t\t<" + std::string(name) + " />"});
  return tags;
}();

// Escaped as the XML writer escapes the text of an element or, with
// `attribute`, an attribute value in double quotes, so the file looks as it
// always did.
void AppendEscaped(std::string& out, std::string_view s, bool attribute) {
  auto plain = [attribute](char c) {
    const auto b = static_cast<unsigned char>(c);
    return c != '&' && c != '<' && (c != '>' || attribute) && (c != '"' || !attribute) &&
           (b >= 0x20 || (!attribute && (c == '\t' || c == '\n' || c == '\r')));
  };
  // Runs that need no escape go in whole: a long list is megabytes of them.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t run = i;
    while (run < s.size() && plain(s[run])) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    const char c = s[run];
    const auto b = static_cast<unsigned char>(c);
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else {
      out += "&#";
      out.push_back(static_cast<char>('0' + b / 10));
      out.push_back(static_cast<char>('0' + b % 10));
      out.push_back(';');
    }
    i = run + 1;
  }
}

// ` name="value"`, as in a start tag.
void AppendAttribute(std::string& out, pugi::xml_attribute a) {
  out += ' ';
  out += a.name();
  out += "=\"";
  AppendEscaped(out, a.value(), true);
  out += '"';
}

// An element's start tag and text; whether what lies inside is to follow.
bool AppendElementStart(std::string& out, const pugi::xml_node n) {
  out += '<';
  out += n.name();
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) AppendAttribute(out, a);
  if (!*n.value() && !n.first_child()) {
    out += " />";
    return false;
  }
  out += '>';
  AppendEscaped(out, n.value(), false);
  if (n.first_child()) return true;
  out += "</";
  out += n.name();
  out += '>';
  return false;
}

void AppendCdata(std::string& out, std::string_view v) {
  // "]]>" would end the section: its ">" starts the next one.
  out += "<![CDATA[";
  for (std::size_t at; (at = v.find("]]>")) != std::string_view::npos; v.remove_prefix(at + 2)) {
    out += v.substr(0, at + 2);
    out += "]]><![CDATA[";
  }
  out += v;
  out += "]]>";
}

// One node without what lies inside it; whether that is to follow.
bool AppendOne(std::string& out, const pugi::xml_node n) {
  switch (n.type()) {
    case pugi::node_element:
      return AppendElementStart(out, n);
    case pugi::node_pcdata:
      AppendEscaped(out, n.value(), false);
      break;
    case pugi::node_cdata:
      AppendCdata(out, n.value());
      break;
    case pugi::node_comment:
      out += "<!--";
      out += n.value();
      out += "-->";
      break;
    case pugi::node_pi:
    case pugi::node_declaration:
      out += "<?";
      out += n.name();
      for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) AppendAttribute(out, a);
      if (*n.value()) {
        out += ' ';
        out += n.value();
      }
      out += "?>";
      break;
    case pugi::node_doctype:
      out += "<!DOCTYPE";
      if (*n.value()) {
        out += ' ';
        out += n.value();
      }
      out += '>';
      break;
    default:
      break;
  }
  return false;
}

// A node and what lies inside it in the XML writer's forms, but with no
// indent or line end added: the white space read inside was kept as text,
// so what was read is what is written (an indent added at each level grew a
// deep hand edit without bound). A walk, not a recursion, for the same depth.
void AppendRaw(std::string& out, const pugi::xml_node top) {
  for (pugi::xml_node n = top; n;) {
    if (AppendOne(out, n)) {
      n = n.first_child();
      continue;
    }
    // Up to the next node, closing each element left.
    while (n != top && !n.next_sibling()) {
      n = n.parent();
      out += "</";
      out += n.name();
      out += '>';
    }
    n = n == top ? pugi::xml_node() : n.next_sibling();
  }
}

// The children of the list element, laid out as the XML writer lays them out
// with tab indents: a node other than text starts a line of its own unless it
// follows text, and text is written as it stands, so that the file reads
// back as it was written and a second save gives the same bytes. What lies
// inside a node is written as it was read.
class RootWriter {
 public:
  explicit RootWriter(std::string& out, bool afterText) : out_(out), afterText_(afterText) {}
  void Node(pugi::xml_node node) {
    if (IsText(node)) {
      AppendRaw(out_, node);
      afterText_ = true;
      return;
    }
    Line();
    AppendRaw(out_, node);
  }
  // Starts a line for a node that is then appended to the output.
  void Line() {
    if (!afterText_) out_ += "\n\t";
    afterText_ = false;
  }
  void End() {
    if (!afterText_) out_ += '\n';
  }

 private:
  std::string& out_;
  bool afterText_;
};

}  // namespace

// The UTF-16 little-endian file, with its byte-order mark, of UTF-8 text:
// as Utf8ToWide reads it, written straight into the file's bytes.
std::string Utf16FileOf(std::string_view text) {
  std::string bytes(2 + text.size() * 2, '\0');  // never more units than bytes
  bytes[0] = '\xFF';
  bytes[1] = '\xFE';
  char* out = bytes.data() + 2;
  auto put = [&out](char16_t u) {
    *out++ = static_cast<char>(u & 0xFF);
    *out++ = static_cast<char>(u >> 8);
  };
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      put(static_cast<char16_t>(text[i++]));
      continue;
    }
    // An ASCII byte never belongs to a longer sequence, so a run without
    // one reads as it would within the whole text.
    std::size_t end = i;
    while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
    for (const char16_t u : Utf8ToWide(text.substr(i, end - i))) put(u);
    i = end;
  }
  bytes.resize(static_cast<std::size_t>(out - bytes.data()));
  return bytes;
}

namespace {

// A task in the plain form, its children in the written order.
void AppendPlainTask(std::string& out, const StoredTask& t) {
  const Unpacked u = Unpack(t.packed);
  out += "<TaskNode ID=\"";
  AppendEscaped(out, t.id, true);
  out += '"';
  bool children = false;
  for (int i = 0; i < kKnown; ++i) {
    if (!u.present[i]) continue;
    if (!children) out += '>';
    children = true;
    const ChildTags& tags = kTags[i];
    if (u.text[i].empty()) {
      out += tags.empty;
      continue;
    }
    out += tags.open;
    AppendEscaped(out, u.text[i], false);
    out += tags.close;
  }
  out += children ? "\n\t</TaskNode>" : " />";
}

// The list element: each task where the file had it, among the root's other nodes.
void AppendRoot(std::string& out, pugi::xml_node root, const std::list<StoredTask>& tasks) {
  out += '<';
  out += root.name();
  for (pugi::xml_attribute a = root.first_attribute(); a; a = a.next_attribute()) AppendAttribute(out, a);
  if (!*root.value() && tasks.empty() && !root.first_child()) {
    out += " />\n";
    return;
  }
  out += '>';
  AppendEscaped(out, root.value(), false);
  RootWriter w(out, *root.value() != 0);
  for (const StoredTask& t : tasks) {
    pugi::xml_node own;
    for (pugi::xml_node c = t.kept.first_child(); c; c = c.next_sibling()) {
      if (IsTaskNode(c))
        own = c;
      else
        w.Node(c);
    }
    if (own) {
      w.Node(own);
      continue;
    }
    w.Line();
    AppendPlainTask(out, t);
  }
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) w.Node(c);
  w.End();
  out += "</";
  out += root.name();
  out += ">\n";
}

}  // namespace

// The whole file as UTF-8, laid out as the XML writer lays out the same
// document with tab indents, but for what lies inside a node kept as
// written: each task where the file had it, among the root's other nodes.
std::string WriteTaskList(const pugi::xml_document& doc, pugi::xml_node root, const std::list<StoredTask>& tasks) {
  std::string out;
  // Room for every plain task at once (its tags and indents take about
  // 700 bytes), so a long list is not copied as it grows.
  std::size_t room = 4096;
  for (const StoredTask& t : tasks) room += t.id.size() + t.packed.size() + 700;
  out.reserve(room);
  // The declaration goes first, where other readers look for it, even when
  // the file had something before it.
  const pugi::xml_node declaration = DeclarationOf(doc);
  if (declaration) {
    AppendRaw(out, declaration);
    out += '\n';
  } else {
    out += "<?xml version=\"1.0\"?>\n";
  }
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n == declaration) continue;
    if (n == root) {
      AppendRoot(out, root, tasks);
      continue;
    }
    AppendRaw(out, n);
    out += '\n';
  }
  return out;
}

}  // namespace tasklist
