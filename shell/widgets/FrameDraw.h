// The eight-piece bitmap frame of the borderless windows and the window
// shape cut from its magenta pixels.
#pragma once

#include <QImage>
#include <QPainter>
#include <QRegion>

#include <array>
#include <string>

// Full paths of the eight frame pictures, in this order.
struct UIImageList {
  std::string leftTop, top, rightTop, left, right, leftBottom, bottom, rightBottom;
};

// The main window's frame ("Skin/") and the dialogs' ("Skin/Common/").
UIImageList MainFrameImages(const std::string& programFolder);
UIImageList DialogFrameImages(const std::string& programFolder);

// The pieces as pictures, in UIImageList order; a missing piece is a null image.
enum FramePiece { fpLeftTop, fpTop, fpRightTop, fpLeft, fpRight, fpLeftBottom, fpBottom, fpRightBottom };
using FramePieces = std::array<QImage, 8>;

// Draws part of a piece: `width`/`height` below 0 mean the whole picture;
// the source is cut to the picture. False for a null piece.
bool DrawDibPiece(QPainter& painter, const QImage& piece, int x, int y, int width, int height, int srcX = 0,
                  int srcY = 0);

// Draws the frame into the rectangle (0,0,width,height).
void DrawFrame(QPainter& painter, const QRect& rect, const FramePieces& pieces);

// One rectangle per scan line: from the first pixel that is not magenta up to
// the next magenta pixel (or the line's end).
QRegion RegionFromColorKey(const QImage& image);

// The region of a window of `size` framed by `pieces`.
QRegion FrameRegion(const QSize& size, const FramePieces& pieces);
