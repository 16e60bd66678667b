/*
 * Converts four-character codes to and from text and looks them up in the encoder's tables.
 */
#include "common/FourCC.h"

#include <algorithm>

std::string FourCCToString(FourCC code) {
  const auto v = static_cast<std::uint32_t>(code);
  std::string s(4, '\0');
  // 0x32315659 gives 0x59, 0x56, 0x31, 0x32, which is "YV12".
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

FourCC StringToFourCC(std::string_view text) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4 && i < text.size(); ++i) {
    // Without the unsigned char step, a byte from 0x80 up could sign-extend and set the higher
    // bytes.
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << (8 * i);
  }
  return static_cast<FourCC>(v);
}

int IndexOfFourCC(const EncoderFormatTable& table, FourCC code) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Tested before the match, so looking for code 0 gives -1.
    if (table[i].fourCC == 0) break;  // the end marker
    if (table[i].fourCC == code) return static_cast<int>(i);
  }
  return -1;
}

FourCC PickFourCC(const EncoderFormat* format, const std::vector<EncoderCodec>* list, FourCC wanted) {
  if (!list || list->empty()) return 0;
  // The smaller count keeps the index inside `list`; a null format searches all of it.
  const std::size_t n = format ? std::min(format->audio.size(), list->size()) : list->size();
  if (wanted >= 0) {
    for (std::size_t i = 0; i < n; ++i) {
      if ((*list)[i].fourCC == wanted) return wanted;
    }
  }
  return list->front().fourCC;
}
