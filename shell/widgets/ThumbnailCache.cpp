/*
 * Serves row pictures from one folder, shrunk to the row's picture box and kept in a map by task
 * ID. Get() goes to disk only when the map has no entry, and stores whatever came out, even a null
 * pixmap. Changing the folder empties the map, as the same ID then names another file.
 */
#include "shell/widgets/ThumbnailCache.h"

#include <QImage>

#include <utility>

#include "shell/widgets/RowCells.h"

namespace {

QPixmap LoadFitted(const std::string& path) {
  QImage image;
  QPixmap pm;
  if (image.load(QString::fromStdString(path)) && image.width() > 0 && image.height() > 0) {
    // Both sides fitted: an upright (portrait) picture stays inside its row.
    const QSize box(rowcells::kPictureWidth, rowcells::kPictureHeight);
    // Only shrinks; a smaller picture keeps its size.
    if (image.width() > box.width() || image.height() > box.height())
      image = image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    pm = QPixmap::fromImage(image);
  }
  return pm;
}

}  // namespace

ThumbnailCache::ThumbnailCache(std::string folder) { SetFolder(std::move(folder)); }

void ThumbnailCache::SetFolder(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  folder_ = std::move(folder);
  pixmaps_.clear();
}

std::string ThumbnailCache::PathOf(const std::string& id, bool hasThumbnail) const {
  return folder_ + (hasThumbnail ? id + ".jpg" : std::string("Default.jpg"));
}

QPixmap ThumbnailCache::Get(const std::string& id, bool hasThumbnail) {
  // Rows without a picture share one entry, so the placeholder is read once for them all.
  const QString key = hasThumbnail ? QString::fromStdString(id) : QStringLiteral("*");
  if (auto it = pixmaps_.constFind(key); it != pixmaps_.constEnd()) return *it;
  ++loads_;
  QPixmap pm = LoadFitted(PathOf(id, hasThumbnail));
  // The placeholder is kept under the task's own ID here, so a picture that appears later is seen
  // only after Forget() or SetFolder().
  if (pm.isNull() && hasThumbnail) pm = LoadFitted(folder_ + "Default.jpg");
  pixmaps_.insert(key, pm);
  return pm;
}

void ThumbnailCache::Forget(const std::string& id) { pixmaps_.remove(QString::fromStdString(id)); }
