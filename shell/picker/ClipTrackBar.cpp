/*
 * Turns a range of integer positions into pixels and back, and lets the mouse move a thumb and two
 * segment handles along it. The trackgeom functions hold the thumb arithmetic and take their whole
 * input as arguments; the widget caches their result in layout_ and thumbX_, which painting and
 * hit tests read. A press decides which part is held, moves act on that part, and the release
 * reports it through lastPart_. Setters move things silently, while mouse handling fires the
 * events.
 */
#include "shell/picker/ClipTrackBar.h"

#include <QBitmap>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace trackgeom {

// Clamping first keeps the conversion to int defined for huge values. 2.5 gives 2 and 3.5 gives 4.
int Nearest(double x) {
  if (!std::isfinite(x)) return 0;
  return int(std::nearbyint(std::clamp(x, -1e9, 1e9)));  // the default rounding is half to even
}

// The edge leaves room for half the thumb, or for a wider segment handle, at both ends. A 10 pixel
// thumb without handles on a bar 110 wide with range 0 to 50 gives edge 5 and scale (110 - 10) /
// 50 = 2. A bar narrower than both edges gets a negative scale, which Usable rejects.
Layout ComputeLayout(const Pictures& p, int width, int min, int max) {
  Layout l;
  const int half = Nearest(p.upWidth / 2.0);
  if (p.HasSegments() && p.HasUp())
    l.edge = std::max({p.segStartWidth, p.segEndWidth, half});
  else if (p.HasUp())
    l.edge = half;
  if (p.HasUp()) l.thumbX = l.edge - Nearest(p.upWidth / 2.0 + 0.41);
  l.scale = max > min ? double(width - 2 * l.edge) / double(max - min) : 0.0;
  return l;
}

// Maps the position to the thumb's centre, then steps back half a thumb. With edge 5, scale 2 and
// a 10 pixel thumb, position 10 gives 20 + 5 - 5 = 20.
int ThumbX(const Layout& l, const Pictures& p, int position, int min) {
  return Nearest((position - min) * l.scale + l.edge - p.upWidth / 2.0);
}

int PositionFromBarPress(const Layout& l, const Pictures& p, int x, int min) {
  if (!Usable(l)) return min;
  // The inverse of ThumbX: in the same layout x 44 gives (5 + 44 - 5) / 2 = 22. The result can
  // pass the maximum near the right end, so the caller must clamp it; SetPosition does.
  return Nearest((p.upWidth / 2.0 + x - l.edge) / l.scale + min);
}

Drag PositionFromThumbDrag(const Layout& l, const Pictures& p, int width, int x, int grab, int min, int max) {
  Drag d;
  const int h = Nearest(p.upWidth / 2.0);
  // The inner max keeps the upper bound from falling below the lower one on a narrow bar, which
  // std::clamp does not allow. With edge 5, width 110 and a 10 pixel thumb the range is 0 to 100,
  // so x 64 with grab 4 gives thumb x 60 and, at scale 2, position 30.
  d.thumbX = std::clamp(x - grab, l.edge - h, std::max(l.edge - h, width - l.edge - h));
  d.position = Usable(l) ? std::clamp(Nearest((h + d.thumbX - l.edge) / l.scale) + min, min, max) : min;
  return d;
}

}  // namespace trackgeom

using namespace trackgeom;

TViedoClipTrackBar::TViedoClipTrackBar(QWidget* parent) : QWidget(parent) {
  setMouseTracking(true);
  Recalculate();
}

Pictures TViedoClipTrackBar::Pics() const {
  Pictures p;
  p.upWidth = up_.isNull() ? 0 : up_.width();
  p.segStartWidth = segStartPic_.isNull() ? 0 : segStartPic_.width();
  p.segEndWidth = segEndPic_.isNull() ? 0 : segEndPic_.width();
  return p;
}

void TViedoClipTrackBar::Recalculate() {
  layout_ = ComputeLayout(Pics(), width(), min_, max_);
  // Needs the layout computed just above, so the order matters. Segment handles are not moved
  // here.
  thumbX_ = ThumbX(layout_, Pics(), position_, min_);
}

void TViedoClipTrackBar::SetUpBitmap(const QPixmap& p) {
  up_ = p;
  Recalculate();
  update();
}
void TViedoClipTrackBar::SetDownBitmap(const QPixmap& p) {
  down_ = p;
  update();
}
void TViedoClipTrackBar::SetHotBitmap(const QPixmap& p) {
  hot_ = p;
  update();
}
void TViedoClipTrackBar::SetDisableBitmap(const QPixmap& p) {
  disabled_ = p;
  update();
}
void TViedoClipTrackBar::SetTrackBitmap(const QPixmap& p) {
  track_ = p;
  update();
}
void TViedoClipTrackBar::SetSegStartBitmap(const QPixmap& p) {
  segStartPic_ = p;
  segStartX_ = 0;
  update();
}
void TViedoClipTrackBar::SetSegEndBitmap(const QPixmap& p) {
  segEndPic_ = p;
  if (!p.isNull()) segEndX_ = width() - p.width();
  update();
}
void TViedoClipTrackBar::SetBackkPicture(const QPixmap& p) {
  back_ = p;
  update();
}

void TViedoClipTrackBar::SetMax(int v) {
  // Keeps the range at least one unit long, so ComputeLayout has a real span to divide by.
  if (v <= min_) v = min_ + 1;
  max_ = v;
  // A new maximum also resets the segment end and the drag limits, so callers set those after the
  // range.
  segEnd_ = v;
  scaleMin_ = min_;
  scaleMax_ = v;
  Recalculate();
  segEndX_ = width() - layout_.edge;
  // Clamps the old position into the new range.
  SetPosition(position_);
  update();
}

void TViedoClipTrackBar::SetMin(int v) {
  if (v >= max_) v = max_ - 1;
  min_ = v;
  segStart_ = v;
  scaleMin_ = v;
  scaleMax_ = max_;
  Recalculate();
  segStartX_ = 0;
  SetPosition(position_);
  update();
}

void TViedoClipTrackBar::SetPosition(int v) {
  position_ = std::clamp(v, min_, max_);
  thumbX_ = ThumbX(layout_, Pics(), position_, min_);
  update();
}

void TViedoClipTrackBar::SetScaleMin(int v) {
  // A value outside the range, or not below scaleMax_, is ignored. The limits bound only how far
  // the handles can be dragged.
  if (min_ <= v && v < scaleMax_) scaleMin_ = v;
}
void TViedoClipTrackBar::SetScaleMax(int v) {
  if (scaleMin_ < v && v <= max_) scaleMax_ = v;
}

void TViedoClipTrackBar::SetSegmentStatPos(int v) {
  if (!(min_ <= v && v < segEnd_)) return;
  segStart_ = v;
  // The start handle's right edge marks its position, so its own width is taken off. At scale 2,
  // edge 5 and a 5 pixel handle, position 10 gives x 20.
  segStartX_ = Nearest((v - min_) * layout_.scale + layout_.edge - (segStartPic_.isNull() ? 0 : segStartPic_.width()));
  update();
}

void TViedoClipTrackBar::SetSegmentEndPos(int v) {
  if (!(segStart_ < v && v <= max_)) return;
  segEnd_ = v;
  // The end handle marks its position with its left edge, so no width is subtracted.
  segEndX_ = Nearest((v - min_) * layout_.scale + layout_.edge);
  update();
}

void TViedoClipTrackBar::SetBackColor(const QColor& c) {
  backColor_ = c;
  update();
}
void TViedoClipTrackBar::SetTransparentColor(const QColor& c) {
  transparent_ = c;
  update();
}
void TViedoClipTrackBar::SetSegColor(const QColor& c) {
  segColor_ = c;
  update();
}
void TViedoClipTrackBar::SetMarginTick(int v) {
  marginTick_ = v;
  update();
}
void TViedoClipTrackBar::SetMarginTrack(int v) {
  marginTrack_ = v;
  update();
}
void TViedoClipTrackBar::SetMarginSegment(int v) {
  marginSegment_ = v;
  update();
}
void TViedoClipTrackBar::SetSegmentVisible(bool v) {
  if (v == segmentVisible_) return;
  segmentVisible_ = v;
  update();
}

QPixmap TViedoClipTrackBar::Keyed(const QPixmap& p) const {
  QPixmap out = p;
  // Pixels of the transparent colour are masked out of a copy; the stored picture stays as it was.
  out.setMask(p.createMaskFromColor(transparent_, Qt::MaskInColor));
  return out;
}

void TViedoClipTrackBar::paintEvent(QPaintEvent*) {
  // The thumb and track pictures are the minimum; without both nothing is painted.
  if (up_.isNull() || track_.isNull()) return;
  QPainter g(this);
  g.fillRect(rect(), backColor_);
  if (!back_.isNull()) g.drawPixmap(rect(), Keyed(back_));
  const int edge = layout_.edge;
  g.drawPixmap(QRect(QPoint(edge, marginTrack_), QPoint(width() - edge - 1, marginTrack_ + track_.height() - 1)),
               Keyed(track_));
  if (segmentVisible_ && !segStartPic_.isNull() && !segEndPic_.isNull()) {
    g.drawPixmap(segStartX_, marginSegment_, Keyed(segStartPic_));
    g.drawPixmap(segEndX_, marginSegment_, Keyed(segEndPic_));
    // The coloured band appears only when the segment is shorter than the whole range.
    if (min_ < segStart_ || segEnd_ < max_) {
      // The band is centred on the track: for a height of 10 and margin 0 it covers rows 3 to 6.
      const int top = Nearest(track_.height() / 2.0 + marginTrack_ - 2);
      const int bottom = Nearest(track_.height() / 2.0 + marginTrack_ + 2);
      g.fillRect(QRect(QPoint(segStartX_ + segStartPic_.width() + 2, top), QPoint(segEndX_ - 2 - 1, bottom - 1)),
                 segColor_);
    }
  }
  // The disabled state overrides the mouse look, and a look without its own picture falls back to
  // up_. All looks are drawn at the size of up_, which the hit tests also use.
  Look look = isEnabled() ? look_ : Look::Disabled;
  const QPixmap* pic = &up_;
  if (look == Look::Down && !down_.isNull()) pic = &down_;
  if (look == Look::Hot && !hot_.isNull()) pic = &hot_;
  if (look == Look::Disabled && !disabled_.isNull()) pic = &disabled_;
  g.drawPixmap(QRect(thumbX_, marginTick_, up_.width(), up_.height()), Keyed(*pic));
}

void TViedoClipTrackBar::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  buttonDown_ = true;
  // A bar with no room has no positions to give.
  if (!Usable(layout_)) return;
  const int x = int(e->position().x()), y = int(e->position().y());
  // Parts are tested in a fixed order, thumb, start handle, end handle, then bar, so the thumb
  // wins where they overlap.
  if (x >= thumbX_ && x <= thumbX_ + up_.width() && y >= marginTick_ && y <= marginTick_ + up_.height()) {
    dragThumb_ = true;
    look_ = Look::Down;
    // Remembering where the thumb was gripped keeps it from jumping to the mouse on the first
    // move.
    grab_ = x - thumbX_;
    lastPart_ = TRACBUTTON;
    update();
    Fire(OnTrackDown);
    return;
  }
  if (segmentVisible_ && !segStartPic_.isNull() && !segEndPic_.isNull()) {
    if (x >= segStartX_ && x <= segStartX_ + segStartPic_.width() && y >= marginSegment_ &&
        y <= marginSegment_ + segStartPic_.height()) {
      dragStart_ = true;
      grab_ = x - segStartX_;
      SetPosition(segStart_);
      lastPart_ = STATESEGBUTTON;
      if (OnSegDown) OnSegDown(STATESEGBUTTON);
      return;
    }
    if (x >= segEndX_ && x <= segEndX_ + segEndPic_.width() && y >= marginSegment_ &&
        y <= marginSegment_ + segEndPic_.height()) {
      dragEnd_ = true;
      grab_ = x - segEndX_;
      SetPosition(segEnd_);
      lastPart_ = ENDSEGBUTTON;
      if (OnSegDown) OnSegDown(ENDSEGBUTTON);
      return;
    }
  }
  const int edge = layout_.edge;
  if (x > edge && x < width() - edge && y >= marginTrack_ && y <= marginTrack_ + track_.height()) {
    SetPosition(PositionFromBarPress(layout_, Pics(), x, min_));
    lastPart_ = BODYBARBUTTON;
    Fire(OnChange);
    Fire(OnBodyBarDown);
  }
}

void TViedoClipTrackBar::mouseMoveEvent(QMouseEvent* e) {
  const int x = int(e->position().x()), y = int(e->position().y());
  if (!buttonDown_) {
    // The lower bound uses MarginTrack, as the bar always has.
    const bool over =
        x >= thumbX_ && x <= thumbX_ + up_.width() && y >= marginTick_ && y <= up_.height() + marginTrack_;
    look_ = over ? Look::Hot : Look::Up;
    update();
    return;
  }
  if (!Usable(layout_)) return;
  const double scale = layout_.scale;
  const int edge = layout_.edge;
  const int sw = segStartPic_.width(), ew = segEndPic_.width();
  if (dragStart_ && segCanDrag_) {
    // The handle stops at scaleMin_ on the left and one unit short of the end handle on the right.
    // With scale 2, edge 5, a 5 pixel handle and the end at x 45 (position 20), a drag to 50 is
    // pulled back to 45 - 2 - 5 = 38, which reads as position 19.
    segStartX_ = std::max(x - grab_, Nearest((scaleMin_ - min_) * scale + edge - sw));
    if (segEndX_ < sw + segStartX_ + scale) segStartX_ = segEndX_ - Nearest(scale) - sw;
    segStart_ = std::max(std::min(Nearest((sw + segStartX_ - edge) / scale) + min_, segEnd_ - 1), scaleMin_);
    SetPosition(segStart_);
    Fire(OnStartSegmentChange);
    Fire(OnChange);
  } else if (dragEnd_ && segCanDrag_) {
    segEndX_ = std::min(x - grab_, Nearest((scaleMax_ - min_) * scale + edge));
    if (segEndX_ < ew + segStartX_ + scale) segEndX_ = ew + Nearest(scale) + segStartX_;
    // Reads the position from the handle's left edge, so x 65 at scale 2 and edge 5 gives 30, then
    // holds it within scaleMax_ and at least one above segStart_.
    segEnd_ = std::max(std::min(Nearest((segEndX_ - edge) / scale) + min_, scaleMax_), segStart_ + 1);
    SetPosition(segEnd_);
    Fire(OnEndSegmentChange);
    Fire(OnChange);
  } else if (dragThumb_) {
    const Drag d = PositionFromThumbDrag(layout_, Pics(), width(), x, grab_, min_, max_);
    position_ = d.position;
    thumbX_ = d.thumbX;
    if (limitMovSeg_ && (position_ < segStart_ || position_ > segEnd_))
      SetPosition(std::clamp(position_, segStart_, segEnd_));
    // Paints at once, so the thumb is already in place when OnChange runs, even if the handler is
    // slow.
    repaint();
    Fire(OnChange);
  } else {
    look_ = Look::Up;
    update();
  }
}

void TViedoClipTrackBar::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  buttonDown_ = false;
  look_ = Look::Up;
  dragThumb_ = dragStart_ = dragEnd_ = false;
  update();
  // All drag state is cleared before the handler runs, so it sees Held() as false.
  const BUTTONTYPE part = lastPart_;
  lastPart_ = NONE;
  switch (part) {
    case TRACBUTTON:
      Fire(OnTrackUp);
      break;
    case STATESEGBUTTON:
    case ENDSEGBUTTON:
      if (OnSegUp) OnSegUp(part);
      break;
    case BODYBARBUTTON:
      Fire(OnBodyBayUp);
      break;
    case NONE:
      break;
  }
}

void TViedoClipTrackBar::resizeEvent(QResizeEvent*) {
  Recalculate();
  if (!segEndPic_.isNull() && segEnd_ == max_) segEndX_ = width() - layout_.edge;
}

void TViedoClipTrackBar::changeEvent(QEvent* e) {
  if (e->type() == QEvent::EnabledChange) {
    // Drops a stale hot or pressed look, so the thumb starts plain when enabled again.
    look_ = Look::Up;
    update();
  }
  QWidget::changeEvent(e);
}
