// Uncompressed BMP pictures as the frame pieces are stored: a 40-byte info
// header, an optional colour table and bottom-up rows.
#pragma once

#include <QImage>

#include <cstdint>
#include <string>
#include <vector>

class TDibImage {
 public:
  TDibImage() = default;

  void Clear();
  // Always true; a new size starts zeroed.
  bool SetSize(int width, int height, int bitCount);
  // False when the file cannot be read or is not a BMP; the image is then unchanged.
  bool LoadFromFile(const std::string& path);

  const std::uint8_t* Header() const { return header_.empty() ? nullptr : header_.data(); }
  const std::uint8_t* Bits() const { return bits_.empty() ? nullptr : bits_.data(); }
  int Width(int empty = 0) const;
  int Height(int empty = 0) const;
  int BitCount(int empty = 0) const;
  int ImageSize(int empty = 0) const;
  int RowStride() const { return stride_; }
  bool IsEmpty() const { return header_.empty(); }

  // The picture top-down as 32-bit RGB (palette applied); null for an empty image.
  QImage ToImage() const;

  static int StrideFor(int width, int bitCount) { return ((width * bitCount + 31) / 32) * 4; }

 private:
  std::int32_t field(std::size_t offset) const;
  std::vector<std::uint8_t> header_;  // 40-byte info header + colour table
  std::vector<std::uint8_t> bits_;
  int stride_ = 0;
};
