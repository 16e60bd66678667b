#include "shell/widgets/Skin.h"
// A picture button in four states (normal, under the mouse, pressed,
// disabled). A button wider than its picture stretches the picture's middle
// column, so one tab picture serves every caption width. A caption, when
// set, is drawn beside the picture (tool bars) or over it (tabs). The prompt's
// and the add-URL dialog's buttons stretch the whole picture to the button
// and draw the caption over it (Fill). Tab reaches it (a click leaves the
// focus where it was); with the focus it shows a dotted mark and Return or
// Space presses it.
#pragma once

#include <QAbstractButton>
#include <QPixmap>

class SkinButton : public QAbstractButton {
  Q_OBJECT
 public:
  enum class CaptionPlace { None, Right, Over, Below, Fill };

  explicit SkinButton(QWidget* parent = nullptr, CaptionPlace place = CaptionPlace::None);

  // Loads the pictures from Skin/Buttons/; a missing file is logged and the
  // button keeps what it had (drawn plain when it had nothing).
  bool LoadSkin(const QString& normal, const QString& hot, const QString& down, const QString& disabled = {});
  void SetSkin(const ButtonSkin& skin);
  const ButtonSkin& Skin() const { return skin_; }
  void SetCaptionPlace(CaptionPlace place) {
    place_ = place;
    updateGeometry();
  }
  void SetCaptionColor(const QColor& c) {
    captionColor_ = c;
    update();
  }
  // Fits the width to the picture and the caption.
  void AdjustWidth();
  // The button Return presses in its window; drawn with a firmer outline.
  void SetDefault(bool on) {
    default_ = on;
    update();
  }
  bool IsDefault() const { return default_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void keyPressEvent(QKeyEvent*) override;

 private:
  const QPixmap& Current() const;
  ButtonSkin skin_;
  CaptionPlace place_;
  QColor captionColor_;
  bool hover_ = false;
  bool default_ = false;
};
