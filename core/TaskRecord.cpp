/*
 * Reads and writes fixed-width fields of task records, reports and statuses as ordinary strings,
 * with the small text helpers this needs. Paths are stored as UTF-16 and handed out as UTF-8; IDs
 * and addresses are trimmed on the way out.
 */
#include "core/TaskRecord.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/Guid.h"
#include "common/WideFileUtils.h"

namespace taskrec {

std::string FileNameOf(const TTaskRecord& r) {
  // Stops after 522 units, so a field without a closing zero is not read past its end.
  std::size_t n = 0;
  while (n < 522 && r.FileName[n] != 0) ++n;
  return WideToUtf8(std::u16string_view(r.FileName, n));
}

void SetFileName(TTaskRecord& r, std::string_view utf8Path) {
  std::u16string w = Utf8ToWide(utf8Path);
  // Leaves the last of the 522 units zero. If unit 521 is the first half of a cut pair, 520 are
  // kept.
  std::size_t n = std::min<std::size_t>(w.size(), 521);
  // Never end on the first half of a surrogate pair.
  if (n > 0 && n < w.size() && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;
  std::memset(r.FileName, 0, sizeof r.FileName);
  std::copy_n(w.data(), n, r.FileName);
}

std::string_view Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return s.substr(b, e - b);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower must not be given the negative values that UTF-8 bytes can
           // have as plain char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string ReportAddress(const TSnifferReport& report) {
  std::string address = std::string(Trim(FieldView(report.szProcoHead))) + std::string(Trim(FieldView(report.szHost)));
  const std::string_view path = Trim(FieldView(report.szUrl));
  if (!address.empty() && !path.empty() && address.back() != '/' && path.front() != '/') address += '/';
  address += path;
  return address;
}

std::string TrimmedId(const char* id, std::size_t width) {
  // The search is bounded by the width, so an ID that fills its field needs no closing zero.
  const void* nul = std::memchr(id, 0, width);
  const std::size_t n = nul ? static_cast<const char*>(nul) - id : width;
  return std::string(Trim(std::string_view(id, n)));
}

TDownloadStatus MakeStatus(std::string_view id, std::int32_t code) {
  auto st = MakeZeroed<TDownloadStatus>();
  SetField(st.id, id);
  st.code = code;
  return st;
}

bool IsBraceGuid(std::string_view id) { return GuidFromString(id).has_value(); }

}  // namespace taskrec
