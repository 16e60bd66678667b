// Small text and look-up helpers that the dialog rules and the job rules
// share, so a profile's ID and container are read one way. Internal to
// conversion/; any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/FourCC.h"
#include "common/WideFileUtils.h"
#include "conversion/ProfileStore.h"

namespace conversion_rules {

inline std::u16string IdOf(FourCC id) { return Utf8ToWide(FourCCToString(id)); }
inline FourCC CodeOf(std::u16string_view text) { return StringToFourCC(WideToUtf8(text)); }

// The output format a profile names, or null when the table lacks it.
inline const EncoderFormat* FormatOf(const EncoderFormatTable& table, const TXMlNodeData& p) {
  const int i = IndexOfFourCC(table, CodeOf(p.FourCC));
  return i < 0 ? nullptr : &table[static_cast<std::size_t>(i)];
}

inline std::u16string Trimmed(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return std::u16string(s);
}

inline std::u16string Number(long long v) { return Utf8ToWide(std::to_string(v)); }

}  // namespace conversion_rules
