#include "core/Folders.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <filesystem>

std::string GetDocumentsFolder() {
  const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  QString folder = (!docs.isEmpty() && QFileInfo(docs).isDir()) ? docs : QDir::homePath();
  if (!folder.endsWith(u'/')) folder += u'/';
  return folder.toStdString();
}

bool EnsureFolder(std::string_view folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  const std::filesystem::path p(folder);
  if (std::filesystem::is_directory(p, ec)) return true;
  std::filesystem::create_directories(p, ec);
  return std::filesystem::is_directory(p, ec);
}
