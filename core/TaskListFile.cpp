#include "core/TaskListFile.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>

#include "common/Records.h"
#include "common/WideFileUtils.h"
#include "outside/log/PZLog.h"
#include "platform/Fd.h"
#include "platform/RegularFile.h"

namespace {

constexpr const char* kChildren[] = {"FileName",   "TotalSize", "bFinished",    "tag",           "szFileExt",
                                     "szProtocol", "szDestIP",  "szDestPort",   "szProcoHead",   "szHost",
                                     "szUrl",      "szReferer", "szUserAgent",  "pApp",          "pFlashver",
                                     "pswfURL",    "ptcURL",    "ppageURL",     "pStreamName",   "pOptionInfo",
                                     "nDstPort",   "nReserved", "cbOptionInfo", "pOptionInfoHex"};

// Thousands of tasks take a few MiB; anything far larger is not a task list.
constexpr std::size_t kMaxTaskListBytes = 64u << 20;
// Nor is a file nested deeper than this: the XML library frees a removed
// node's children by recursion, which a deeper hand edit would overflow.
constexpr int kMaxTaskListDepth = 100'000;

constexpr int kMaxOption = static_cast<int>(sizeof(TRtmpStreamInfo{}.pOptionInfo));

// Text as XML 1.0 can carry it: valid UTF-8, no control characters but tab,
// line feed and carriage return (a strict reader rejects the rest).
std::string XmlSafe(std::string_view s) {
  std::string u = WideToUtf8(Utf8ToWide(s));
  u.erase(std::remove_if(u.begin(), u.end(),
                         [](char c) {
                           const auto b = static_cast<unsigned char>(c);
                           return b < 0x20 && b != '\t' && b != '\n' && b != '\r';
                         }),
          u.end());
  return u;
}

bool Blank(const char* s) { return s[std::strspn(s, " \t\r\n")] == '\0'; }

// A text of white space alone is written empty: a load drops such a text,
// so writing it would make the second save differ from the first.
std::string Unblank(std::string s) {
  if (Blank(s.c_str())) s.clear();
  return s;
}

std::string TrimmedText(std::string_view s) { return Unblank(XmlSafe(taskrec::Trim(s))); }

std::int64_t ParseInt(std::string_view text) {
  std::string_view t = taskrec::Trim(text);
  std::int64_t v = 0;
  if (t.empty()) return 0;
  if (t.front() == '+') t.remove_prefix(1);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return 0;
  return v;
}

std::int32_t ClampInt32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

std::string HexOf(const std::uint8_t* p, int n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  s.reserve(static_cast<std::size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

std::string LocalStamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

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

int KnownChild(std::string_view name) {
  for (int i = 0; i < kKnown; ++i)
    if (name == kChildren[i]) return i;
  return -1;
}

// A task packed: per known child a length (plus one; 0 when the node has no
// such child) and its text. Lengths are LEB128.
void PutLength(std::string& out, std::size_t n) {
  do {
    const auto low = static_cast<unsigned char>(n & 0x7F);
    n >>= 7;
    out.push_back(static_cast<char>(n ? low | 0x80 : low));
  } while (n);
}

std::size_t TakeLength(std::string_view& in) {
  std::size_t n = 0;
  for (int shift = 0; !in.empty() && shift < 64; shift += 7) {
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    n |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  return n;
}

std::string_view TakeText(std::string_view& in, std::size_t n) {
  n = std::min(n, in.size());
  const std::string_view t = in.substr(0, n);
  in.remove_prefix(n);
  return t;
}

struct Unpacked {
  std::string_view text[kKnown];
  bool present[kKnown] = {};
};

Unpacked Unpack(std::string_view in) {
  Unpacked u;
  for (int i = 0; i < kKnown; ++i) {
    const std::size_t n = TakeLength(in);
    u.present[i] = n > 0;
    if (n > 0) u.text[i] = TakeText(in, n - 1);
  }
  return u;
}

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

// ` name="value"`, as in a start tag.
void AppendAttribute(std::string& out, pugi::xml_attribute a) {
  out += ' ';
  out += a.name();
  out += "=\"";
  AppendEscaped(out, a.value(), true);
  out += '"';
}

// A node and what lies inside it in the XML writer's forms, but with no
// indent or line end added: the white space read inside was kept as text,
// so what was read is what is written (an indent added at each level grew a
// deep hand edit without bound). A walk, not a recursion, for the same depth.
void AppendRaw(std::string& out, const pugi::xml_node top) {
  for (pugi::xml_node n = top; n;) {
    bool down = false;
    switch (n.type()) {
      case pugi::node_element:
        out += '<';
        out += n.name();
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) AppendAttribute(out, a);
        if (!*n.value() && !n.first_child()) {
          out += " />";
          break;
        }
        out += '>';
        AppendEscaped(out, n.value(), false);
        down = static_cast<bool>(n.first_child());
        if (!down) {
          out += "</";
          out += n.name();
          out += '>';
        }
        break;
      case pugi::node_pcdata:
        AppendEscaped(out, n.value(), false);
        break;
      case pugi::node_cdata: {
        // "]]>" would end the section: its ">" starts the next one.
        std::string_view v = n.value();
        out += "<![CDATA[";
        for (std::size_t at; (at = v.find("]]>")) != std::string_view::npos; v.remove_prefix(at + 2)) {
          out += v.substr(0, at + 2);
          out += "]]><![CDATA[";
        }
        out += v;
        out += "]]>";
        break;
      }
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
    if (down) {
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

bool NestedTooDeep(const pugi::xml_document& doc) {
  int depth = 0;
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

// The first declaration: the XML library takes one after other nodes too.
pugi::xml_node DeclarationOf(const pugi::xml_document& doc) {
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_declaration) return n;
  return pugi::xml_node();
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
void SetChildText(pugi::xml_node child, const std::string& text) {
  if (text == child.text().get()) return;
  if (!text.empty() || *child.value()) {
    child.text().set(text.c_str());
    return;
  }
  for (pugi::xml_node c = child.first_child(); c; c = c.next_sibling())
    if (IsText(c)) {
      child.remove_child(c);
      return;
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

// ---- A long list read without holding all of it as nodes at once: the
// tasks are found in the text, and each is parsed and packed on its own.

// A UTF-16 file's text after its byte-order mark turned into UTF-8 piece by
// piece as the XML parser turns it (a lone surrogate is skipped, an odd
// last byte dropped), so that a long list is never held twice over.
class Utf16ToUtf8 {
 public:
  Utf16ToUtf8(bool bigEndian, std::string& out) : bigEndian_(bigEndian), out_(out) {}
  void Feed(std::string_view piece) {
    work_.assign(carry_);
    work_.append(piece);
    carry_.clear();
    const auto* b = reinterpret_cast<const unsigned char*>(work_.data());
    const std::size_t units = work_.size() / 2;
    auto unit = [&](std::size_t k) -> std::uint32_t {
      const unsigned char* p = b + 2 * k;
      return bigEndian_ ? static_cast<std::uint32_t>(p[0] << 8 | p[1]) : static_cast<std::uint32_t>(p[1] << 8 | p[0]);
    };
    std::size_t k = 0;
    while (k < units) {
      std::uint32_t c = unit(k);
      if (c >= 0xD800 && c < 0xE000) {
        if (c < 0xDC00 && k + 1 >= units) break;  // its pair may come with the next piece
        if (c >= 0xDC00 || unit(k + 1) < 0xDC00 || unit(k + 1) >= 0xE000) {
          ++k;
          continue;
        }
        c = 0x10000 + ((c & 0x3FF) << 10) + (unit(k + 1) & 0x3FF);
        ++k;
      }
      ++k;
      Put(c);
    }
    carry_.assign(work_, 2 * k);
  }

 private:
  void Put(std::uint32_t c) {
    if (c < 0x80) {
      out_.push_back(static_cast<char>(c));
      return;
    }
    char u[4];
    std::size_t n = 0;
    if (c < 0x800) {
      u[n++] = static_cast<char>(0xC0 | c >> 6);
    } else if (c < 0x10000) {
      u[n++] = static_cast<char>(0xE0 | c >> 12);
      u[n++] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    } else {
      u[n++] = static_cast<char>(0xF0 | c >> 18);
      u[n++] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
      u[n++] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    }
    u[n++] = static_cast<char>(0x80 | (c & 0x3F));
    out_.append(u, n);
  }

  bool bigEndian_;
  std::string& out_;
  std::string work_, carry_;
};

// The list's bytes, or for a UTF-16 file (one with a byte-order mark) its
// UTF-8, and then `wide` says which UTF-16 it was. On failure (errno set)
// `out` holds what was read so far.
bool ReadList(const std::string& path, std::string& out, std::optional<pugi::xml_encoding>& wide) {
  out.clear();
  std::size_t size = 0;
  std::optional<Utf16ToUtf8> convert;
  bool first = true;
  return platform::ReadRegularFile(
      path, [&](std::size_t n) { size = n; },
      [&](std::string_view piece) {
        if (first) {
          first = false;
          // UTF-32 begins with the same mark as UTF-16 little-endian.
          const bool le = piece.starts_with("\xFF\xFE") && piece.size() >= 4 && (piece[2] || piece[3]);
          if (le || piece.starts_with("\xFE\xFF")) {
            wide = le ? pugi::encoding_utf16_le : pugi::encoding_utf16_be;
            convert.emplace(!le, out);
            out.reserve(size / 2);
            piece.remove_prefix(2);
          } else {
            out.reserve(size);
          }
        }
        if (convert)
          convert->Feed(piece);
        else
          out.append(piece);
      },
      platform::Link::Refuse, kMaxTaskListBytes);
}

// Whether the XML parser would read `bytes` as UTF-8, the one encoding
// whose text is split here (a UTF-16 file came as its UTF-8).
std::optional<pugi::xml_encoding> SplittableEncoding(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return pugi::encoding_utf8;
  // Another mark, or UTF-16 or UTF-32 without one.
  if (bytes.size() < 4 || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF") ||
      bytes.substr(0, 4).find('\0') != std::string_view::npos)
    return std::nullopt;
  // Without a mark the declaration names the encoding; only UTF-8 is read here.
  if (bytes.starts_with("<?xm")) {
    const std::string_view decl = bytes.substr(0, bytes.find("?>"));
    if (const auto at = decl.find("encoding"); at != std::string_view::npos) {
      const auto open = decl.find_first_of("\"'", at);
      if (open == std::string_view::npos) return std::nullopt;
      const auto close = decl.find(decl[open], open + 1);
      if (close == std::string_view::npos || close - open - 1 != 5) return std::nullopt;
      std::string e(decl.substr(open + 1, 5));
      for (char& ch : e) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (e != "utf-8") return std::nullopt;
    }
  }
  return pugi::encoding_utf8;
}

bool At(std::string_view s, std::size_t pos, std::string_view what) { return s.substr(pos).starts_with(what); }

bool NameEndsAt(std::string_view s, std::size_t pos) {
  return pos < s.size() && std::strchr(" \t\r\n/>", s[pos]) && s[pos] != '\0';
}

// At `pos`, a comment, CDATA section or processing instruction: `pos` moves
// past it. 1 when one was skipped, 0 when there is none, -1 when it has no end.
int SkipMarkup(std::string_view s, std::size_t& pos) {
  static constexpr std::string_view kinds[][2] = {{"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};
  for (const auto& [open, close] : kinds) {
    if (!At(s, pos, open)) continue;
    const auto end = s.find(close, pos + open.size());
    if (end == std::string_view::npos) return -1;
    pos = end + close.size();
    return 1;
  }
  return 0;
}

// A start or end tag at `pos`: `pos` moves past it; `empty` says "<a/>".
bool SkipTag(std::string_view s, std::size_t& pos, bool& empty) {
  for (std::size_t i = pos + 1; i < s.size(); ++i) {
    if (s[i] == '"' || s[i] == '\'') {
      i = s.find(s[i], i + 1);
      if (i == std::string_view::npos) return false;
    } else if (s[i] == '>') {
      empty = s[i - 1] == '/';
      pos = i + 1;
      return true;
    }
  }
  return false;
}

// The element whose start tag is at `pos`: `pos` moves past its end.
bool SkipElement(std::string_view s, std::size_t& pos) {
  int depth = 0;
  for (;;) {
    if (const int m = SkipMarkup(s, pos); m < 0) {
      return false;
    } else if (m == 0) {
      if (pos + 1 >= s.size() || s[pos + 1] == '!') return false;
      const bool end = s[pos + 1] == '/';
      bool empty = false;
      if (!SkipTag(s, pos, empty)) return false;
      depth += end ? -1 : empty ? 0 : 1;
      if (depth <= 0) return depth == 0;
    }
    pos = s.find('<', pos);
    if (pos == std::string_view::npos) return false;
  }
}

// Splits a task list's text into its task elements, each handed to `task`,
// and the rest, where each task stands as "<TaskNode/>". False when the
// text is not as simple as this reading needs (a DOCTYPE with declarations,
// a root that is not the list, anything left open) or `task` refuses one:
// the whole file is parsed then.
bool SplitTasks(std::string_view s, std::string& rest, const std::function<bool(std::string_view)>& task) {
  std::size_t pos = At(s, 0, "\xEF\xBB\xBF") ? 3 : 0;
  for (;;) {
    pos = s.find_first_not_of(" \t\r\n", pos);
    if (pos == std::string_view::npos || s[pos] != '<') return false;
    if (const int m = SkipMarkup(s, pos); m < 0)
      return false;
    else if (m > 0)
      continue;
    if (!At(s, pos, "<!DOCTYPE")) break;
    const auto end = s.find_first_of("[<>\"'", pos + 9);
    if (end == std::string_view::npos || s[end] != '>') return false;
    pos = end + 1;
  }
  bool empty = false;
  if (!At(s, pos, "<TaskList") || !NameEndsAt(s, pos + 9) || !SkipTag(s, pos, empty) || empty) return false;
  std::size_t copied = 0;
  for (;;) {
    pos = s.find('<', pos);
    if (pos == std::string_view::npos || pos + 1 >= s.size()) return false;
    if (const int m = SkipMarkup(s, pos); m < 0)
      return false;
    else if (m > 0)
      continue;
    if (s[pos + 1] == '/') break;  // the list's end
    const std::size_t start = pos;
    if (!SkipElement(s, pos)) return false;
    if (At(s, start, "<TaskNode") && NameEndsAt(s, start + 9)) {
      rest.append(s.substr(copied, start - copied));
      rest += "<TaskNode/>";
      copied = pos;
      if (!task(s.substr(start, pos - start))) return false;
    }
  }
  rest.append(s.substr(copied));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

TXMLTaskList::TXMLTaskList(std::string folder) : folder_(std::move(folder)), path_(folder_ + "TaskList.xml") {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) {
    NewDocument();
    return;
  }
  // Only a regular file of a sane size is a task list: a FIFO would hang the
  // start and a link to an endless file would eat memory.
  std::string bytes;
  std::string why;
  std::optional<pugi::xml_encoding> wide;
  if (!ReadList(path_, bytes, wide)) {
    why = platform::ReadFailureText(errno, kMaxTaskListBytes);
  } else {
    // Each text is kept in its element rather than in a node of its own:
    // a task's texts would otherwise be a third of its nodes.
    // Comments, processing instructions and a document type are kept as the
    // user wrote them; line ends too, so that a carriage return in a text
    // stays one.
    const unsigned options = (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_declaration | pugi::parse_doctype |
                             pugi::parse_embed_pcdata | pugi::parse_comments | pugi::parse_pi;
    std::list<StoredTask> packed;
    // A UTF-16 file came as its UTF-8; only UTF-8 text is split into tasks.
    const std::optional<pugi::xml_encoding> splittable = wide ? wide : SplittableEncoding(bytes);
    const pugi::xml_encoding read = splittable ? pugi::encoding_utf8 : pugi::encoding_auto;
    pugi::xml_parse_result res = Parse(bytes, splittable, options, packed);
    const pugi::xml_encoding encoding = res.encoding;
    const auto whole = [&](unsigned how) {
      pugi::xml_parse_result r = doc_.load_buffer(bytes.data(), bytes.size(), how, read);
      if (read == pugi::encoding_utf8) r.encoding = encoding;
      return r;
    };
    const auto isList = [&] {
      return res && doc_.document_element() && std::string_view(doc_.document_element().name()) == "TaskList";
    };
    bool list = isList();
    // A hand edit with elements inside keeps the white space the user put
    // there; only such a file pays for a whole parse, a depth check and a
    // second parse that reads it (a plain list is three levels deep).
    const bool layout =
        list && (HasLayoutToKeep(doc_.document_element(), !packed.empty()) ||
                 std::any_of(packed.begin(), packed.end(), [](const StoredTask& t) { return bool(t.kept); }));
    if (layout && !packed.empty()) {
      packed.clear();
      kept_.reset();
      res = whole(options);
      list = isList();
    }
    const bool tooDeep = layout && NestedTooDeep(doc_);
    if (list && !tooDeep) {
      DropBlankText(doc_);
      if (layout) {
        res = whole(options | pugi::parse_ws_pcdata);
        if (res) {
          DropLayout(doc_.document_element());
        } else if ((res = whole(options))) {
          DropBlankText(doc_);  // no memory for the white space: laid out as the writer lays it out
        }
      }
      std::string().swap(bytes);
      root_ = doc_.document_element();
      utf8_ = res.encoding == pugi::encoding_utf8;
      if (pugi::xml_node decl = DeclarationOf(doc_)) {
        pugi::xml_attribute encoding = decl.attribute("encoding");
        std::string e = encoding.value();
        for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (e == "utf-16") {
          utf8_ = false;
        } else if (!e.empty()) {
          // Any other encoding may not hold every name, and the declaration
          // must say what the bytes are for other readers: UTF-8.
          utf8_ = true;
          if (e != "utf-8") encoding.set_value("UTF-8");
        }
      }
      // Each task's nodes go as soon as it is packed, so the packed tasks
      // reuse their memory; a task packed while parsing stands here as an
      // empty node. The nodes before a task are all that is left of the root
      // before it.
      for (pugi::xml_node c = root_.first_child(); c;) {
        const pugi::xml_node next = c.next_sibling();
        if (IsTaskNode(c)) {
          if (!packed.empty())
            tasks_.splice(tasks_.end(), packed, packed.begin());
          else
            tasks_.push_back(PackTask(c));
          StoredTask& t = tasks_.back();
          if (root_.first_child() != c && !t.kept) t.kept = kept_.append_child(pugi::node_element);
          const pugi::xml_node own = t.kept.first_child();
          while (root_.first_child() != c) {
            own ? t.kept.insert_copy_before(root_.first_child(), own) : t.kept.append_copy(root_.first_child());
            root_.remove_child(root_.first_child());
          }
          root_.remove_child(c);
        }
        c = next;
      }
      // What is left is copied out of the parse buffer, which then goes.
      pugi::xml_document shell;
      shell.reset(doc_);
      doc_.reset(shell);
      root_ = doc_.document_element();
      // The file and its parse took several times what the packed tasks
      // keep; without this the program holds that memory for its whole run.
      ::malloc_trim(0);
      return;
    }
    why = tooDeep ? "nested deeper than " + std::to_string(kMaxTaskListDepth) + " levels" : res.description();
  }
  // Keep the unreadable file for the user; never write over it.
  std::string aside = path_ + ".bad-" + LocalStamp();
  for (int i = 1; !platform::MoveFileNoReplace(path_, aside); ++i) {
    if (errno != EEXIST || i > 100) {
      aside.clear();
      break;
    }
    aside = path_ + ".bad-" + LocalStamp() + "-" + std::to_string(i);
  }
  setAside_ = aside;
  PZLog("TaskList.xml unreadable (" + why + "), " +
        (aside.empty() ? std::string("could not be moved aside") : "moved to " + aside));
  NewDocument();
  if (aside.empty()) path_.clear();  // saving would destroy the unread file
}

void TXMLTaskList::NewDocument() {
  doc_.reset();
  kept_.reset();
  utf8_ = false;
  tasks_.clear();
  positionsValid_ = idsValid_ = false;
  pugi::xml_node decl = doc_.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-16";
  decl.append_attribute("standalone") = "yes";
  root_ = doc_.append_child("TaskList");
}

int TXMLTaskList::Count() const { return static_cast<int>(tasks_.size()); }

TXMLTaskList::Task TXMLTaskList::NodeAt(int index) const {
  if (!positionsValid_) {
    byPosition_.clear();
    for (Task t = tasks_.begin(); t != tasks_.end(); ++t) byPosition_.push_back(t);
    positionsValid_ = true;
  }
  if (index < 0 || static_cast<std::size_t>(index) >= byPosition_.size()) return tasks_.end();
  return byPosition_[static_cast<std::size_t>(index)];
}

TXMLTaskList::Task TXMLTaskList::FindNode(std::string_view id) const {
  if (!idsValid_) {
    byId_.clear();
    for (Task t = tasks_.begin(); t != tasks_.end(); ++t) {
      IdEntry& e = byId_[t->id];
      if (e.count++ == 0) e.first = t;
    }
    idsValid_ = true;
  }
  const auto it = byId_.find(std::string(id));
  return it == byId_.end() ? tasks_.end() : it->second.first;
}

bool TXMLTaskList::RemoveNode(Task node) {
  if (node == tasks_.end()) return false;
  if (idsValid_) {
    const auto it = byId_.find(node->id);
    if (it == byId_.end()) {
      idsValid_ = false;
    } else if (--it->second.count == 0) {
      byId_.erase(it);
    } else if (it->second.first == node) {
      // A repeated ID (only a hand-edited file has one): the next holder is
      // further down the list.
      Task next = std::next(node);
      while (next != tasks_.end() && next->id != it->first) ++next;
      it->second.first = next;
    }
  }
  if (positionsValid_) {
    if (!byPosition_.empty() && byPosition_.back() == node)
      byPosition_.pop_back();
    else
      positionsValid_ = false;
  }
  if (pugi::xml_node kept = node->kept) {
    // What was written before the task stays where it was: before the next
    // task, or after the last one.
    if (IsTaskNode(kept.last_child())) kept.remove_child(kept.last_child());
    const Task next = std::next(node);
    if (!kept.first_child()) {
      // Only the node itself was kept.
    } else if (next != tasks_.end()) {
      StoredTask& n = *tasks_.erase(next, next);  // the same task, writable
      if (!n.kept) n.kept = kept_.append_child(pugi::node_element);
      const pugi::xml_node at = n.kept.first_child();
      while (const pugi::xml_node c = kept.first_child()) at ? n.kept.insert_move_before(c, at) : n.kept.append_move(c);
    } else {
      const pugi::xml_node at = root_.first_child();
      for (pugi::xml_node c = kept.first_child(); c; c = c.next_sibling())
        at ? root_.insert_copy_before(c, at) : root_.append_copy(c);
    }
    kept_.remove_child(kept);
  }
  tasks_.erase(node);
  return true;
}

TXMLTaskList::StoredTask TXMLTaskList::PackTask(pugi::xml_node node) {
  StoredTask t = StoreNode(node);
  if (!IsPlain(node)) {
    t.kept = kept_.append_child(pugi::node_element);
    t.kept.append_copy(node);
  }
  return t;
}

pugi::xml_parse_result TXMLTaskList::Parse(const std::string& bytes, std::optional<pugi::xml_encoding> encoding,
                                           unsigned options, std::list<StoredTask>& packed) {
  if (!encoding) return doc_.load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_auto);
  // The whole file as nodes takes several times its text (15 MB more for
  // 10,000 tasks): only one task at a time is, and the rest of the file.
  std::string rest;
  pugi::xml_document one;
  const bool split = SplitTasks(bytes, rest, [&](std::string_view text) {
    const pugi::xml_parse_result r = one.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    const pugi::xml_node node = one.first_child();
    if (!r || !IsTaskNode(node) || node.next_sibling()) return false;
    DropBlankText(one);
    packed.push_back(PackTask(node));
    return true;
  });
  one.reset();
  pugi::xml_parse_result res;
  if (split) res = doc_.load_buffer(rest.data(), rest.size(), options, pugi::encoding_utf8);
  if (!split || !res) {
    packed.clear();
    kept_.reset();
    res = doc_.load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_utf8);
  }
  res.encoding = *encoding;
  return res;
}

TXMLTaskList::StoredTask TXMLTaskList::StoreNode(pugi::xml_node node) {
  StoredTask t;
  t.id = node.attribute("ID").value();
  // The first of a repeated child is the field.
  const char* texts[kKnown] = {};
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    const int k = c.type() == pugi::node_element ? KnownChild(c.name()) : -1;
    if (k >= 0 && !texts[k]) texts[k] = c.text().get();
  }
  for (const char*& text : texts)
    if (text && Blank(text)) text = "";
  std::string packed;
  for (const char* text : texts) {
    const std::size_t n = text ? std::strlen(text) : 0;
    PutLength(packed, text ? n + 1 : 0);
    if (n) packed.append(text, n);
  }
  t.packed.assign(packed);  // no spare room: ten thousand of these stay
  return t;
}

void TXMLTaskList::WriteNode(StoredTask& node, const TTaskRecord& rec) {
  const TSnifferReport& r = rec.report;
  const TRtmpStreamInfo& m = r.rtmp;
  const int cb = std::clamp(m.cbOptionInfo, 0, kMaxOption);
  // The legacy text form: the bytes up to the first zero, read as text.
  const char* opt = reinterpret_cast<const char*>(m.pOptionInfo);
  const void* nul = std::memchr(opt, 0, kMaxOption);
  const std::string texts[kKnown] = {
      Unblank(XmlSafe(taskrec::FileNameOf(rec))),
      std::to_string(rec.TotalSize),
      std::to_string(rec.bFinished),
      std::to_string(r.tag),
      TrimmedText(FieldView(r.szFileExt)),
      TrimmedText(FieldView(r.szProtocol)),
      TrimmedText(FieldView(r.szDestIP)),
      TrimmedText(FieldView(r.szDestPort)),
      TrimmedText(FieldView(r.szProcoHead)),
      TrimmedText(FieldView(r.szHost)),
      TrimmedText(FieldView(r.szUrl)),
      TrimmedText(FieldView(r.szReferer)),
      TrimmedText(FieldView(r.szUserAgent)),
      TrimmedText(FieldView(m.pApp)),
      TrimmedText(FieldView(m.pFlashver)),
      TrimmedText(FieldView(m.pswfURL)),
      TrimmedText(FieldView(m.ptcURL)),
      TrimmedText(FieldView(m.ppageURL)),
      TrimmedText(FieldView(m.pStreamName)),
      TrimmedText(std::string_view(opt, nul ? static_cast<const char*>(nul) - opt : kMaxOption)),
      std::to_string(m.nDstPort),
      std::to_string(m.nReserved),
      std::to_string(m.cbOptionInfo),
      // The option bytes are binary; the text above cannot keep them.
      HexOf(m.pOptionInfo, cb),
  };
  std::string packed;
  for (const std::string& text : texts) {
    PutLength(packed, text.size() + 1);
    packed += text;
  }
  node.id = XmlSafe(FieldView(rec.ID));
  node.packed.assign(packed);
  // A node kept as written changes only where the record differs from it;
  // a child it lacks is added at its end.
  if (pugi::xml_node own = node.kept.last_child(); IsTaskNode(own)) {
    pugi::xml_attribute id = own.attribute("ID");
    if (!id) id = own.prepend_attribute("ID");
    id.set_value(node.id.c_str());
    for (int i = 0; i < kKnown; ++i) {
      pugi::xml_node child = own.child(kChildren[i]);
      if (!child) child = AppendChildLaidOut(own, kChildren[i]);
      SetChildText(child, texts[i]);
    }
    // Now in the plain form (an ID or children added), it is written so,
    // as the next load will read it.
    if (IsPlain(own)) {
      node.kept.remove_child(own);
      if (!node.kept.first_child()) {
        node.kept.parent().remove_child(node.kept);
        node.kept = pugi::xml_node();
      }
    }
  }
}

void TXMLTaskList::ReadNode(const StoredTask& node, TTaskRecord& rec) {
  rec = MakeZeroed<TTaskRecord>();
  const Unpacked u = Unpack(node.packed);
  const std::string_view id = node.id;
  if (taskrec::IsBraceGuid(id)) SetField(rec.ID, id);
  taskrec::SetFileName(rec, u.text[cFileName]);
  rec.TotalSize = ParseInt(u.text[cTotalSize]);
  rec.bFinished = ClampInt32(ParseInt(u.text[cbFinished]));
  TSnifferReport& r = rec.report;
  TRtmpStreamInfo& m = r.rtmp;
  r.tag = ClampInt32(ParseInt(u.text[ctag]));
  SetField(r.szFileExt, u.text[cszFileExt]);
  SetField(r.szProtocol, u.text[cszProtocol]);
  SetField(r.szDestIP, u.text[cszDestIP]);
  SetField(r.szDestPort, u.text[cszDestPort]);
  SetField(r.szProcoHead, u.text[cszProcoHead]);
  SetField(r.szHost, u.text[cszHost]);
  SetField(r.szUrl, u.text[cszUrl]);
  SetField(r.szReferer, u.text[cszReferer]);
  SetField(r.szUserAgent, u.text[cszUserAgent]);
  SetField(m.pApp, u.text[cpApp]);
  SetField(m.pFlashver, u.text[cpFlashver]);
  SetField(m.pswfURL, u.text[cpswfURL]);
  SetField(m.ptcURL, u.text[cptcURL]);
  SetField(m.ppageURL, u.text[cppageURL]);
  SetField(m.pStreamName, u.text[cpStreamName]);
  m.nDstPort = ClampInt32(ParseInt(u.text[cnDstPort]));
  m.nReserved = ClampInt32(ParseInt(u.text[cnReserved]));
  m.cbOptionInfo = static_cast<std::int32_t>(std::clamp<std::int64_t>(ParseInt(u.text[ccbOptionInfo]), 0, kMaxOption));
  const std::string_view hex = u.text[cpOptionInfoHex];
  bool fromHex = u.present[cpOptionInfoHex] && hex.size() == static_cast<std::size_t>(m.cbOptionInfo) * 2;
  for (std::size_t i = 0; fromHex && i < hex.size(); ++i) fromHex = HexValue(hex[i]) >= 0;
  if (fromHex) {
    for (int i = 0; i < m.cbOptionInfo; ++i)
      m.pOptionInfo[i] = static_cast<std::uint8_t>(HexValue(hex[2 * i]) * 16 + HexValue(hex[2 * i + 1]));
  } else {
    const std::string_view text = u.text[cpOptionInfo];
    std::copy_n(text.data(), std::min<std::size_t>(text.size(), kMaxOption), m.pOptionInfo);
  }
}

bool TXMLTaskList::Add(const TTaskRecord& rec) {
  if (!root_) return false;
  StoredTask t;
  WriteNode(t, rec);
  tasks_.push_back(std::move(t));
  const Task n = std::prev(tasks_.end());
  if (positionsValid_) byPosition_.push_back(n);
  if (idsValid_) {
    IdEntry& e = byId_[n->id];
    if (e.count++ == 0) e.first = n;
  }
  SaveAndReload();  // a failed save keeps the task in memory
  return true;
}

TTaskRecord TXMLTaskList::GetByIndex(int index) const {
  auto rec = MakeZeroed<TTaskRecord>();
  if (const Task n = NodeAt(index); n != tasks_.end()) ReadNode(*n, rec);
  return rec;
}

bool TXMLTaskList::FindByID(std::string_view id, TTaskRecord& rec) const {
  const Task n = FindNode(id);
  if (n == tasks_.end()) return false;
  ReadNode(*n, rec);
  return true;
}

void TXMLTaskList::Update(std::string_view id, const TTaskRecord& rec) {
  const Task n = FindNode(id);
  if (n == tasks_.end()) return;
  StoredTask& t = *tasks_.erase(n, n);  // the same task, writable
  WriteNode(t, rec);
  if (id != t.id) idsValid_ = false;
  SaveAndReload();
}

bool TXMLTaskList::Delete(std::string_view id) {
  if (!RemoveNode(FindNode(id))) return false;
  SaveAndReload();
  return true;
}

bool TXMLTaskList::DeleteAt(int index) {
  if (!RemoveNode(NodeAt(index))) return false;
  SaveAndReload();
  return true;
}

int TXMLTaskList::RemoveWhere(const std::function<bool(const TTaskRecord&)>& stale) {
  int removed = 0;
  auto rec = MakeZeroed<TTaskRecord>();
  for (Task n = tasks_.begin(); n != tasks_.end();) {
    const Task next = std::next(n);
    ReadNode(*n, rec);
    if (stale(rec) && RemoveNode(n)) ++removed;
    n = next;
  }
  if (removed > 0) SaveAndReload();
  return removed;
}

void TXMLTaskList::ReleaseSaves() {
  if (holds_ == 0 || --holds_ > 0 || !savePending_) return;
  savePending_ = false;
  SaveAndReload();
}

// The whole file as UTF-8, laid out as the XML writer lays out the same
// document with tab indents, but for what lies inside a node kept as
// written: each task where the file had it, among the root's other nodes.
std::string TXMLTaskList::Serialize() const {
  std::string out;
  // Room for every plain task at once (its tags and indents take about
  // 700 bytes), so a long list is not copied as it grows.
  std::size_t room = 4096;
  for (const StoredTask& t : tasks_) room += t.id.size() + t.packed.size() + 700;
  out.reserve(room);
  // The declaration goes first, where other readers look for it, even when
  // the file had something before it.
  const pugi::xml_node declaration = DeclarationOf(doc_);
  if (declaration) {
    AppendRaw(out, declaration);
    out += '\n';
  } else {
    out += "<?xml version=\"1.0\"?>\n";
  }
  for (pugi::xml_node n = doc_.first_child(); n; n = n.next_sibling()) {
    if (n == declaration) continue;
    if (n != root_) {
      AppendRaw(out, n);
      out += '\n';
      continue;
    }
    out += '<';
    out += root_.name();
    for (pugi::xml_attribute a = root_.first_attribute(); a; a = a.next_attribute()) AppendAttribute(out, a);
    if (!*root_.value() && tasks_.empty() && !root_.first_child()) {
      out += " />\n";
      continue;
    }
    out += '>';
    AppendEscaped(out, root_.value(), false);
    RootWriter w(out, *root_.value() != 0);
    for (const StoredTask& t : tasks_) {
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
      const Unpacked u = Unpack(t.packed);
      w.Line();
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
    for (pugi::xml_node c = root_.first_child(); c; c = c.next_sibling()) w.Node(c);
    w.End();
    out += "</";
    out += root_.name();
    out += ">\n";
  }
  return out;
}

bool TXMLTaskList::SaveAndReload() {
  if (path_.empty()) return false;
  if (holds_ > 0) {
    savePending_ = true;
    return true;
  }
  std::string bytes = Serialize();
  const auto refuse = [&](std::size_t size) {
    PZLog("TaskList.xml not saved: it would be " + std::to_string(size) + " bytes, more than the " +
          std::to_string(kMaxTaskListBytes >> 20) + " MiB a start reads; the file stays as it was");
    return false;
  };
  // Checked before and after the wider form, so neither is built in vain.
  if (bytes.size() > kMaxTaskListBytes) return refuse(bytes.size());
  // UTF-16 needs its byte-order mark; an older UTF-8 file stays as it was.
  if (!utf8_) {
    bytes = Utf16FileOf(bytes);
    if (bytes.size() > kMaxTaskListBytes) return refuse(bytes.size());
  }
  const std::string tmp = path_ + ".tmp";
  // Private: the list names what the user watched and where it came from.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool ok = ::fchmod(fd, 0600) == 0 && platform::WriteWhole(fd, bytes) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (const int dfd = ::open(folder_.empty() ? "." : folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// ---------------------------------------------------------------------------

TXMLTaskManager::TXMLTaskManager(std::string appFolder, std::string thumbFolder)
    : list_(std::move(appFolder)), thumbFolder_(std::move(thumbFolder)) {
  Purge();
}

TTaskRecord TXMLTaskManager::ReadChecked(int index) const {
  TTaskRecord rec = list_.GetByIndex(index);
  if (!platform::IsRegularFile(taskrec::FileNameOf(rec))) rec = MakeZeroed<TTaskRecord>();
  return rec;
}

void TXMLTaskManager::Purge() {
  // By position: a node whose ID no lookup can find is removed all the same.
  list_.RemoveWhere([](const TTaskRecord& r) {
    return taskrec::TrimmedId(r).empty() || !platform::IsRegularFile(taskrec::FileNameOf(r));
  });
}

void TXMLTaskManager::UpdateStatus(const TDownloadStatus& st) {
  if (st.code != dscStarted && st.code != dscFinished) return;
  const std::string id(FieldView(st.id));
  auto rec = MakeZeroed<TTaskRecord>();
  if (!list_.FindByID(id, rec)) return;
  if (st.code == dscStarted) {
    rec.TotalSize = st.total;
  } else {
    rec.bFinished = 1;
    // A finished download's size is its file's (an RTMP engine knows no total).
    struct stat fs {};
    if (::stat(taskrec::FileNameOf(rec).c_str(), &fs) == 0 && S_ISREG(fs.st_mode)) rec.TotalSize = fs.st_size;
  }
  list_.Update(id, rec);
}

bool TXMLTaskManager::DeleteThumbnail(std::string_view id) {
  // The name comes from the file; only a task ID may name a picture.
  if (!taskrec::IsBraceGuid(id)) return false;
  return platform::DeleteFileRetry(thumbFolder_ + std::string(id) + ".jpg");
}

bool TXMLTaskManager::DeleteTask(std::string_view id, bool deleteThumb, bool deleteFile) {
  bool result = true;
  if (deleteFile) {
    auto rec = MakeZeroed<TTaskRecord>();
    if (!list_.FindByID(id, rec)) return false;
    result = files_.Delete(taskrec::FileNameOf(rec));
  }
  if (!result) return false;
  result = list_.Delete(id);
  if (result && deleteThumb) result = DeleteThumbnail(id);
  return result;
}

bool TXMLTaskManager::DeleteByIndex(int index, bool deleteThumb) {
  const TTaskRecord rec = list_.GetByIndex(index);
  if (!list_.DeleteAt(index)) return false;
  const std::string id = taskrec::TrimmedId(rec);
  return deleteThumb ? DeleteThumbnail(id) : true;
}

bool TXMLTaskManager::Rename(std::string_view id, std::string_view newPath) {
  auto rec = MakeZeroed<TTaskRecord>();
  if (!list_.FindByID(id, rec)) return false;
  if (!files_.Move(taskrec::FileNameOf(rec), std::string(newPath))) return false;
  taskrec::SetFileName(rec, newPath);
  list_.Update(id, rec);
  return true;
}
