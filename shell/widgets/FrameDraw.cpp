/*
 * Draws a window frame from eight bitmap pieces and derives the window's shape from the same
 * drawing. DrawFrame sets corners and tiles edges through DrawDibPiece; FrameRegion runs it on an
 * off-screen canvas and hands the result to RegionFromColorKey, which leaves out magenta pixels.
 * Painting and shape thus agree as long as both use the same pieces and size.
 */
#include "shell/widgets/FrameDraw.h"

#include <algorithm>
#include <vector>

namespace {

UIImageList framesIn(const std::string& folder) {
  return {folder + "UniversalLeftTop.bmp", folder + "UniversalTop.bmp",        folder + "UniversalRightTop.bmp",
          folder + "UniversalLeft.bmp",    folder + "UniversalRight.bmp",      folder + "UniversalLeftBottom.bmp",
          folder + "UniversalBottom.bmp",  folder + "UniversalRightBottom.bmp"};
}

int w(const QImage& i) { return i.isNull() ? 0 : i.width(); }
int h(const QImage& i) { return i.isNull() ? 0 : i.height(); }

// Tiles that fit, counting the last one when at least half of it fits.
int tileCount(int span, int tile) {
  if (tile <= 0 || span <= 0) return 0;  // a missing piece tiles nothing
  // For tiles of 50, a span of 160 gives 3 and leaves a gap for the caller to fill, while 180
  // gives 4 and overshoots.
  return static_cast<int>(static_cast<double>(span) / tile + 0.5);
}

}  // namespace

// The folder is joined as it stands, so it must end with a separator.
UIImageList MainFrameImages(const std::string& programFolder) { return framesIn(programFolder + "Skin/"); }
UIImageList DialogFrameImages(const std::string& programFolder) { return framesIn(programFolder + "Skin/Common/"); }

// A negative width or height means the piece's full size, and a larger one is cut to what the
// source holds past srcX and srcY. False means a null piece only; nothing left to draw still gives
// true.
bool DrawDibPiece(QPainter& painter, const QImage& piece, int x, int y, int width, int height, int srcX, int srcY) {
  if (piece.isNull()) return false;
  if (width < 0) width = piece.width();
  if (height < 0) height = piece.height();
  width = std::min(width, piece.width() - srcX);
  height = std::min(height, piece.height() - srcY);
  if (width <= 0 || height <= 0) return true;
  painter.drawImage(QPoint(x, y), piece, QRect(srcX, srcY, width, height));
  return true;
}

void DrawFrame(QPainter& p, const QRect& rect, const FramePieces& f) {
  // Only the size of rect is used; drawing starts at the painter's own origin.
  const int W = rect.width(), H = rect.height();
  const QImage &lt = f[fpLeftTop], &t = f[fpTop], &rt = f[fpRightTop], &l = f[fpLeft], &r = f[fpRight],
               &lb = f[fpLeftBottom], &b = f[fpBottom], &rb = f[fpRightBottom];

  DrawDibPiece(p, lt, 0, 0, -1, -1);

  int x = w(lt);
  for (int n = tileCount(W - w(l) - w(r), w(t)); n > 0; --n, x += w(t)) DrawDibPiece(p, t, x, 0, w(t), h(lt));
  // Fills the gap with a cut tile: with W = 200, corners and sides 20 wide and tiles of 50, three
  // tiles end at 170 and a strip of 10 reaches the corner.
  if (W - w(rt) - x > 0) DrawDibPiece(p, t, x, 0, W - w(rt) - x, h(lt));

  // Drawn after the top edge, so it covers a last tile that ran into the corner.
  DrawDibPiece(p, rt, W - w(rt), 0, -1, -1);

  int y = h(lt);
  for (int n = tileCount(H - h(t) - h(b), h(l)); n > 0; --n, y += h(l)) DrawDibPiece(p, l, 0, y, w(l), h(l));
  if (H - h(lb) - y > 0) DrawDibPiece(p, l, 0, y, w(l), H - h(lb) - y);
  DrawDibPiece(p, lb, 0, H - h(lb), w(l), h(lb));

  y = h(rt);
  for (int n = tileCount(H - h(rt) - h(rb), h(r)); n > 0; --n, y += h(r)) DrawDibPiece(p, r, W - w(r), y, w(r), h(r));
  if (H - h(rb) - y > 0) DrawDibPiece(p, r, W - w(r), y, w(r), H - h(rb) - y);
  DrawDibPiece(p, rb, W - w(r), H - h(rb), w(r), h(rb));

  x = w(lb);
  for (int n = tileCount(W - w(lb) - w(rb), w(b)); n > 0; --n, x += w(b)) DrawDibPiece(p, b, x, H - h(b), w(b), h(b));
  if (W - w(rb) - x > 0) DrawDibPiece(p, b, x, H - h(b), W - w(rb) - x, h(b));
}

QRegion RegionFromColorKey(const QImage& source) {
  const QImage img = source.convertToFormat(QImage::Format_RGB32);
  const QRgb key = qRgb(255, 0, 255);
  // Neighbouring lines with the same run become one rectangle: frames repeat
  // the same run down their whole height.
  std::vector<QRect> rects;
  int runStart = -1, runEnd = -1, runTop = 0;
  // yEnd is the first line past the run, and QRect's corner points are inclusive, hence both - 1.
  auto flush = [&](int yEnd) {
    if (runStart >= 0 && runEnd > runStart) rects.emplace_back(QPoint(runStart, runTop), QPoint(runEnd - 1, yEnd - 1));
  };
  for (int y = 0; y < img.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    int x = 0;
    while (x < img.width() && (line[x] & 0xFFFFFF) == (key & 0xFFFFFF)) ++x;
    // Only the first run of a line counts; a line wholly in the key colour keeps -1, which flush
    // skips.
    int start = -1, end = -1;
    if (x < img.width()) {
      start = x;
      while (x < img.width() && (line[x] & 0xFFFFFF) != (key & 0xFFFFFF)) ++x;
      end = x;
    }
    if (start != runStart || end != runEnd) {
      flush(y);
      runStart = start;
      runEnd = end;
      runTop = y;
    }
  }
  // No differing line follows the last run, so it is closed here.
  flush(img.height());
  QRegion region;
  // setRects needs sorted rectangles that do not overlap, which holds because the loop adds at
  // most one per band, top to bottom.
  region.setRects(rects.data(), static_cast<int>(rects.size()));
  return region;
}

QRegion FrameRegion(const QSize& size, const FramePieces& pieces) {
  if (size.isEmpty()) return {};
  QImage canvas(size, QImage::Format_RGB32);
  // Black differs from the key, so the middle that no piece covers belongs to the region.
  canvas.fill(Qt::black);
  {
    // The inner block ends the painter before the canvas is read.
    QPainter p(&canvas);
    DrawFrame(p, QRect(QPoint(0, 0), size), pieces);
  }
  return RegionFromColorKey(canvas);
}
