// The task list's piecewise reader; see TaskListReader.h. User-interface thread.
#include "core/TaskListReader.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/WideFileUtils.h"
#include "platform/RegularFile.h"

namespace tasklist {
namespace {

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
  void Put(std::uint32_t c) { AppendUtf8(out_, c); }

  bool bigEndian_;
  std::string& out_;
  std::string work_, carry_;
};

// Where `s` stops being valid UTF-8 (its size when it never does); `cut`
// says that a sequence the end of `s` cuts stopped it, which the next piece
// may complete. Overlong forms and surrogates are not valid.
std::size_t Utf8ValidUpTo(std::string_view s, bool& cut) {
  cut = false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII eight bytes at a time: most of a list is.
    std::uint64_t w = 0;
    if (i + 8 <= n && (std::memcpy(&w, p + i, 8), (w & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (p[i] >= 0xC2 && p[i] <= 0xDF) {
      len = 2;
    } else if (p[i] >= 0xE0 && p[i] <= 0xEF) {
      len = 3;
      lo = p[i] == 0xE0 ? 0xA0 : 0x80;
      hi = p[i] == 0xED ? 0x9F : 0xBF;
    } else if (p[i] >= 0xF0 && p[i] <= 0xF4) {
      len = 4;
      lo = p[i] == 0xF0 ? 0x90 : 0x80;
      hi = p[i] == 0xF4 ? 0x8F : 0xBF;
    } else {
      return i;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) {
        cut = true;
        return i;
      }
      const unsigned char b = p[i + k];
      if (k == 1 ? b < lo || b > hi : b < 0x80 || b > 0xBF) return i;
    }
    i += len;
  }
  return n;
}

// The encoding named by the declaration at the start of `head`, read as the
// XML library reads it; empty when there is none. `complete` says whether
// `head` holds all of it.
std::string DeclaredEncoding(std::string_view head, bool& complete) {
  complete = true;
  if (!head.starts_with("<?xml")) return {};
  const std::size_t end = head.find("?>");
  if (end == std::string_view::npos) {
    complete = false;
    return {};
  }
  // A document of the declaration alone: only its attributes are wanted.
  const std::string text = std::string(head.substr(0, end + 2)) + "<a/>";
  pugi::xml_document doc;
  doc.load_buffer(text.data(), text.size(), pugi::parse_declaration, pugi::encoding_utf8);
  const pugi::xml_node decl = doc.first_child();
  return decl.type() == pugi::node_declaration ? decl.attribute("encoding").value() : "";
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A name of UTF-16 or UTF-32: bytes that begin "<?xml" cannot be either, and
// the XML parser reads them as UTF-8.
bool WideName(const std::string& lower) {
  for (const char* wide : {"utf-16", "utf16", "utf-32", "utf32", "ucs-2", "ucs2", "ucs-4", "ucs4", "iso-10646-ucs"})
    if (lower.starts_with(wide)) return true;
  return false;
}

// The file's text into UTF-8 piece by piece, in the form its start says.
class Decoder {
 public:
  explicit Decoder(std::string& out) : out_(out) {}
  ~Decoder() {
    if (iconv_ != kNoIconv) ::iconv_close(iconv_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  void Start(std::size_t size) { size_ = size; }
  void Feed(std::string_view piece) {
    if (!why_.empty()) return;
    if (form_ != Form::kUndecided) return Put(piece);
    head_.append(piece);
    if (Decide(false)) Put(std::exchange(head_, {}));
  }
  // At the end of the file: false, with Why, when it cannot be read.
  bool Finish();
  std::optional<pugi::xml_encoding> Read() const { return read_; }
  const std::string& Why() const { return why_; }

 private:
  enum class Form { kUndecided, kAsIs, kUtf8, kUtf16, kIconv };
  static inline const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);
  // The longest start a declaration is looked for in.
  static constexpr std::size_t kMaxHead = 64u << 10;

  bool Decide(bool atEnd);
  bool OpenIconv(const std::string& name);
  void Put(std::string_view piece);
  void CheckUtf8(bool atEnd);
  void Convert(std::string_view piece);
  void Fail(std::string why) { why_ = std::move(why); }

  std::string& out_;
  std::size_t size_ = 0;
  Form form_ = Form::kUndecided;
  std::optional<pugi::xml_encoding> read_;
  std::string head_, name_, carry_, why_;
  std::optional<Utf16ToUtf8> utf16_;
  iconv_t iconv_ = kNoIconv;
  std::size_t checked_ = 0;  // UTF-8 checked so far, or bytes converted
};

bool Decoder::Decide(bool atEnd) {
  const std::string_view h = head_;
  if (h.size() < 4 && !atEnd) return false;
  // UTF-32 begins with the same mark as UTF-16 little-endian.
  const bool le = h.starts_with("\xFF\xFE") && h.size() >= 4 && (h[2] || h[3]);
  if (le || h.starts_with("\xFE\xFF")) {
    form_ = Form::kUtf16;
    read_ = le ? pugi::encoding_utf16_le : pugi::encoding_utf16_be;
    utf16_.emplace(!le, out_);
    out_.reserve(size_ / 2);
    head_.erase(0, 2);
    return true;
  }
  const bool mark = h.starts_with("\xEF\xBB\xBF");
  // Another mark, or UTF-16 or UTF-32 without one: the parser's to read.
  if (!mark && (h.size() < 4 || h.starts_with("\xFF\xFE") || h.substr(0, 4).find('\0') != std::string_view::npos)) {
    form_ = Form::kAsIs;
    out_.reserve(size_);
    return true;
  }
  // The UTF-8 mark outranks a declaration.
  bool complete = true;
  const std::string name = mark ? "" : DeclaredEncoding(h, complete);
  if (!complete && !atEnd && h.size() < kMaxHead) return false;
  out_.reserve(size_);
  read_ = pugi::encoding_utf8;
  const std::string lower = Lower(name);
  if (lower.empty() || lower == "utf-8" || lower == "utf8" || WideName(lower)) {
    form_ = Form::kUtf8;
    return true;
  }
  if (!OpenIconv(name)) {
    Fail("its encoding \"" + name + "\" is not one this program can read");
    return false;
  }
  form_ = Form::kIconv;
  name_ = name;
  return true;
}

bool Decoder::OpenIconv(const std::string& name) {
  iconv_ = ::iconv_open("UTF-8", name.c_str());
  if (iconv_ != kNoIconv) return true;
  // Other XML readers take "latin-1" and the like, which iconv knows
  // without the hyphen.
  std::string bare;
  for (const char c : name)
    if (c != '-' && c != '_' && c != ' ') bare.push_back(c);
  if (bare != name) iconv_ = ::iconv_open("UTF-8", bare.c_str());
  return iconv_ != kNoIconv;
}

void Decoder::Put(std::string_view piece) {
  switch (form_) {
    case Form::kUtf16:
      utf16_->Feed(piece);
      break;
    case Form::kUtf8:
      out_.append(piece);
      CheckUtf8(false);
      break;
    case Form::kIconv:
      Convert(piece);
      break;
    default:
      out_.append(piece);
      break;
  }
}

void Decoder::CheckUtf8(bool atEnd) {
  bool cut = false;
  checked_ += Utf8ValidUpTo(std::string_view(out_).substr(checked_), cut);
  if (checked_ < out_.size() && (!cut || atEnd))
    Fail("not valid UTF-8 at byte " + std::to_string(checked_) + ", and it declares no other encoding");
}

void Decoder::Convert(std::string_view piece) {
  carry_.append(piece);
  char* in = carry_.data();
  std::size_t inLeft = carry_.size();
  while (inLeft > 0) {
    const std::size_t at = out_.size();
    out_.resize(at + inLeft * 4 + 16);
    char* o = out_.data() + at;
    std::size_t outLeft = out_.size() - at;
    const std::size_t r = ::iconv(iconv_, &in, &inLeft, &o, &outLeft);
    const int error = errno;
    out_.resize(out_.size() - outLeft);
    if (r != static_cast<std::size_t>(-1) || error == E2BIG) continue;
    if (error == EINVAL) break;  // a character the piece's end cuts: the next piece has the rest
    Fail("not valid " + name_ + " at byte " + std::to_string(checked_ + static_cast<std::size_t>(in - carry_.data())));
    return;
  }
  checked_ += carry_.size() - inLeft;
  carry_.erase(0, carry_.size() - inLeft);
}

bool Decoder::Finish() {
  if (why_.empty() && form_ == Form::kUndecided && Decide(true)) Put(std::exchange(head_, {}));
  if (!why_.empty()) return false;
  if (form_ == Form::kUtf8) CheckUtf8(true);
  if (form_ == Form::kIconv) {
    if (!carry_.empty()) Fail("it ends inside a " + name_ + " character");
    // A stateful encoding's last shift.
    char buf[32];
    char* o = buf;
    std::size_t outLeft = sizeof buf;
    if (::iconv(iconv_, nullptr, nullptr, &o, &outLeft) != static_cast<std::size_t>(-1))
      out_.append(buf, sizeof buf - outLeft);
  }
  return why_.empty();
}

}  // namespace

bool ReadList(const std::string& path, ListText& list, std::size_t maxBytes) {
  list = ListText();
  Decoder decoder(list.text);
  const bool read = platform::ReadRegularFile(
      path, [&](std::size_t size) { decoder.Start(size); }, [&](std::string_view piece) { decoder.Feed(piece); },
      platform::Link::Refuse, maxBytes);
  if (!read) {
    list.why = platform::ReadFailureText(errno, maxBytes);
    return false;
  }
  if (!decoder.Finish()) {
    list.why = decoder.Why();
    return false;
  }
  list.read = decoder.Read();
  return true;
}

}  // namespace tasklist
