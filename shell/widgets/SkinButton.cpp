/*
 * Paints and sizes a push button from up to four state pictures, with an optional caption around,
 * over or under them. The enter and leave handlers keep hover_, and Current() combines it with
 * Qt's own enabled and pressed states to choose the picture paintEvent draws. The size hint
 * follows the normal picture alone, so the button keeps its size when its state changes. It shares
 * the caption gap and padding with the painting code, which gives a button sized by AdjustWidth()
 * room for its caption.
 */
#include "shell/widgets/SkinButton.h"

#include <QKeyEvent>
#include <QPainter>

namespace {
constexpr int kCaptionGap = 5;
constexpr int kCaptionPad = 7;
}  // namespace

SkinButton::SkinButton(QWidget* parent, CaptionPlace place)
    : QAbstractButton(parent), place_(place), captionColor_(0x22, 0x2f, 0x3c) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setAttribute(Qt::WA_Hover);
}

bool SkinButton::LoadSkin(const QString& normal, const QString& hot, const QString& down, const QString& disabled) {
  // Works on a copy of the present pictures, so any that LoadButtonSkin leaves untouched stay in
  // use. The copy is applied even when the result is false.
  ButtonSkin skin = skin_;
  const bool ok = LoadButtonSkin(skin, normal, hot, down, disabled);
  SetSkin(skin);
  return ok;
}

void SkinButton::SetSkin(const ButtonSkin& skin) {
  skin_ = skin;
  updateGeometry();
  update();
}

QSize SkinButton::sizeHint() const {
  const QSize pic = skin_.normal.isNull() ? QSize(24, 24) : skin_.normal.size();
  if (place_ == CaptionPlace::Right && !text().isEmpty()) {
    // A 20 pixel picture with a 50 pixel caption asks for 20 + 5 + 50 + 7 = 82 pixels. The height
    // is the picture's alone.
    return {pic.width() + kCaptionGap + fontMetrics().horizontalAdvance(text()) + kCaptionPad, pic.height()};
  }
  if (place_ == CaptionPlace::Below) {
    // The wider of picture and caption decides: a 40 pixel picture over a 60 pixel caption gives
    // max(48, 74) = 74.
    return {std::max(pic.width() + 8, fontMetrics().horizontalAdvance(text()) + 2 * kCaptionPad),
            pic.height() + fontMetrics().height() + 4};
  }
  return pic;
}

void SkinButton::AdjustWidth() { resize(sizeHint()); }

const QPixmap& SkinButton::Current() const {
  // Pressed is tested before hover, and a state without a picture falls through: a pressed button
  // lacking a down picture shows the hot one under the mouse, else the normal one.
  if (!isEnabled() && !skin_.disabled.isNull()) return skin_.disabled;
  if (isEnabled() && isDown() && !skin_.down.isNull()) return skin_.down;
  if (isEnabled() && hover_ && !skin_.hot.isNull()) return skin_.hot;
  return skin_.normal;
}

void SkinButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QPixmap& pic = Current();
  // Fill is finished here, so the caption takes the painter's initial pen and not captionColor_.
  if (place_ == CaptionPlace::Fill) {
    if (!pic.isNull())
      p.drawPixmap(rect(), pic);
    else
      p.fillRect(rect(), palette().button());
    if (!text().isEmpty()) p.drawText(rect(), Qt::AlignCenter, text());
    return;
  }
  QRect picRect(0, 0, width(), height());
  if (pic.isNull()) {
    // No picture: a plain flat button, so the control stays usable.
    if (isEnabled() && (hover_ || isDown())) {
      p.setPen(QColor(0x9a, 0xa7, 0xb6));
      p.setBrush(QColor(0xe3, 0xef, 0xfb));
      p.drawRoundedRect(rect().adjusted(0, 0, -1, -1), 3, 3);
    }
  } else if (place_ == CaptionPlace::Right || place_ == CaptionPlace::Below) {
    const bool below = place_ == CaptionPlace::Below;
    picRect = below ? QRect(QPoint((width() - pic.width()) / 2, 1), pic.size())
                    : QRect(QPoint(0, (height() - pic.height()) / 2), pic.size());
    // Under the mouse, the plate of the hot picture spans the caption too.
    if (isEnabled() && (hover_ || isDown()) && !text().isEmpty()) {
      const QImage img = pic.toImage();
      // The plate borrows its colours from the picture at half height: column 0 for the outline,
      // column 3 for the inside.
      const QColor edge = img.pixelColor(0, pic.height() / 2);
      const QColor fill = img.pixelColor(3, pic.height() / 2);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(edge);
      p.setBrush(fill);
      // The half pixel offset puts the one pixel antialiased outline on pixel centres, which keeps
      // it sharp.
      const QRectF plate = below ? QRectF(0.5, 0.5, width() - 1, height() - 1)
                                 : QRectF(0.5, picRect.top() + 0.5, width() - 1, pic.height() - 1);
      p.drawRoundedRect(plate, 4, 4);
      p.setRenderHint(QPainter::Antialiasing, false);
      // Leaves out the picture's outer two pixels, so its own rim does not show inside the wider
      // plate. Source and target shrink alike, so nothing is scaled.
      p.drawPixmap(picRect.adjusted(2, 2, -2, -2), pic, QRect(2, 2, pic.width() - 4, pic.height() - 4));
    } else {
      p.drawPixmap(picRect.topLeft(), pic);
    }
  } else if (width() > pic.width() && pic.width() > 8) {
    // Three slices: both ends as drawn, the middle column stretched.
    const int cap = std::min(8, pic.width() / 2 - 1);
    // A 30 pixel picture on a 100 pixel button has caps of min(8, 14) = 8, and its middle 14
    // pixels stretch to 84. The test for more than 8 pixels keeps the middle from vanishing: at 9
    // the caps are 3 and the middle 3.
    const int h = pic.height();
    p.drawPixmap(QRect(0, 0, cap, h), pic, QRect(0, 0, cap, h));
    p.drawPixmap(QRect(cap, 0, width() - 2 * cap, h), pic, QRect(cap, 0, pic.width() - 2 * cap, h));
    p.drawPixmap(QRect(width() - cap, 0, cap, h), pic, QRect(pic.width() - cap, 0, cap, h));
  } else {
    p.drawPixmap(0, 0, pic);
  }

  if (default_ && isEnabled()) {
    p.setPen(QColor(0x2b, 0x4f, 0x78));
    p.setBrush(Qt::NoBrush);
    // A one pixel pen draws drawRect's right and bottom edges just outside the rectangle, hence
    // the shrink by one.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
  }
  if (hasFocus()) {
    // Dotted: in the caption's colour on a captioned plate, dark elsewhere.
    QPen dots(place_ == CaptionPlace::Over && !pic.isNull() ? captionColor_ : QColor(0x10, 0x10, 0x10));
    dots.setStyle(Qt::DotLine);
    p.setPen(dots);
    p.setBrush(Qt::NoBrush);
    p.drawRect(rect().adjusted(2, 2, -3, -3));
  }

  if (text().isEmpty() || place_ == CaptionPlace::None) return;
  p.setFont(font());
  p.setPen(isEnabled() ? captionColor_ : QColor(0xa0, 0xa8, 0xb2));
  if (place_ == CaptionPlace::Below) {
    // QRect::bottom() is the last row inside the picture, so the caption starts one below it.
    const int top = pic.isNull() ? 0 : picRect.bottom() + 1;
    p.drawText(QRect(0, top, width(), height() - top - 1), Qt::AlignHCenter | Qt::AlignVCenter, text());
  } else if (place_ == CaptionPlace::Right) {
    const int x = pic.isNull() ? kCaptionPad : picRect.right() + 1 + kCaptionGap;
    p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, text());
  } else {
    QRect r = rect();
    if (isDown()) r.translate(0, 1);
    p.drawText(r, Qt::AlignCenter | Qt::TextShowMnemonic, text());
  }
}

void SkinButton::enterEvent(QEnterEvent* e) {
  hover_ = true;
  update();
  QAbstractButton::enterEvent(e);
}

void SkinButton::leaveEvent(QEvent* e) {
  hover_ = false;
  update();
  QAbstractButton::leaveEvent(e);
}

void SkinButton::keyPressEvent(QKeyEvent* e) {
  // The keypad's Enter carries KeypadModifier, so that bit is ignored. Return with Shift, Ctrl or
  // Alt goes to the base class.
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && (e->modifiers() & ~Qt::KeypadModifier) == 0) {
    if (isEnabled()) click();
    // Accepted so that a dialog around the button does not act on the same Return as well.
    e->accept();
    return;
  }
  QAbstractButton::keyPressEvent(e);
}
