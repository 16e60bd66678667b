// The packed store of a task's fields; see TaskFields.h. User-interface thread.
#include "core/TaskFields.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>

#include "common/Records.h"
#include "common/WideFileUtils.h"

namespace tasklist {
namespace {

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

}  // namespace

Unpacked Unpack(std::string_view in) {
  Unpacked u;
  for (int i = 0; i < kKnown; ++i) {
    const std::size_t n = TakeLength(in);
    u.present[i] = n > 0;
    if (n > 0) u.text[i] = TakeText(in, n - 1);
  }
  return u;
}

StoredTask StoreNode(pugi::xml_node node) {
  StoredTask t;
  t.id = node.attribute("ID").value();
  // The first of a repeated child is the field.
  std::string_view texts[kKnown] = {};
  bool present[kKnown] = {};
  std::string joined[kKnown];  // the text of a child in several pieces
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    const int k = c.type() == pugi::node_element ? KnownChild(c.name()) : -1;
    if (k < 0 || present[k]) continue;
    present[k] = true;
    if (c.first_child())
      texts[k] = joined[k] = ChildText(c);
    else
      texts[k] = c.value();
    if (texts[k].find_first_not_of(" \t\r\n") == std::string_view::npos) texts[k] = {};
  }
  std::string packed;
  for (int k = 0; k < kKnown; ++k) {
    PutLength(packed, present[k] ? texts[k].size() + 1 : 0);
    packed += texts[k];
  }
  t.packed.assign(packed);  // no spare room: ten thousand of these stay
  return t;
}

namespace {

using Texts = std::array<std::string, kKnown>;

// The record's fields as the file's texts, in the written order.
Texts TextsOf(const TTaskRecord& rec) {
  const TSnifferReport& r = rec.report;
  const TRtmpStreamInfo& m = r.rtmp;
  const int cb = std::clamp(m.cbOptionInfo, 0, kMaxOption);
  // The legacy text form: the bytes up to the first zero, read as text.
  const char* opt = reinterpret_cast<const char*>(m.pOptionInfo);
  const void* nul = std::memchr(opt, 0, kMaxOption);
  return {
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
}

// A node kept as written changes only where the record differs from it;
// a child it lacks is added at its end.
void UpdateKept(StoredTask& node, const Texts& texts) {
  pugi::xml_node own = node.kept.last_child();
  if (!IsTaskNode(own)) return;
  pugi::xml_attribute id = own.attribute("ID");
  if (!id) id = own.prepend_attribute("ID");
  id.set_value(node.id.c_str());
  for (int i = 0; i < kKnown; ++i) {
    pugi::xml_node child = own.child(kChildren[i]);
    if (!child) child = AppendChildLaidOut(own, kChildren[i]);
    SetChildText(child, texts[static_cast<std::size_t>(i)]);
  }
  // Now in the plain form (an ID or children added), it is written so,
  // as the next load will read it.
  if (IsPlain(own)) {
    RemoveDeep(own);
    if (!node.kept.first_child()) {
      node.kept.parent().remove_child(node.kept);
      node.kept = pugi::xml_node();
    }
  }
}

}  // namespace

void WriteNode(StoredTask& node, const TTaskRecord& rec) {
  const Texts texts = TextsOf(rec);
  std::string packed;
  for (const std::string& text : texts) {
    PutLength(packed, text.size() + 1);
    packed += text;
  }
  node.id = XmlSafe(FieldView(rec.ID));
  node.packed.assign(packed);
  UpdateKept(node, texts);
}

void ReadNode(const StoredTask& node, TTaskRecord& rec) {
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

}  // namespace tasklist
