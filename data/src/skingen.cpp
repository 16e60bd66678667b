// Draws the program's skin: frame pieces, button pictures in four states,
// splash and about pictures, the prompt's shape and its sound. Run by the
// build into the runnable tree, so the pictures always match this code.
//
// Frame pieces use magenta (255,0,255) as their transparent colour. Button
// pictures are drawn on the colour of the surface they sit on, so their
// smoothed edges blend in without a mask.

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// Marks the pixels that are meant to show nothing in the frame pieces and the prompt shape. It
// works only as an exact value, so pictures that use it must be drawn without smoothing next to it
// and saved as BMP or PNG; JPEG compression would smear it into its neighbours.
const QColor kKey(255, 0, 255);
const QColor kHeader(0x26, 0x34, 0x45);
const QColor kHeaderLine(0x1b, 0x25, 0x31);
const QColor kAccent(0x2f, 0x8f, 0xdd);
const QColor kAccentDark(0x1f, 0x6f, 0xb3);
const QColor kGreen(0x2e, 0xcc, 0x71);
// Besides filling the active tab and the prompt body, this is the ground under tool and dialog
// buttons. Smoothed edges are blended into it when a picture is drawn, so a change here has to
// reach the surface behind those buttons too.
const QColor kBody(0xee, 0xf1, 0xf5);
const QColor kBorder(0x9a, 0xa7, 0xb6);
const QColor kIcon(0x33, 0x44, 0x55);
const QColor kDisabled(0xa8, 0xb0, 0xba);

// Set once in main before the first picture is written. Every output path is this, a slash and a
// relative name, so an empty value would make the paths start at the root folder.
QString gOut;
// Counts pictures and sounds that could not be written. A failure does not stop the run; main
// turns the count into the exit code at the end, so one run tries every file.
int gFailures = 0;

// The format has no alpha channel, which is why transparency has to be carried by a colour. The
// fill is needed because a new QImage holds undefined pixels. Callers that pass no fill get the
// key colour.
QImage canvas(int w, int h, const QColor& fill = kKey) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(fill);
  return img;
}

// Writes one picture below the output folder by way of a temporary file, so a failed encode leaves
// the picture from an earlier run in place. The missing folders on the way are made here, which
// lets callers name any relative path.
void save(const QImage& img, const QString& rel) {
  const QString path = gOut + "/" + rel;
  QDir().mkpath(QFileInfo(path).absolutePath());
  const QString tmp = path + ".tmp";
  // The format must be named because the temporary file ends in ".tmp", from which Qt could not
  // tell it. It is taken from the final name in either case; anything but .png and .jpg, such as
  // "Start_nor.BMP", is written as BMP.
  const char* fmt = rel.endsWith(".png", Qt::CaseInsensitive)   ? "PNG"
                    : rel.endsWith(".jpg", Qt::CaseInsensitive) ? "JPG"
                                                                : "BMP";
  // Only BMP pictures are converted, to three bytes a pixel. PNG pictures go out in their own
  // format, so the transparent ground of the application icon survives.
  const QImage out = (std::string(fmt) == "BMP") ? img.convertToFormat(QImage::Format_RGB888) : img;
  // 92 is the JPEG quality; -1 leaves the other formats at Qt's default.
  if (!out.save(tmp, fmt, std::string(fmt) == "JPG" ? 92 : -1)) {
    std::fprintf(stderr, "skingen: cannot write %s\n", qPrintable(path));
    ++gFailures;
    return;
  }
  // QFile::rename does not overwrite an existing file, so the old picture has to go first or a
  // second run would keep it.
  QFile::remove(path);
  QFile::rename(tmp, path);
}

// Cuts a rounded outer corner out of a piece by painting the key colour.
void cutCorner(QImage& img, int radius, bool left, bool top) {
  // Works on whole pixels: each is either left alone or replaced by the pure key colour, never
  // mixed. The loops also stop at the picture's edges, so a radius larger than the piece writes
  // nothing outside it, and a radius of 0 cuts nothing.
  const int w = img.width(), h = img.height();
  for (int y = 0; y < radius && y < h; ++y) {
    for (int x = 0; x < radius && x < w; ++x) {
      // The distance from the pixel's centre to the centre of the rounding, which lies `radius`
      // pixels in from both edges. With radius 7, pixel (0,3) gives 6.5 and 3.5, and 42.25 + 12.25
      // = 54.5 is above 49, so it is cut; pixel (0,4) gives 42.25 + 6.25 = 48.5 and stays.
      const double dx = radius - x - 0.5, dy = radius - y - 0.5;
      if (dx * dx + dy * dy > radius * radius) {
        // The loop measures as if for the top left corner; the other three are reached by
        // mirroring the position here.
        img.setPixelColor(left ? x : w - 1 - x, top ? y : h - 1 - y, kKey);
      }
    }
  }
}

// ---- Frames ------------------------------------------------------------------

struct FrameStyle {
  QString folder;  // "Skin" or "Skin/Common"
  // `corner` is the width of the two top corner pieces, while the bottom corner pieces are `side`
  // wide. `radius` should not exceed `corner`, or the rounding would run past the piece and be
  // broken off at its inner edge.
  int top, side, bottom, corner, radius;
  // `band` fills the top row of pieces; `bottomBand` fills the bottom row and also both side
  // edges.
  QColor band, bottomBand;
};

// Builds the eight pieces around a window and saves them under fixed names in the style's folder.
// The middle pieces are 8 pixels long and the same along their whole length, so repeating or
// stretching them along the edge shows no seam. Outlines go on first and corners are cut last.
void drawFrame(const FrameStyle& s) {
  auto band = [&](int w, int h, const QColor& c, bool withLine, bool isTop) {
    QImage img = canvas(w, h, c);
    QPainter p(&img);
    if (withLine) {
      p.setPen(kHeaderLine);
      if (isTop)
        p.drawLine(0, 0, w - 1, 0);
      else
        p.drawLine(0, h - 1, w - 1, h - 1);
    }
    // A thin highlight under the header reads as depth.
    if (isTop) {
      // A top piece ends up with the outline in row 0, the highlight in row 1 and the two accent
      // lines in its last two rows. For the 70-pixel header those are rows 0, 1, 68 and 69, so a
      // header must be at least 4 pixels high to show them all.
      p.setPen(c.lighter(125));
      p.drawLine(0, 1, w - 1, 1);
      p.setPen(kAccent);
      p.drawLine(0, h - 2, w - 1, h - 2);
      p.setPen(kAccentDark);
      p.drawLine(0, h - 1, w - 1, h - 1);
    }
    return img;
  };
  QImage lt = band(s.corner, s.top, s.band, true, true);
  QImage t = band(8, s.top, s.band, true, true);
  QImage rt = band(s.corner, s.top, s.band, true, true);
  {
    // The side outline is drawn over the finished band, so it also covers the ends of the
    // highlight and accent lines. The block closes the painter before cutCorner writes to the same
    // image.
    QPainter p(&lt);
    p.setPen(kHeaderLine);
    p.drawLine(0, 0, 0, s.top - 1);
  }
  {
    QPainter p(&rt);
    p.setPen(kHeaderLine);
    p.drawLine(s.corner - 1, 0, s.corner - 1, s.top - 1);
  }
  // Cutting has to follow the outlines: a line drawn afterwards would put visible pixels back into
  // the transparent corner.
  cutCorner(lt, s.radius, true, true);
  cutCorner(rt, s.radius, false, true);

  auto edge = [&](bool left) {
    QImage img = canvas(s.side, 8, s.bottomBand);
    QPainter p(&img);
    p.setPen(kHeaderLine);
    const int x = left ? 0 : s.side - 1;
    p.drawLine(x, 0, x, 7);
    return img;
  };
  QImage l = edge(true), r = edge(false);

  auto bottom = [&](int w) {
    QImage img = canvas(w, s.bottom, s.bottomBand);
    QPainter p(&img);
    p.setPen(kHeaderLine);
    p.drawLine(0, s.bottom - 1, w - 1, s.bottom - 1);
    return img;
  };
  QImage lb = bottom(s.side), b = bottom(8), rb = bottom(s.side);
  {
    QPainter p(&lb);
    p.setPen(kHeaderLine);
    p.drawLine(0, 0, 0, s.bottom - 1);
  }
  {
    QPainter p(&rb);
    p.setPen(kHeaderLine);
    p.drawLine(s.side - 1, 0, s.side - 1, s.bottom - 1);
  }
  // The bottom corner pieces may be narrower or lower than the radius, so it is reduced to fit.
  // The main frame has radius 7 but sides of 6, giving 6; the common frame has radius 6 with sides
  // and bottom of 4, giving 4.
  const int br = std::min(s.radius, std::min(s.side, s.bottom));
  cutCorner(lb, br, true, false);
  cutCorner(rb, br, false, false);

  save(lt, s.folder + "/UniversalLeftTop.bmp");
  save(t, s.folder + "/UniversalTop.bmp");
  save(rt, s.folder + "/UniversalRightTop.bmp");
  save(l, s.folder + "/UniversalLeft.bmp");
  save(r, s.folder + "/UniversalRight.bmp");
  save(lb, s.folder + "/UniversalLeftBottom.bmp");
  save(b, s.folder + "/UniversalBottom.bmp");
  save(rb, s.folder + "/UniversalRightBottom.bmp");
}

// ---- Buttons -------------------------------------------------------------------

enum class State { Normal, Hot, Down, Disabled };

using Glyph = std::function<void(QPainter&, const QRectF&, const QColor&)>;

// The disabled grey replaces the button's own colour, so all disabled tool buttons look alike
// whatever their base colour.
QColor glyphColor(State st, const QColor& base) { return st == State::Disabled ? kDisabled : base; }

// A tool-bar picture: the glyph on the key colour, on a soft plate when hot or pressed.
QImage toolButton(int size, State st, const Glyph& glyph, const QColor& base = kIcon) {
  // The ground is the body colour rather than the key colour, because smoothed edges would
  // otherwise pick up a magenta fringe.
  QImage img = canvas(size, size, kBody);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  if (st == State::Hot || st == State::Down) {
    // The half-pixel offset puts the middle of the one-pixel outline on pixel centres. At size 28
    // it runs from 0.5 to 27.5 and fills the outermost pixels evenly instead of being spread over
    // two.
    QRectF plate(0.5, 0.5, size - 1, size - 1);
    p.setPen(st == State::Down ? kAccentDark : kAccent);
    p.setBrush(st == State::Down ? QColor(0xc9, 0xe0, 0xf5) : QColor(0xe3, 0xef, 0xfb));
    p.drawRoundedRect(plate, 4, 4);
  }
  // The glyph gets the middle 64% with 18% left free on each side: at size 28 that is about 17.9
  // pixels starting at 5.04.
  QRectF area(size * 0.18, size * 0.18, size * 0.64, size * 0.64);
  // The small shift makes the glyph seem to move with the press.
  if (st == State::Down) area.translate(0.5, 0.5);
  // The painter still carries the plate's pen and brush here, so a glyph must set its own pen
  // before it strokes, and its own brush before it draws a closed shape. Those using fillPath or
  // fillRect with a colour are not affected.
  glyph(p, area, glyphColor(st, base));
  return img;
}

// Pairs names with states by position: normal, hot, down, disabled. An empty name skips that state
// without drawing it, as the page tabs do for disabled; names after the fourth are ignored. `make`
// is called only before this returns, so it may capture locals by reference.
void saveStates(const QString& base, const QStringList& names, const std::function<QImage(State)>& make) {
  const State states[4] = {State::Normal, State::Hot, State::Down, State::Disabled};
  for (int i = 0; i < 4 && i < names.size(); ++i) {
    if (!names[i].isEmpty()) save(make(states[i]), "Skin/Buttons/" + names[i]);
  }
  (void)base;
}

QPen pen(const QColor& c, double w) {
  QPen pn(c, w);
  pn.setCapStyle(Qt::RoundCap);
  pn.setJoinStyle(Qt::RoundJoin);
  return pn;
}

// Glyphs place their points as fractions of the rectangle they are given, so one glyph serves
// several sizes. This one leaves 18% free at the left, which keeps the weight of the triangle near
// the middle of the area.
const Glyph kPlay = [](QPainter& p, const QRectF& r, const QColor& c) {
  QPainterPath path;
  path.moveTo(r.left() + r.width() * 0.18, r.top());
  path.lineTo(r.right(), r.center().y());
  path.lineTo(r.left() + r.width() * 0.18, r.bottom());
  path.closeSubpath();
  p.fillPath(path, c);
};
const Glyph kPause = [](QPainter& p, const QRectF& r, const QColor& c) {
  // Two bars of 30% with 10% outside each leave a gap of 20% between them.
  const double w = r.width() * 0.3;
  p.fillRect(QRectF(r.left() + r.width() * 0.1, r.top(), w, r.height()), c);
  p.fillRect(QRectF(r.right() - r.width() * 0.1 - w, r.top(), w, r.height()), c);
};
const Glyph kStop = [](QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(r.adjusted(r.width() * 0.08, r.height() * 0.08, -r.width() * 0.08, -r.height() * 0.08), 2, 2);
};
const Glyph kDelete = [](QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(pen(c, r.width() * 0.12));
  p.setBrush(Qt::NoBrush);
  // The can starts a quarter of the way down, leaving room above for the lid at 12% and the short
  // handle at the very top.
  const QRectF can(r.left() + r.width() * 0.18, r.top() + r.height() * 0.25, r.width() * 0.64, r.height() * 0.75);
  p.drawRoundedRect(can, 1.5, 1.5);
  p.drawLine(QPointF(r.left(), r.top() + r.height() * 0.12), QPointF(r.right(), r.top() + r.height() * 0.12));
  p.drawLine(QPointF(r.center().x() - r.width() * 0.12, r.top()), QPointF(r.center().x() + r.width() * 0.12, r.top()));
};
const Glyph kFolder = [](QPainter& p, const QRectF& r, const QColor& c) {
  QPainterPath path;
  path.moveTo(r.left(), r.top() + r.height() * 0.15);
  path.lineTo(r.left() + r.width() * 0.4, r.top() + r.height() * 0.15);
  path.lineTo(r.left() + r.width() * 0.5, r.top() + r.height() * 0.3);
  path.lineTo(r.right(), r.top() + r.height() * 0.3);
  path.lineTo(r.right(), r.bottom() - r.height() * 0.05);
  path.lineTo(r.left(), r.bottom() - r.height() * 0.05);
  path.closeSubpath();
  p.fillPath(path, c);
};
const Glyph kPlus = [](QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(pen(c, r.width() * 0.16));
  p.drawLine(QPointF(r.center().x(), r.top() + 1), QPointF(r.center().x(), r.bottom() - 1));
  p.drawLine(QPointF(r.left() + 1, r.center().y()), QPointF(r.right() - 1, r.center().y()));
};
const Glyph kGlobe = [](QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(pen(c, r.width() * 0.09));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(r);
  // The narrow ellipse shares the centre of the outer one and stands for a meridian; the line
  // below is the equator.
  p.drawEllipse(QRectF(r.center().x() - r.width() * 0.22, r.top(), r.width() * 0.44, r.height()));
  p.drawLine(QPointF(r.left(), r.center().y()), QPointF(r.right(), r.center().y()));
};
const Glyph kDownload = [](QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(pen(c, r.width() * 0.14));
  // The shaft ends 30% above the bottom, where both strokes of the arrow head meet it, so that the
  // tray line along the bottom stays clear of the tip.
  p.drawLine(QPointF(r.center().x(), r.top()), QPointF(r.center().x(), r.bottom() - r.height() * 0.3));
  p.drawLine(QPointF(r.center().x() - r.width() * 0.3, r.center().y() - r.height() * 0.05),
             QPointF(r.center().x(), r.bottom() - r.height() * 0.3));
  p.drawLine(QPointF(r.center().x() + r.width() * 0.3, r.center().y() - r.height() * 0.05),
             QPointF(r.center().x(), r.bottom() - r.height() * 0.3));
  p.drawLine(QPointF(r.left(), r.bottom()), QPointF(r.right(), r.bottom()));
};
const Glyph kConvert = [](QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(pen(c, r.width() * 0.12));
  // Two arrows in opposite directions, each with half a head on its outer side, so the heads do
  // not run into each other in the space between.
  const double y1 = r.top() + r.height() * 0.28, y2 = r.bottom() - r.height() * 0.28;
  p.drawLine(QPointF(r.left(), y1), QPointF(r.right(), y1));
  p.drawLine(QPointF(r.right() - r.width() * 0.25, y1 - r.height() * 0.2), QPointF(r.right(), y1));
  p.drawLine(QPointF(r.right(), y2), QPointF(r.left(), y2));
  p.drawLine(QPointF(r.left() + r.width() * 0.25, y2 + r.height() * 0.2), QPointF(r.left(), y2));
};
const Glyph kFilm = [](QPainter& p, const QRectF& r, const QColor& c) {
  p.setPen(pen(c, r.width() * 0.09));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(r.adjusted(0, r.height() * 0.1, 0, -r.height() * 0.1), 2, 2);
  for (int i = 0; i < 3; ++i) {
    // The hole columns sit at 20%, 50% and 80% of the width. The holes themselves are a fixed 2.5
    // pixels and do not grow with the rectangle.
    const double x = r.left() + r.width() * (0.2 + 0.3 * i);
    p.fillRect(QRectF(x - 1, r.top() + r.height() * 0.18, 2.5, 2.5), c);
    p.fillRect(QRectF(x - 1, r.bottom() - r.height() * 0.18 - 2.5, 2.5, 2.5), c);
  }
};

// Window buttons sit on the header: light glyphs.
QImage windowButton(State st, const std::function<void(QPainter&, const QRectF&, const QColor&)>& glyph,
                    bool danger = false) {
  // The glyph's 10 by 10 square at (8,5) is centred on this 26 by 20 canvas; changing either size
  // means moving the square as well.
  QImage img = canvas(26, 20, kHeader);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  if (st == State::Hot || st == State::Down) {
    // `danger` changes only the plate, to red, and so shows only when hot or down. The down plate
    // is made by darkening the hot one.
    QColor plate = danger ? QColor(0xd9, 0x4b, 0x3d) : kHeader.lighter(150);
    if (st == State::Down) plate = plate.darker(120);
    p.setPen(Qt::NoPen);
    p.setBrush(plate);
    p.drawRoundedRect(QRectF(0, 0, 26, 20), 3, 3);
  }
  const QColor c = st == State::Disabled ? QColor(0x6b, 0x78, 0x86) : QColor(0xe8, 0xee, 0xf4);
  glyph(p, QRectF(8, 5, 10, 10), c);
  return img;
}

// Page tabs stand on the header's lower edge; the active one takes the tool
// bar's colour, so it reads as the front of the page below.
QImage pageTab(State st, bool active) {
  QImage img = canvas(100, 26, kHeader);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // An active tab looks the same in every state, since the state is tested only for inactive tabs.
  QColor face = active ? kBody : QColor(0x34, 0x48, 0x5e);
  if (!active && st == State::Hot) face = QColor(0x3f, 0x57, 0x71);
  if (!active && st == State::Down) face = QColor(0x2d, 0x3e, 0x51);
  QPainterPath path;
  // The shape is 34 high on a picture of 26, so its rounded lower corners and lower outline fall
  // outside and the tab meets the page with straight sides.
  path.addRoundedRect(QRectF(0.5, 0.5, 99, 34), 5, 5);
  p.setClipRect(QRectF(0, 0, 100, 26));
  p.setPen(active ? kBody : QColor(0x1b, 0x25, 0x31));
  p.setBrush(face);
  p.drawPath(path);
  if (active) {
    p.setPen(pen(kAccent, 2));
    p.drawLine(QPointF(5, 1.5), QPointF(95, 1.5));
  }
  return img;
}

QImage dialogButton(State st, int w, int h) {
  QImage img = canvas(w, h, kBody);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, h);
  // Normal colours come first and each state then replaces or adjusts them. Down starts at the
  // colour where normal ends, so the button turns darker as a whole.
  QColor top = QColor(0x3a, 0x9b, 0xe6), bottom = kAccentDark;
  if (st == State::Hot) {
    top = top.lighter(112);
    bottom = bottom.lighter(112);
  }
  if (st == State::Down) {
    top = kAccentDark;
    bottom = kAccentDark.darker(115);
  }
  if (st == State::Disabled) {
    top = QColor(0xc4, 0xcb, 0xd3);
    bottom = QColor(0xb0, 0xb8, 0xc1);
  }
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  p.setPen(st == State::Disabled ? QColor(0xa0, 0xa8, 0xb2) : kAccentDark.darker(115));
  p.setBrush(g);
  p.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 4, 4);
  return img;
}

QImage snifferSwitch(State st, bool on) {
  QImage img = canvas(55, 55, kHeader);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor base = on ? kGreen : QColor(0x7f, 0x8c, 0x99);
  // The light's centre is up and to the left of the circle's centre at (27.5, 27.5), which makes
  // the button look raised. Hot brightens that inner colour, while down darkens the rim.
  QRadialGradient g(QPointF(22, 20), 30);
  QColor c1 = base.lighter(st == State::Hot ? 135 : 120), c2 = base.darker(st == State::Down ? 140 : 115);
  g.setColorAt(0, c1);
  g.setColorAt(1, c2);
  p.setPen(pen(kHeaderLine, 1.5));
  p.setBrush(g);
  p.drawEllipse(QRectF(3, 3, 49, 49));
  // Radar sweep: the switch looks for media on the wire.
  p.setPen(pen(QColor(255, 255, 255, 230), 2.2));
  p.setBrush(Qt::NoBrush);
  // Qt measures arcs in sixteenths of a degree, anticlockwise from the right. Starting at 30 and
  // spanning 120 ends at 150, so both arcs are symmetrical about the top; their rectangles share
  // the dot's centre at (27.5, 27.5).
  p.drawArc(QRectF(14, 14, 27, 27), 30 * 16, 120 * 16);
  p.drawArc(QRectF(20, 20, 15, 15), 30 * 16, 120 * 16);
  p.setBrush(Qt::white);
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(27.5, 27.5), 3, 3);
  if (!on) {
    p.setPen(pen(QColor(255, 255, 255, 210), 2.5));
    p.drawLine(QPointF(17, 38), QPointF(38, 17));
  }
  return img;
}

QImage textPicture(int w, int h, const QColor& bg, const QString& text, int px, const QColor& fg, bool bold) {
  QImage img = canvas(w, h, bg);
  QPainter p(&img);
  p.setRenderHint(QPainter::TextAntialiasing);
  QFont f("DejaVu Sans");
  // A size in pixels keeps the text in step with the fixed picture size, whatever screen
  // resolution Qt assumes.
  f.setPixelSize(px);
  f.setBold(bold);
  p.setFont(f);
  p.setPen(fg);
  p.drawText(QRect(0, 0, w, h), Qt::AlignCenter, text);
  return img;
}

// Nearly everything is placed by fractions of the width and height, so the splash and about
// pictures share one layout. The gradient must cover the whole image first, as it is created
// unfilled.
QImage brandPicture(int w, int h, const QString& subtitle) {
  QImage img(w, h, QImage::Format_RGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, w, h);
  g.setColorAt(0, QColor(0x1d, 0x2a, 0x38));
  g.setColorAt(1, QColor(0x2c, 0x4a, 0x66));
  p.fillRect(img.rect(), g);
  // Soft rings behind the mark.
  p.setPen(pen(QColor(255, 255, 255, 18), 14));
  // Radii of 60, 106, 152 and 198 around a point near the upper right; the parts beyond the
  // picture are simply clipped.
  for (int i = 0; i < 4; ++i) p.drawEllipse(QPointF(w * 0.82, h * 0.2), 60.0 + i * 46, 60.0 + i * 46);
  // Both sides are taken from the height to keep the mark square: for 450 by 270 it is 81 pixels,
  // starting at (31.5, 70.2).
  const QRectF mark(w * 0.07, h * 0.26, h * 0.3, h * 0.3);
  // Without this the mark would be outlined with the wide, faint pen left over from the rings.
  p.setPen(Qt::NoPen);
  p.setBrush(kAccent);
  p.drawRoundedRect(mark, 12, 12);
  kDownload(p, mark.adjusted(mark.width() * 0.22, mark.height() * 0.2, -mark.width() * 0.22, -mark.height() * 0.2),
            Qt::white);
  QFont f("DejaVu Sans");
  // 43 pixels for the 270-high splash and 40 for the 250-high about picture; the fraction is
  // dropped.
  f.setPixelSize(int(h * 0.16));
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRectF(mark.right() + 18, mark.top() - 6, w, mark.height() * 0.62), Qt::AlignLeft | Qt::AlignVCenter,
             "Quarrow");
  f.setPixelSize(int(h * 0.046));
  f.setBold(false);
  // The painter keeps its own copy of the font, so the changed size takes effect only when it is
  // set again.
  p.setFont(f);
  p.setPen(QColor(0xc8, 0xd6, 0xe4));
  p.drawText(QRectF(mark.right() + 20, mark.top() + mark.height() * 0.55, w, mark.height() * 0.4),
             Qt::AlignLeft | Qt::AlignVCenter, subtitle);
  return img;
}

QImage appIcon() {
  // Unlike the skin pieces, the icon has real alpha, so its smoothed corners blend with any
  // background. The clear fill is needed because the new image's pixels are undefined.
  QImage img(64, 64, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(kAccent);
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
  kDownload(p, QRectF(16, 14, 32, 36), Qt::white);
  return img;
}

QImage promptShape() {
  QImage img = canvas(218, 165);
  QPainter p(&img);
  // Smoothing stays off because a pixel mixed from body and key colour would no longer equal the
  // key and would show as a pink fringe.
  p.setRenderHint(QPainter::Antialiasing, false);
  QPainterPath body;
  body.addRoundedRect(QRectF(0, 0, 218, 165), 8, 8);
  p.setPen(Qt::NoPen);
  p.setBrush(kBody);
  p.drawPath(body);
  QPainterPath head;
  head.addRoundedRect(QRectF(0, 0, 218, 28), 8, 8);
  p.setBrush(kHeader);
  p.drawPath(head);
  p.fillRect(QRectF(0, 14, 218, 14), kHeader);  // square lower corners
  p.setPen(kAccent);
  p.drawLine(0, 27, 217, 27);
  p.setPen(kBorder);
  p.setBrush(Qt::NoBrush);
  // The side borders run from just under the 28-pixel header down to 157, where the 8-pixel
  // rounding of the 165-high body begins.
  p.drawLine(0, 28, 0, 157);
  p.drawLine(217, 28, 217, 157);
  return img;
}

QImage waitPicture() {
  QImage img(125, 75, QImage::Format_RGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, 75);
  g.setColorAt(0, QColor(0x2c, 0x3e, 0x50));
  g.setColorAt(1, QColor(0x1b, 0x25, 0x31));
  p.fillRect(img.rect(), g);
  kFilm(p, QRectF(44, 18, 37, 30), QColor(0xc8, 0xd6, 0xe4));
  for (int i = 0; i < 3; ++i) {
    p.setPen(Qt::NoPen);
    // The dots gain opacity from left to right, 90, 150 and 210, which suggests movement in a
    // still picture.
    p.setBrush(QColor(255, 255, 255, 90 + 60 * i));
    p.drawEllipse(QPointF(52 + i * 10, 60), 2.5, 2.5);
  }
  return img;
}

QImage defaultThumbnail() {
  QImage img(96, 72, QImage::Format_RGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  img.fill(QColor(0xd5, 0xdc, 0xe4));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xb4, 0xc0, 0xcc));
  p.drawEllipse(QPointF(48, 36), 20, 20);
  kPlay(p, QRectF(41, 27, 17, 18), Qt::white);
  return img;
}

// Writes a mono 16-bit PCM WAV file of 0.3 s with two notes. The samples are made first because
// the header states their size. It makes no folder, so it relies on the output folder being there,
// which the pictures saved before it see to.
bool writeChime(const QString& rel) {
  const int rate = 22050;
  // 22050 * 3 / 10 gives 6615 samples, or 13230 bytes of sound data. Multiplying first keeps the
  // integer division exact.
  const int n = rate * 3 / 10;
  QByteArray pcm;
  pcm.reserve(n * 2);
  for (int i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    const double f = t < 0.12 ? 880.0 : 1318.5;
    // Each note starts at full strength and fades; restarting the time at 0.12 s makes the second
    // one sound struck anew. The first has faded to about 0.38 by then. The ramp over the first
    // 200 samples, about 9 ms, prevents a click at the start.
    const double env = std::exp(-8.0 * (t < 0.12 ? t : t - 0.12)) * std::min(1.0, i / 200.0);
    // The envelope and the sine never exceed 1, so the peak is 9000 and always fits 16 bits.
    const auto s = static_cast<qint16>(std::lround(9000.0 * env * std::sin(2 * M_PI * f * t)));
    // WAV stores numbers with the low byte first. Writing the bytes one by one gives that order on
    // any machine.
    pcm.append(char(s & 0xff));
    pcm.append(char((s >> 8) & 0xff));
  }
  auto u32 = [](QByteArray& b, quint32 v) {
    for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xff));
  };
  auto u16 = [](QByteArray& b, quint16 v) {
    b.append(char(v & 0xff));
    b.append(char(v >> 8));
  };
  QByteArray wav("RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: 36 bytes of remaining header plus the
  // samples, here 13266 for a file of 13274.
  u32(wav, 36 + pcm.size());
  wav.append("WAVEfmt ");
  // The format block: 16 bytes long, type 1 for plain PCM, one channel, the sample rate, bytes per
  // second, bytes per sample frame and bits per sample. The values depend on each other, so a
  // second channel or another sample width changes several of them.
  u32(wav, 16);
  u16(wav, 1);
  u16(wav, 1);
  u32(wav, rate);
  u32(wav, rate * 2);
  u16(wav, 2);
  u16(wav, 16);
  wav.append("data");
  u32(wav, pcm.size());
  wav.append(pcm);
  QFile f(gOut + "/" + rel);
  if (!f.open(QIODevice::WriteOnly) || f.write(wav) != wav.size()) {
    ++gFailures;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: skingen OUTPUT_FOLDER\n");
    return 2;
  }
  // Must come before the application object, which picks its platform when constructed. The
  // offscreen one lets the build draw on a machine without a display, and this replaces any value
  // already in the environment.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Never used by name, but Qt needs a live application object for its fonts, so it has to exist
  // before any text is drawn.
  QGuiApplication app(argc, argv);
  gOut = QString::fromLocal8Bit(argv[1]);

  drawFrame({"Skin", 70, 6, 30, 10, 7, kHeader, kHeader});
  drawFrame({"Skin/Common", 30, 4, 4, 8, 6, kHeader, kHeader});

  struct Tool {
    QString base;
    Glyph glyph;
    // In the order saveStates expects: normal, hot, down, disabled.
    QStringList names;
    QColor color;
  };
  const QList<Tool> tools = {
      {"AddURL", kGlobe, {"AddURL_nor.bmp", "AddURL_on.BMP", "AddURL_down.bmp", "AddURL_unable.BMP"}, kAccentDark},
      {"AddIE", kFilm, {"AddIE_nor.bmp", "AddIE_on.BMP", "AddIE_down.bmp", "AddIE_unable.BMP"}, kAccentDark},
      {"Start", kDownload, {"Start_nor.BMP", "Start_on.BMP", "Start_down.BMP", "Start_unable.BMP"}, kIcon},
      {"Stop", kStop, {"Stop_nor.bmp", "stop_on.BMP", "stop_down.BMP", "stop_unable.BMP"}, kIcon},
      {"Delete", kDelete, {"Delete_nor.bmp", "Delete_on.BMP", "Delete_down.BMP", "Delete_unable.bmp"}, kIcon},
      {"Browser", kFolder, {"Browser_nor.bmp", "Browser_on.BMP", "Browser_down.BMP", "Browser_unable.BMP"}, kIcon},
      {"play", kPlay, {"play_nor.bmp", "play_on.BMP", "Play_down.bmp", "Play_unable.BMP"}, kIcon},
      {"Converte",
       kConvert,
       {"Converte_nor.bmp", "Converte_on.BMP", "Converte_down.bmp", "Converte_unable.BMP"},
       kIcon},
      {"AddFiles",
       kPlus,
       {"AddFiles_nor.bmp", "AddFiles_on.BMP", "AddFiles_down.BMP", "AddFiles_unable.BMP"},
       kAccentDark},
      {"resume", kPlay, {"resume_nor.BMP", "resume_on.BMP", "resume_down.BMP", "resume_unable.BMP"}, kIcon},
      {"pause", kPause, {"pause_nor.bmp", "pause_on.BMP", "pause_down.BMP", "pause_unable.BMP"}, kIcon},
  };
  for (const Tool& t : tools) {
    saveStates(t.base, t.names, [&](State st) { return toolButton(28, st, t.glyph, t.color); });
  }

  const auto minGlyph = [](QPainter& p, const QRectF& r, const QColor& c) {
    p.setPen(pen(c, 1.6));
    p.drawLine(QPointF(r.left(), r.bottom() - 1), QPointF(r.right(), r.bottom() - 1));
  };
  const auto maxGlyph = [](QPainter& p, const QRectF& r, const QColor& c) {
    p.setPen(pen(c, 1.4));
    p.setBrush(Qt::NoBrush);
    p.drawRect(r.adjusted(0.5, 0.5, -0.5, -0.5));
  };
  const auto backGlyph = [](QPainter& p, const QRectF& r, const QColor& c) {
    p.setPen(pen(c, 1.3));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(r.left() + 2.5, r.top() + 0.5, r.width() - 3, r.height() - 3));
    p.drawRect(QRectF(r.left() + 0.5, r.top() + 3, r.width() - 3, r.height() - 3.5));
  };
  const auto closeGlyph = [](QPainter& p, const QRectF& r, const QColor& c) {
    p.setPen(pen(c, 1.6));
    p.drawLine(r.topLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomLeft());
  };
  saveStates("min", {"min_nor.BMP", "min_on.BMP", "min_down.BMP", "min_unable.BMP"},
             [&](State st) { return windowButton(st, minGlyph); });
  saveStates("max", {"max_nor.bmp", "max_on.BMP", "max_down.BMP", "max_unable.BMP"},
             [&](State st) { return windowButton(st, maxGlyph); });
  saveStates("returnback", {"returnback_nor.bmp", "returnback_on.BMP", "returnback_down.BMP", "returnback_unable.bmp"},
             [&](State st) { return windowButton(st, backGlyph); });
  saveStates("close", {"close_nor.bmp", "close_on.BMP", "close_down.BMP", "close_unable.BMP"},
             [&](State st) { return windowButton(st, closeGlyph, true); });

  saveStates("tag", {"tag_nor.bmp", "tag_on.BMP", "tag_down.bmp", ""}, [&](State st) { return pageTab(st, false); });
  // The state passed makes no difference for an active tab, so a single picture is enough.
  save(pageTab(State::Normal, true), "Skin/Buttons/tag_active.bmp");

  // Header links: small light glyphs.
  auto headerIcon = [&](bool hot, const Glyph& g) {
    QImage img = canvas(18, 18, kHeader);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    g(p, QRectF(2, 2, 14, 14), hot ? QColor(Qt::white) : QColor(0xb8, 0xc6, 0xd4));
    return img;
  };
  const Glyph helpGlyph = [](QPainter& p, const QRectF& r, const QColor& c) {
    p.setPen(pen(c, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(r);
    QFont f("DejaVu Sans");
    f.setPixelSize(int(r.height() * 0.75));
    f.setBold(true);
    p.setFont(f);
    p.drawText(r, Qt::AlignCenter, "?");
  };
  const Glyph gearGlyph = [](QPainter& p, const QRectF& r, const QColor& c) {
    p.setPen(pen(c, 2.2));
    const QPointF m = r.center();
    for (int i = 0; i < 8; ++i) {
      const double a = i * M_PI / 4;
      // Eight spokes, 45 degrees apart. They start at 0.3 of the width, within the stroke of the
      // ring drawn at 0.28, so the teeth join it without a gap.
      p.drawLine(m + QPointF(std::cos(a), std::sin(a)) * r.width() * 0.3,
                 m + QPointF(std::cos(a), std::sin(a)) * r.width() * 0.48);
    }
    p.setPen(pen(c, 1.8));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(m, r.width() * 0.28, r.width() * 0.28);
  };
  save(headerIcon(false, helpGlyph), "Skin/Buttons/help.bmp");
  save(headerIcon(true, helpGlyph), "Skin/Buttons/help_on.bmp");
  save(headerIcon(false, gearGlyph), "Skin/Buttons/setting.bmp");
  save(headerIcon(true, gearGlyph), "Skin/Buttons/setting_on.bmp");

  saveStates("Flash", {"Flash_nor.bmp", "Flash_on.BMP", "Flash_down.bmp", ""},
             [&](State st) { return snifferSwitch(st, true); });
  saveStates("Flash_off", {"Flash_off.bmp", "Flash_off_on.BMP", "Flash_off_down.bmp", ""},
             [&](State st) { return snifferSwitch(st, false); });

  saveStates("common", {"common_nor.bmp", "common_on.bmp", "common_down.bmp", "common_unable.bmp"},
             [&](State st) { return dialogButton(st, 64, 25); });
  saveStates("common_close",
             {"common_close_nor.bmp", "common_close_on.BMP", "common_close_down.BMP", "common_close_unable.BMP"},
             [&](State st) {
               QImage img = windowButton(st, closeGlyph, true);
               // The 26 by 20 window button is squeezed to this size without keeping its
               // proportions, so the cross comes out wider than it is high.
               return img.scaled(33, 17, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
             });
  auto white = [&](State st, const Glyph& g) {
    QImage img = canvas(24, 24, kHeader);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    if (st == State::Hot || st == State::Down) {
      p.setPen(Qt::NoPen);
      p.setBrush(st == State::Down ? kAccentDark : kAccent);
      p.drawEllipse(QRectF(0.5, 0.5, 23, 23));
    }
    g(p, QRectF(7, 6, 11, 12), st == State::Disabled ? kDisabled : QColor(Qt::white));
    return img;
  };
  saveStates("single_play_white",
             {"single_play_white_nor.bmp", "single_play_white_on.bmp", "single_play_white_down.bmp",
              "single_play_white_unable.bmp"},
             [&](State st) { return white(st, kPlay); });
  saveStates("single_pause_white",
             {"single_pause_white_nor.bmp", "single_pause_white_on.bmp", "single_pause_white_down.bmp",
              "single_pause_white_unable.bmp"},
             [&](State st) { return white(st, kPause); });

  save(textPicture(160, 28, kHeader, "Quarrow", 20, QColor(0xf2, 0xf6, 0xfa), true), "Skin/Common/TitlePro.bmp");
  save(textPicture(160, 16, kHeader, "www.quarrow.example", 11, QColor(0x9f, 0xb3, 0xc6), false),
       "Skin/Common/ProName.bmp");
  save(brandPicture(450, 270, "Find, download and convert the videos you watch"), "Skin/splash.jpg");
  save(appIcon(), "Skin/AppIcon.png");
  // The about box writes the version over its picture itself.
  save(brandPicture(400, 250, "Find, download and convert the videos you watch"), "Skin/about.jpg");
  // PNG keeps the colours exactly, so the key colour around the rounded corners stays
  // recognisable.
  save(promptShape(), "Skin/Promptfrm.png");
  save(waitPicture(), "Skin/prompt.bmp");
  save(defaultThumbnail(), "Thumbnail/Default.jpg");
  writeChime("PromptSound.wav");
  // 1 when at least one file could not be written, and 2 above for a missing argument, so a build
  // step can stop on either.
  return gFailures == 0 ? 0 : 1;
}
