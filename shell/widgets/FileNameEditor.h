// The in-place editor of a file's name: it shows the name without its folder
// and extension, and gives back the new whole path or nothing when the typed
// name is refused. The path rules are plain functions, so they run without a
// display. User-interface thread.
#pragma once

#include <QPlainTextEdit>
#include <QString>

#include <optional>

// Longest path a row keeps, in UTF-16 units.
inline constexpr int kMaxFileNamePath = 521;

// "/d/clip.flv" gives "clip".
QString FileNameEditorText(const QString& oldPath);
// The path the typed text names in the old file's folder with its extension;
// lines are joined without separators. Nothing for a name with "/" or NUL,
// ".", "..", an empty or blank name (a lone extension would hide the file),
// an unchanged name, or a path over kMaxFileNamePath: the file stays as it is.
std::optional<QString> FileNameEditorPath(const QString& oldPath, const QString& typed);
// Why FileNameEditorPath refuses the typed name, for the user; empty when it
// does not, or when the name is unchanged (nothing to say).
QString FileNameEditorRefusal(const QString& oldPath, const QString& typed);

// The editor: Enter accepts, Escape cancels, Up and Down go to the list.
class TFileNameEditor : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit TFileNameEditor(QWidget* parent);
  // The typed text with its lines joined.
  QString Text() const;

 signals:
  void Accepted();
  void Cancelled();
  // Up or Down, for the list to move its current row.
  void ListKey(int key);

 protected:
  void keyPressEvent(QKeyEvent* e) override;
};
