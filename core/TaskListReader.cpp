// The task list's piecewise reader; see TaskListReader.h. User-interface thread.
#include "core/TaskListReader.h"

#include <cstdint>
#include <string_view>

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

}  // namespace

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

}  // namespace tasklist
