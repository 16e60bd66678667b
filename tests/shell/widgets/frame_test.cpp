#include "shell/widgets/DibImage.h"
#include "shell/widgets/FrameDraw.h"
#include "shell/widgets/FramedWindow.h"

#include <QApplication>
#include <QBitmap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

const QRgb kKey = qRgb(255, 0, 255);

QImage solid(int w, int h, QRgb c) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(c);
  return img;
}

// Distinct colours per piece, so a render shows which piece landed where.
FramePieces colouredPieces() {
  FramePieces f;
  f[fpLeftTop] = solid(10, 20, qRgb(1, 0, 0));
  f[fpTop] = solid(8, 20, qRgb(2, 0, 0));
  f[fpRightTop] = solid(10, 20, qRgb(3, 0, 0));
  f[fpLeft] = solid(4, 8, qRgb(4, 0, 0));
  f[fpRight] = solid(4, 8, qRgb(5, 0, 0));
  f[fpLeftBottom] = solid(4, 6, qRgb(6, 0, 0));
  f[fpBottom] = solid(8, 6, qRgb(7, 0, 0));
  f[fpRightBottom] = solid(4, 6, qRgb(8, 0, 0));
  return f;
}

QImage render(const FramePieces& f, int w, int h) {
  QImage out = solid(w, h, qRgb(0, 0, 99));
  QPainter p(&out);
  DrawFrame(p, out.rect(), f);
  return out;
}

}  // namespace

TEST(RegionFromColorKey, FirstRunOfEachLineOnly) {
  QImage img = solid(10, 3, qRgb(10, 20, 30));
  img.setPixel(0, 0, kKey);  // a cut corner
  img.setPixel(1, 0, kKey);
  img.setPixel(6, 1, kKey);  // a magenta pixel inside ends the line's run
  img.setPixel(2, 2, kKey);
  const QRegion r = RegionFromColorKey(img);
  EXPECT_FALSE(r.contains(QPoint(1, 0)));
  EXPECT_TRUE(r.contains(QPoint(2, 0)));
  EXPECT_TRUE(r.contains(QPoint(9, 0)));
  EXPECT_TRUE(r.contains(QPoint(5, 1)));
  EXPECT_FALSE(r.contains(QPoint(7, 1)));  // right of the magenta pixel is outside
  EXPECT_TRUE(r.contains(QPoint(1, 2)));
  EXPECT_FALSE(r.contains(QPoint(3, 2)));
  EXPECT_TRUE(RegionFromColorKey(solid(4, 4, kKey)).isEmpty());
}

TEST(DrawFrame, TilesWholeOrCutAtTheEnd) {
  const FramePieces f = colouredPieces();
  struct Case {
    int width;
    QRgb atX;  // colour of the top band at x = width - 11 (the pixel left of the right corner)
  };
  // Span 100-4-4 = 92 over tiles of 8: 11.5 -> 12 tiles from x=10 reach 106, under the corner at 90.
  // Width 95: span 87 -> 10.875 -> 11 tiles; the corner at 85 covers the rest.
  for (const Case& c : {Case{100, qRgb(2, 0, 0)}, Case{95, qRgb(2, 0, 0)}, Case{30, qRgb(2, 0, 0)}}) {
    const QImage out = render(f, c.width, 60);
    EXPECT_EQ(out.pixel(0, 0), qRgb(1, 0, 0)) << c.width;
    EXPECT_EQ(out.pixel(c.width - 1, 0), qRgb(3, 0, 0)) << c.width;
    EXPECT_EQ(out.pixel(c.width - 11, 5), c.atX) << c.width;
    EXPECT_EQ(out.pixel(0, 30), qRgb(4, 0, 0)) << c.width;
    EXPECT_EQ(out.pixel(c.width - 1, 30), qRgb(5, 0, 0)) << c.width;
    EXPECT_EQ(out.pixel(c.width / 2, 59), qRgb(7, 0, 0)) << c.width;
    EXPECT_EQ(out.pixel(c.width / 2, 30), qRgb(0, 0, 99)) << c.width;  // inside untouched
  }
  // Corners as wide as the edges: 2.375 tiles give two whole ones and a cut tile of 3 pixels.
  FramePieces even = f;
  even[fpLeftTop] = solid(4, 20, qRgb(1, 0, 0));
  even[fpRightTop] = solid(4, 20, qRgb(3, 0, 0));
  const QImage cut = render(even, 4 + 8 * 2 + 3 + 4, 40);
  EXPECT_EQ(cut.pixel(22, 5), qRgb(2, 0, 0));
  EXPECT_EQ(cut.pixel(23, 5), qRgb(3, 0, 0));
}

TEST(DrawFrame, MissingPiecesDrawWhatExists) {
  FramePieces f = colouredPieces();
  f[fpTop] = QImage();
  f[fpLeft] = QImage();
  f[fpBottom] = QImage(0, 0, QImage::Format_RGB32);
  const QImage out = render(f, 80, 50);  // must not divide by zero or hang
  EXPECT_EQ(out.pixel(0, 0), qRgb(1, 0, 0));
  EXPECT_EQ(out.pixel(40, 5), qRgb(0, 0, 99));
  EXPECT_EQ(out.pixel(79, 25), qRgb(5, 0, 0));
  const QImage none = render(FramePieces{}, 20, 20);
  EXPECT_EQ(none.pixel(10, 10), qRgb(0, 0, 99));
}

TEST(DibImage, ReadsBottomUpRowsAndPalettes) {
  QTemporaryDir dir;
  QImage src(5, 3, QImage::Format_RGB32);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) src.setPixel(x, y, qRgb(x * 40, y * 80, 7));
  const std::string bmp24 = (dir.path() + "/p24.bmp").toStdString();
  ASSERT_TRUE(src.convertToFormat(QImage::Format_RGB888).save(QString::fromStdString(bmp24), "BMP"));
  TDibImage dib;
  ASSERT_TRUE(dib.LoadFromFile(bmp24));
  EXPECT_EQ(dib.Width(), 5);
  EXPECT_EQ(dib.Height(), 3);
  EXPECT_EQ(dib.RowStride(), 16);  // 15 bytes rounded up to 4
  EXPECT_EQ(dib.ToImage(), src);

  // A 4-bit palette picture, written by hand: 2x2, colours 0 (red) and 1 (blue).
  const std::string bmp4 = (dir.path() + "/p4.bmp").toStdString();
  {
    std::ofstream out(bmp4, std::ios::binary);
    const unsigned char fileHeader[14] = {'B', 'M'};
    unsigned char info[40] = {40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 4, 0};
    info[32] = 2;  // two palette entries used
    const unsigned char palette[8] = {0, 0, 255, 0, 255, 0, 0, 0};
    const unsigned char rows[8] = {0x01, 0, 0, 0, 0x10, 0, 0, 0};  // bottom row first
    out.write(reinterpret_cast<const char*>(fileHeader), 14);
    out.write(reinterpret_cast<const char*>(info), 40);
    out.write(reinterpret_cast<const char*>(palette), 8);
    out.write(reinterpret_cast<const char*>(rows), 8);
  }
  ASSERT_TRUE(dib.LoadFromFile(bmp4));
  const QImage img = dib.ToImage();
  EXPECT_EQ(img.pixel(0, 0), qRgb(0, 0, 255));  // top row = last in the file: 1 then 0
  EXPECT_EQ(img.pixel(1, 0), qRgb(255, 0, 0));
  EXPECT_EQ(img.pixel(0, 1), qRgb(255, 0, 0));
  EXPECT_EQ(img.pixel(1, 1), qRgb(0, 0, 255));
}

TEST(DibImage, BadFilesLeaveTheImageAsItWas) {
  QTemporaryDir dir;
  TDibImage dib;
  dib.SetSize(3, 3, 24);
  for (const char* content : {"", "PNG....", "BM short"}) {
    const std::string path = (dir.path() + "/bad.bmp").toStdString();
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_FALSE(dib.LoadFromFile(path)) << content;
    EXPECT_EQ(dib.Width(), 3);
  }
  EXPECT_FALSE(dib.LoadFromFile("/nonexistent/file.bmp"));
  TDibImage empty;
  EXPECT_EQ(empty.Width(-1), -1);
  EXPECT_TRUE(empty.ToImage().isNull());
}

TEST(FramedWindow, ShippedDialogFrameShapesTheWindow) {
  const char* bin = std::getenv("QW_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  int argc = 1;
  char name[] = "frame_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  TFrmDib form;
  form.LoadFrameImages(DialogFrameImages(std::string(bin) + "/"));
  for (const QImage& piece : form.Pieces()) ASSERT_FALSE(piece.isNull());
  form.resize(339, 206);
  const QRegion mask = form.mask();
  EXPECT_FALSE(mask.contains(QPoint(0, 0)));  // rounded corner
  EXPECT_FALSE(mask.contains(QPoint(338, 0)));
  EXPECT_TRUE(mask.contains(QPoint(169, 0)));
  EXPECT_TRUE(mask.contains(QPoint(169, 103)));  // the inside belongs to the window
  EXPECT_TRUE(mask.contains(QPoint(338, 103)));
  EXPECT_TRUE(form.InnerRect().contains(169, 103));
}
