/*
 * Finds skin pictures on disk, loads them into pixmaps or images, and shrinks an image for a given
 * box. LoadButtonSkin and LoadSkinJpeg both go through LoadPicture, which resolves the name
 * without regard to case, reads the bytes and then decodes them. A failure to read or decode is
 * logged and returned as false.
 */
#include "shell/widgets/Skin.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "outside/log/PZLog.h"
#include "platform/Paths.h"
#include "platform/RegularFile.h"

QString FindFileNoCase(const QString& path) {
  const QFileInfo exact(path);
  // An exact match skips the folder scan; when nothing matches, the path comes back unchanged, so
  // the log names the file asked for.
  if (exact.exists()) return path;
  const QDir dir = exact.dir();
  if (!dir.exists()) return path;
  const QString wanted = exact.fileName();
  // Sorted, so the same file wins on every run when several differ only in case.
  const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
  for (const QString& name : names) {
    if (name.compare(wanted, Qt::CaseInsensitive) == 0) return dir.filePath(name);
  }
  return path;
}

namespace {

QString SkinFolder() { return QString::fromStdString(platform::AppFolder()) + QStringLiteral("Skin/"); }

// A skin picture is a shipped file: a FIFO or a huge file in its place is
// reported, never waited on.
template <typename Picture>
bool LoadPicture(Picture& target, const QString& requested) {
  const QString path = FindFileNoCase(requested);
  std::string bytes;
  if (!platform::ReadRegularFile(path.toStdString(), bytes)) {
    PZLog("Cannot load picture " + path.toStdString() + ": " + platform::ReadFailureText(errno));
    return false;
  }
  // Decoded into a local first, so a failed load leaves target as it was.
  Picture picture;
  if (!picture.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()))) {
    PZLog("Cannot load picture " + path.toStdString());
    return false;
  }
  target = picture;
  return true;
}

bool LoadPixmap(QPixmap& target, const QString& requested) { return LoadPicture(target, requested); }

}  // namespace

bool LoadButtonSkin(ButtonSkin& skin, const QString& normal, const QString& hot, const QString& down,
                    const QString& disabled) {
  const QString folder = SkinFolder() + QStringLiteral("Buttons/");
  bool ok = LoadPixmap(skin.normal, folder + normal);
  // The load stands before && so that it runs even after an earlier failure, and one missing
  // picture does not stop the others.
  ok = LoadPixmap(skin.hot, folder + hot) && ok;
  ok = LoadPixmap(skin.down, folder + down) && ok;
  if (!disabled.isEmpty()) ok = LoadPixmap(skin.disabled, folder + disabled) && ok;
  return ok;
}

bool LoadSkinJpeg(QImage& target, const QString& name) { return LoadPicture(target, SkinFolder() + name); }

void FitGraphic(const QImage& source, QImage& target, int boxWidth, int boxHeight) {
  const int w = source.width();
  const int h = source.height();
  // A picture that already fits is passed on at its own size, never enlarged.
  if (source.isNull() || (boxWidth >= w && boxHeight >= h)) {
    target = source;
    return;
  }
  int tw = 0;
  int th = 0;
  if (w > h) {
    tw = boxWidth;
    // A 400 by 200 picture in a 100 by 100 box becomes 100 by 50.
    th = static_cast<int>(std::lround(static_cast<double>(boxWidth) * h / w));
  } else {
    th = boxHeight;
    tw = static_cast<int>(std::lround(static_cast<double>(boxHeight) * w / h));
  }
  // A very thin picture can round to nothing: 1000 by 2 in a 100 by 100 box gives a height of 0.2,
  // rounded to 0 and raised here to 1.
  target = source.scaled(std::max(tw, 1), std::max(th, 1), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}
