// The clip track bar: a seek bar drawn from pictures (a track, a thumb in
// four looks, optional segment handles). Its geometry is a set of plain
// functions so the rules are tested without a display; the widget keeps the
// state and paints. User-interface thread.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QWidget>

#include <functional>

namespace trackgeom {

// The integer nearest to x, a half going to the even neighbour.
int Nearest(double x);

struct Pictures {
  int upWidth = 0;  // 0: no thumb picture
  int segStartWidth = 0;
  int segEndWidth = 0;
  bool HasUp() const { return upWidth > 0; }
  bool HasSegments() const { return segStartWidth > 0 && segEndWidth > 0; }
};

struct Layout {
  int edge = 0;        // pixels left free at each end of the bar
  double scale = 0.0;  // pixels per position unit; <= 0 when the bar has no room
  int thumbX = 0;      // the thumb's x at Min
};

Layout ComputeLayout(const Pictures& p, int width, int min, int max);
// Thumb x for a position (clamped by the caller).
int ThumbX(const Layout& l, const Pictures& p, int position, int min);
// A press on the bar puts the thumb's left edge at the mouse.
int PositionFromBarPress(const Layout& l, const Pictures& p, int x, int min);
// A drag moves the thumb's centre with the mouse; gives the clamped thumb x
// and the position it stands for.
struct Drag {
  int thumbX = 0;
  int position = 0;
};
Drag PositionFromThumbDrag(const Layout& l, const Pictures& p, int width, int x, int grab, int min, int max);
// True when presses and drags mean anything (the bar has room).
inline bool Usable(const Layout& l) { return l.scale > 0.0; }

}  // namespace trackgeom

class TViedoClipTrackBar : public QWidget {
  Q_OBJECT
 public:
  enum BUTTONTYPE { TRACBUTTON, STATESEGBUTTON, ENDSEGBUTTON, BODYBARBUTTON, NONE };

  explicit TViedoClipTrackBar(QWidget* parent = nullptr);

  // Pictures
  void SetUpBitmap(const QPixmap& p);
  void SetDownBitmap(const QPixmap& p);
  void SetHotBitmap(const QPixmap& p);
  void SetDisableBitmap(const QPixmap& p);
  void SetTrackBitmap(const QPixmap& p);
  void SetSegStartBitmap(const QPixmap& p);
  void SetSegEndBitmap(const QPixmap& p);
  void SetBackkPicture(const QPixmap& p);

  // Range
  int Max() const { return max_; }
  int Min() const { return min_; }
  int Position() const { return position_; }
  // True while the user holds the mouse button on the bar.
  bool Held() const { return buttonDown_; }
  int SegmentStatPos() const { return segStart_; }
  int SegmentEndPos() const { return segEnd_; }
  int ScaleMin() const { return scaleMin_; }
  int ScaleMax() const { return scaleMax_; }
  void SetMax(int v);
  void SetMin(int v);
  void SetPosition(int v);  // fires nothing
  void SetScaleMin(int v);
  void SetScaleMax(int v);
  void SetSegmentStatPos(int v);
  void SetSegmentEndPos(int v);
  void SetStep(int v) { step_ = v; }

  // Colours, margins, flags
  void SetBackColor(const QColor& c);
  void SetTransparentColor(const QColor& c);
  void SetSegColor(const QColor& c);
  void SetMarginTick(int v);
  void SetMarginTrack(int v);
  void SetMarginSegment(int v);
  void SetSegmentVisible(bool v);
  void SetSegCanDrag(bool v) { segCanDrag_ = v; }
  void SetLimitMovSeg(bool v) { limitMovSeg_ = v; }

  const trackgeom::Layout& CurrentLayout() const { return layout_; }
  int ThumbXNow() const { return thumbX_; }

  // Events
  std::function<void()> OnChange, OnTrackDown, OnTrackUp, OnBodyBarDown, OnBodyBayUp, OnStartSegmentChange,
      OnEndSegmentChange;
  std::function<void(BUTTONTYPE)> OnSegDown, OnSegUp;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void changeEvent(QEvent*) override;

 private:
  enum class Look { Up, Down, Hot, Disabled };
  trackgeom::Pictures Pics() const;
  void Recalculate();
  QPixmap Keyed(const QPixmap& p) const;
  static void Fire(const std::function<void()>& f) {
    if (f) f();
  }

  QPixmap up_, down_, hot_, disabled_, track_, segStartPic_, segEndPic_, back_;
  int max_ = 50, min_ = 0, scaleMin_ = 0, scaleMax_ = 50, step_ = 1, segStart_ = 0, segEnd_ = 50, position_ = 0;
  QColor backColor_ = QColor(240, 240, 240), transparent_ = Qt::black, segColor_ = Qt::blue;
  int marginTick_ = 0, marginTrack_ = 0, marginSegment_ = 20;
  bool segmentVisible_ = true, segCanDrag_ = true, limitMovSeg_ = false;

  trackgeom::Layout layout_;
  int thumbX_ = 0, segStartX_ = 0, segEndX_ = -1, grab_ = 0;
  Look look_ = Look::Up;
  bool buttonDown_ = false, dragThumb_ = false, dragStart_ = false, dragEnd_ = false;
  BUTTONTYPE lastPart_ = NONE;
};
