// The picture of the player layer: fills its parent, draws the newest frame
// in its aspect with black around. User-interface thread only.
#pragma once

#include <QImage>
#include <QWidget>

namespace player {

class VideoView : public QWidget {
  Q_OBJECT

 public:
  explicit VideoView(QWidget* parent);
  void setFrame(QImage frame);  // a null image shows black
  const QImage& frame() const { return frame_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QImage frame_;
};

}  // namespace player
