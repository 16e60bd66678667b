/*
 * Turns scrambled hex texts back into plain ones and makes them, packs and looks up four-character
 * codes, and applies the rule for a usable output folder. Both scrambling directions share
 * ReverseRuns and KeyXor; the last byte carries the length and masks all the others, so it has to
 * be read first. The folder rule reaches screen and disk only through OutputFolderUi and makes no
 * Qt calls itself.
 */
#include "core/ConvHelpers.h"

#include <algorithm>

void ReverseBytes(std::uint8_t* bytes, std::size_t count) {
  if (!bytes || count < 2) return;
  std::reverse(bytes, bytes + count);
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The run reversal over B[0..n-2] driven by the key's digits (mod 10). It is
// its own inverse. False when the key runs out before the runs cover n-1 bytes.
bool ReverseRuns(std::vector<std::uint8_t>& b, std::string_view key) {
  const std::size_t last = b.size() - 1;  // b is never empty here
  std::size_t p = 0;
  std::size_t j = 0;
  while (p < last) {
    if (j >= key.size()) return false;
    // The run length is the character's code mod 10, not the digit it shows: '4' is 52 and gives
    // 2, while '2' is 50 and gives 0, which uses up a key character without moving on.
    std::size_t r = static_cast<unsigned char>(key[j]) % 10;
    // The last run is cut short so that the final byte, the mask, stays in place.
    r = std::min(r, last - p);
    ReverseBytes(b.data() + p, r);
    p += r;
    ++j;
  }
  return true;
}

std::uint8_t KeyXor(std::string_view key) {
  std::uint8_t x = 0;
  for (char c : key) x ^= static_cast<std::uint8_t>(c);
  return x;
}

}  // namespace

std::string DescrambleString(std::string_view hex, std::string_view key) {
  const std::size_t n = hex.size() / 2;  // an odd trailing digit is ignored
  if (n == 0 || key.empty()) return {};
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return {};
    b[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (!ReverseRuns(b, key)) return {};
  const std::uint8_t m = b[n - 1];
  // The mask is the signed length difference XORed with all key bytes, so the same XOR gives the
  // difference back. With key "4A" and input 5D0975, the first run of 2 swaps the bytes to 09 5D,
  // mask 75 equals the key's XOR, the difference is 0, and two characters come out: "Hi".
  const auto s = static_cast<std::int8_t>(m ^ KeyXor(key));
  const long long len = std::min<long long>(static_cast<long long>(key.size()) + s, static_cast<long long>(n - 1));
  if (len <= 0) return {};
  std::string out(static_cast<std::size_t>(len), '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(static_cast<std::uint8_t>(key[i % key.size()]) ^ b[i] ^ m);
  }
  return out;
}

std::string ScrambleString(std::string_view text, std::string_view key, std::size_t padding) {
  if (key.empty()) return {};
  const long long diff = static_cast<long long>(text.size()) - static_cast<long long>(key.size());
  // The difference travels in one signed byte, so the text may be at most 128 bytes shorter or 127
  // longer than the key.
  if (diff < -128 || diff > 127) return {};
  const std::size_t n = text.size() + padding + 1;
  const auto m = static_cast<std::uint8_t>(static_cast<std::uint8_t>(static_cast<std::int8_t>(diff)) ^ KeyXor(key));
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const std::uint8_t k = static_cast<std::uint8_t>(key[i % key.size()]);
    const std::uint8_t c = i < text.size() ? static_cast<std::uint8_t>(text[i]) : static_cast<std::uint8_t>(i * 37 + 11);
    b[i] = c ^ k ^ m;
  }
  b[n - 1] = m;
  if (!ReverseRuns(b, key)) return {};
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(2 * n);
  for (std::uint8_t v : b) {
    hex.push_back(kDigits[v >> 4]);
    hex.push_back(kDigits[v & 15]);
  }
  return hex;
}

std::string FourCCToString(FourCC code) {
  const auto v = static_cast<std::uint32_t>(code);
  std::string s(4, '\0');
  // The first character sits in the lowest byte: 0x34363248 gives "H264".
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

FourCC StringToFourCC(std::string_view text) {
  // Missing characters stay zero bytes; those past the fourth are dropped.
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4 && i < text.size(); ++i) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << (8 * i);
  }
  return static_cast<FourCC>(v);
}

int IndexOfFourCC(const EncoderFormatTable& table, FourCC code) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].fourCC == 0) break;  // the end marker
    if (table[i].fourCC == code) return static_cast<int>(i);
  }
  return -1;
}

FourCC PickFourCC(const EncoderFormat* format, const std::vector<EncoderCodec>* list, FourCC wanted) {
  if (!list || list->empty()) return 0;
  // Only codecs with a counterpart in format->audio are searched: with 3 audio entries and 5
  // codecs, a wanted fourth codec gives way to the first.
  const std::size_t n = format ? std::min(format->audio.size(), list->size()) : list->size();
  if (wanted >= 0) {
    for (std::size_t i = 0; i < n; ++i) {
      if ((*list)[i].fourCC == wanted) return wanted;
    }
  }
  return list->front().fourCC;
}

void CheckOutputFolder(OutputFolderUi& ui, std::u16string_view base) {
  std::u16string fallback(base);
  if (!fallback.empty() && fallback.back() != u'/') fallback.push_back(u'/');
  fallback += u"Output/";
  auto useFallback = [&] {
    ui.setEditText(fallback);
    if (ui.folderExists(fallback)) ui.focusEditAtEnd();
    else ui.createFolder(fallback);
  };

  const std::u16string text = ui.editText();
  if (text.empty() || text.front() != u'/') {
    ui.info("INF_InvalidDir");
    useFallback();
    return;
  }
  if (ui.folderExists(text)) return;
  if (ui.askYesNo("INF_CreateFolder")) {
    if (ui.createFolder(text)) {
      ui.focusEditAtEnd();
    } else {
      ui.error("INF_CreateFolder_Error");
      useFallback();
    }
  } else {
    // A refusal only puts the fallback into the edit; nothing is created on disk.
    ui.setEditText(fallback);
  }
  ui.focusEditAtEnd();
}
