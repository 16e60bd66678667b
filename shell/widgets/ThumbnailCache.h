// The thumbnails of the download list's and the converter list's rows: each
// task's picture read from the thumbnail folder and fitted, keeping its
// shape, into the picture box of a row's thumbnail cell (RowCells.h) once,
// then kept until its row goes or its picture changes.
// User-interface thread.
#pragma once

#include <QHash>
#include <QPixmap>
#include <QString>

#include <string>

class ThumbnailCache {
 public:
  // `folder` gets a trailing "/" when it has none; empty reads from the
  // working folder.
  explicit ThumbnailCache(std::string folder = {});

  // A new folder: every kept picture is forgotten.
  void SetFolder(std::string folder);

  // The task's own picture when it has one, else the placeholder "Default.jpg".
  std::string PathOf(const std::string& id, bool hasThumbnail) const;
  // A picture that cannot be read shows the placeholder; a missing one is
  // kept too, so it is not looked for on every paint.
  QPixmap Get(const std::string& id, bool hasThumbnail);
  // The task's picture is read again at its next paint.
  void Forget(const std::string& id);
  // Reads from disk so far (tests and benchmarks check repaints read none).
  int Loads() const { return loads_; }

 private:
  std::string folder_;
  QHash<QString, QPixmap> pixmaps_;  // by task ID; "*" the placeholder
  int loads_ = 0;
};
