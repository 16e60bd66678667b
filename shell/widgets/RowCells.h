// Cells the download list and the converter list draw alike: the thumbnail
// and the file name over its size. User-interface thread.
#pragma once

#include <QPainter>
#include <QPixmap>
#include <QRect>
#include <QStyleOptionViewItem>

#include <algorithm>
#include <cstdint>

#include "core/TextFormat.h"

namespace rowcells {

inline constexpr int kTextPad = 4;
// The picture box: 60 pixels wide, and as high as a 53-pixel row leaves
// with 3 pixels above and below.
inline constexpr int kPictureWidth = 60;
inline constexpr int kPictureHeight = 47;

// The picture centred both ways in its box, the cell's first 60 pixels less
// 3 at its top and bottom, and never past the cell: one larger than the box
// is drawn smaller, keeping its shape.
inline void PaintThumbnail(QPainter* p, const QRect& r, const QPixmap& pm) {
  const QRect box(r.left() + 1, r.top() + 3, std::min(kPictureWidth, r.width() - 2), r.height() - 6);
  if (pm.isNull() || box.width() <= 0 || box.height() <= 0) return;
  QSize size = pm.size();
  if (size.width() > box.width() || size.height() > box.height()) {
    size.scale(box.size(), Qt::KeepAspectRatio);
    p->setRenderHint(QPainter::SmoothPixmapTransform);
  }
  p->drawPixmap(QRect(box.left() + (box.width() - size.width()) / 2, box.top() + (box.height() - size.height()) / 2,
                      size.width(), size.height()),
                pm);
}

// The name on the first line, cut in the middle; the size below in grey.
inline void PaintNameAndSize(QPainter* p, const QStyleOptionViewItem& option, const QRect& r, const QString& name,
                             std::int64_t size) {
  const QRect line1 = r.adjusted(kTextPad, 0, -kTextPad, -10);
  const QRect line2 = r.adjusted(kTextPad, 15, -kTextPad, 0);
  p->drawText(line1, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
              option.fontMetrics.elidedText(name, Qt::ElideMiddle, line1.width()));
  p->setPen(QColor(0x6b, 0x76, 0x82));
  p->drawText(line2, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, QString::fromStdString(FormatSize(size)));
}

}  // namespace rowcells
