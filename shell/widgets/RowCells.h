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

inline void PaintThumbnail(QPainter* p, const QRect& r, const QPixmap& pm) {
  if (!pm.isNull()) p->drawPixmap(r.left() + 1 + (60 - std::min(60, pm.width())) / 2, r.top() + 3, pm);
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
