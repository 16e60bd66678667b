// Base of the borderless, bitmap-framed windows: paints the eight-piece frame,
// cuts the window to its outline and lets the user drag it by its caption band.
#pragma once

#include "shell/widgets/FrameDraw.h"

#include <QWidget>

#include <optional>

class TFrmDib : public QWidget {
  Q_OBJECT
 public:
  explicit TFrmDib(QWidget* parent = nullptr, Qt::WindowFlags flags = {});

  // Loads the eight pictures; a missing one is logged and left out.
  void LoadFrameImages(const UIImageList& list);
  void FreeFrameImages();
  const FramePieces& Pieces() const { return pieces_; }
  // The inside of the frame, filled with the window colour.
  QRect InnerRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void UpdateWindowRegion();

 private:
  UIImageList list_;
  FramePieces pieces_;
  // Where a move by hand started (no window manager to move the window).
  std::optional<QPoint> dragOffset_;
};
