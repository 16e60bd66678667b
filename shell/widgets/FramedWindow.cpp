/*
 * Paints a window's bitmap frame, masks the window to the frame's outline and moves it by its top
 * band. LoadFrameImages fills pieces_, which painting, InnerRect and the mask all read, so the
 * mask is rebuilt after a load and after a resize. A press in the band asks the window system to
 * move the window; if it declines, dragOffset_ carries the drag through the move events until
 * release.
 */
#include "shell/widgets/FramedWindow.h"

#include "outside/log/PZLog.h"
#include "shell/widgets/DibImage.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

TFrmDib::TFrmDib(QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags | Qt::FramelessWindowHint) {
  resize(339, 206);
}

void TFrmDib::LoadFrameImages(const UIImageList& list) {
  list_ = list;
  // Emptied first, so a picture that fails to load leaves a null piece and not one from the
  // previous set.
  FreeFrameImages();
  const std::string* paths[8] = {&list.leftTop, &list.top,        &list.rightTop, &list.left,
                                 &list.right,   &list.leftBottom, &list.bottom,   &list.rightBottom};
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    TDibImage dib;
    if (dib.LoadFromFile(*paths[i])) {
      pieces_[i] = dib.ToImage();
    } else {
      PZLog("Frame picture missing or unreadable: " + *paths[i]);
    }
  }
  UpdateWindowRegion();
  update();
}

void TFrmDib::FreeFrameImages() { pieces_ = FramePieces{}; }

QRect TFrmDib::InnerRect() const {
  const int left = pieces_[fpLeft].isNull() ? 0 : pieces_[fpLeft].width();
  const int top = pieces_[fpTop].isNull() ? 0 : pieces_[fpTop].height();
  const int right = width() - (pieces_[fpRight].isNull() ? 0 : pieces_[fpRight].width());
  const int bottom = height() - (pieces_[fpBottom].isNull() ? 0 : pieces_[fpBottom].height());
  // QRect's bottom-right corner is inclusive: a width of 339 with a right piece of 5 gives a last
  // inner column of 333.
  return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

void TFrmDib::paintEvent(QPaintEvent*) {
  QPainter p(this);
  DrawFrame(p, rect(), pieces_);
  p.fillRect(InnerRect(), palette().window());
}

void TFrmDib::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  UpdateWindowRegion();
  update();
}

void TFrmDib::UpdateWindowRegion() {
  if (!isWindow()) return;
  const QRegion region = FrameRegion(size(), pieces_);
  if (region.isEmpty())
    clearMask();
  else
    setMask(region);
}

void TFrmDib::mousePressEvent(QMouseEvent* event) {
  // Only the caption band (the top frame picture) moves the borderless
  // window: a press a label or a group passed on stays a click.
  const QPoint at = event->position().toPoint();
  const QWidget* under = childAt(at);
  if (at.y() < 0 || at.y() >= InnerRect().top() || (under && !qobject_cast<const QLabel*>(under))) {
    event->accept();
    return;
  }
  QWindow* handle = window()->windowHandle();
  if (!handle || !handle->startSystemMove()) {
    // Pressed at (500, 300) with the window at (420, 290), the offset is (80, 10); a pointer at
    // (510, 300) then puts the window at (430, 290).
    dragOffset_ = event->globalPosition().toPoint() - window()->pos();
  }
  event->accept();
}

void TFrmDib::mouseMoveEvent(QMouseEvent* event) {
  if (dragOffset_ && event->buttons() != Qt::NoButton) {
    window()->move(event->globalPosition().toPoint() - *dragOffset_);
    event->accept();
    return;
  }
  // A move with no button down ends the drag, even if the release never arrived here.
  dragOffset_.reset();
  QWidget::mouseMoveEvent(event);
}

void TFrmDib::mouseReleaseEvent(QMouseEvent* event) {
  dragOffset_.reset();
  QWidget::mouseReleaseEvent(event);
}
