/*
 * Keeps the newest frame and repaints from it on demand, while an event filter on the parent keeps
 * the view as large as the parent.
 */
#include "outside/player/VideoView.h"

#include <QEvent>
#include <QPainter>

namespace player {

VideoView::VideoView(QWidget* parent) : QWidget(parent) {
  // Qt no longer clears the background, so paintEvent must cover every pixel; hence its black fill
  // first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Clicks and keys belong to the window around the picture.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  if (parent) {
    parent->installEventFilter(this);
    setGeometry(parent->rect());
  }
}

void VideoView::setFrame(QImage frame) {
  frame_ = std::move(frame);
  update();
}

void VideoView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  if (frame_.isNull() || width() <= 0 || height() <= 0) return;
  // A 1920x1080 frame in an 800x600 view becomes 800x450, drawn 75 pixels from the top.
  QSize size = frame_.size().scaled(this->size(), Qt::KeepAspectRatio);
  QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, frame_);
}

bool VideoView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parent() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

}  // namespace player
