/*
 * Keeps a BMP in memory as raw info header, colour table and padded pixel rows, and turns it into
 * a QImage for painting. The getters decode the header bytes on each call, so only the stride is
 * held apart from them. SetSize lays out the buffers, LoadFromFile fills them from a checked file,
 * and ToImage reads them back.
 */
#include "shell/widgets/DibImage.h"

#include <cstring>
#include <fstream>

namespace {
constexpr std::size_t kInfoSize = 40;

// Each byte is widened to unsigned before its shift, since a plain byte promotes to int and p[3]
// << 24 could run into the sign bit.
std::int32_t le32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                   static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}
void put32(std::uint8_t* p, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  p[0] = static_cast<std::uint8_t>(u);
  p[1] = static_cast<std::uint8_t>(u >> 8);
  p[2] = static_cast<std::uint8_t>(u >> 16);
  p[3] = static_cast<std::uint8_t>(u >> 24);
}
// A depth of 4 gives 16 entries and 8 gives 256; deeper pixels have no table.
std::size_t paletteEntries(int bitCount) { return bitCount > 0 && bitCount <= 8 ? (std::size_t{1} << bitCount) : 0; }
// Frame pictures are small; anything larger is not one of ours.
constexpr int kMaxSide = 16384;
}  // namespace

void TDibImage::Clear() {
  header_.clear();
  bits_.clear();
  stride_ = 0;
}

// Reads header_ unchecked, so callers rule out an empty header first.
std::int32_t TDibImage::field(std::size_t offset) const { return le32(header_.data() + offset); }
int TDibImage::Width(int empty) const { return header_.empty() ? empty : field(4); }
int TDibImage::Height(int empty) const { return header_.empty() ? empty : field(8); }
int TDibImage::BitCount(int empty) const {
  return header_.empty() ? empty : static_cast<int>(header_[14] | header_[15] << 8);
}
int TDibImage::ImageSize(int empty) const { return header_.empty() ? empty : field(20); }

bool TDibImage::SetSize(int width, int height, int bitCount) {
  // An equal size keeps the pixels and header as they are; only a change starts from zeroed
  // buffers.
  if (!header_.empty() && Width() == width && Height() == height && BitCount() == bitCount) return true;
  Clear();
  const int stride = StrideFor(width, bitCount);
  header_.assign(kInfoSize + 4 * paletteEntries(bitCount), 0);
  put32(header_.data(), static_cast<std::int32_t>(kInfoSize));
  put32(header_.data() + 4, width);
  put32(header_.data() + 8, height);
  header_[12] = 1;
  header_[14] = static_cast<std::uint8_t>(bitCount);
  put32(header_.data() + 20, stride * height);
  bits_.assign(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height) + 1024, 0);
  stride_ = stride;
  return true;
}

bool TDibImage::LoadFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::uint8_t fileHeader[14];
  std::uint8_t info[kInfoSize];
  if (!in.read(reinterpret_cast<char*>(fileHeader), sizeof fileHeader) || fileHeader[0] != 'B' || fileHeader[1] != 'M')
    return false;
  if (!in.read(reinterpret_cast<char*>(info), sizeof info)) return false;
  const int width = le32(info + 4), height = le32(info + 8);
  const int bitCount = info[14] | info[15] << 8;
  // Only what the frame pieces are: positive sizes, bottom-up, a sane depth.
  if (le32(info) != static_cast<std::int32_t>(kInfoSize) || width <= 0 || height <= 0 || width > kMaxSide ||
      height > kMaxSide || !(bitCount == 1 || bitCount == 4 || bitCount == 8 || bitCount == 24 || bitCount == 32))
    return false;
  // Filled in before the header is copied, so ImageSize and the pixel read both see the computed
  // size. With sides up to 16384, even 32-bit rows give 65536 * 16384, which still fits an int.
  if (le32(info + 20) == 0) put32(info + 20, StrideFor(width, bitCount) * height);

  TDibImage loaded;
  loaded.SetSize(width, height, bitCount);
  std::memcpy(loaded.header_.data(), info, kInfoSize);
  if (const std::size_t room = paletteEntries(bitCount)) {
    std::size_t used = static_cast<std::uint32_t>(le32(info + 32));
    // A count of 0 stands for the full table, and a larger one is cut to the room set aside.
    if (used == 0 || used > room) used = room;
    in.read(reinterpret_cast<char*>(loaded.header_.data() + kInfoSize), static_cast<std::streamsize>(4 * used));
  }
  // Taken as unsigned, a negative size turns huge and is then cut to the buffer.
  const std::size_t want = std::min<std::size_t>(static_cast<std::uint32_t>(le32(info + 20)), loaded.bits_.size());
  in.read(reinterpret_cast<char*>(loaded.bits_.data()), static_cast<std::streamsize>(want));
  *this = std::move(loaded);
  return true;
}

QImage TDibImage::ToImage() const {
  if (header_.empty()) return {};
  const int w = Width(), h = Height(), bpp = BitCount();
  QImage img(w, h, QImage::Format_RGB32);
  const std::uint8_t* palette = header_.data() + kInfoSize;
  const std::size_t entries = paletteEntries(bpp);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = bits_.data() + static_cast<std::size_t>(h - 1 - y) * static_cast<std::size_t>(stride_);
    auto* out = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) {
      if (bpp >= 24) {
        const std::uint8_t* px = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(bpp / 8);
        out[x] = qRgb(px[2], px[1], px[0]);
      } else {
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12: byte 1,
        // shifted by 8 - 4 - 4 = 0 and masked with 15, its low half.
        const int bit = x * bpp;
        const int index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1 << bpp) - 1);
        const std::uint8_t* c = palette + 4 * static_cast<std::size_t>(index);
        out[x] = static_cast<std::size_t>(index) < entries ? qRgb(c[2], c[1], c[0]) : qRgb(0, 0, 0);
      }
    }
  }
  return img;
}
