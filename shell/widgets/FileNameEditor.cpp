/*
 * Edits a file's name in place and turns the typed text into a new path. The widget only reports
 * keys as signals; the path rules are separate functions on strings, and nothing here renames a
 * file. FileNameEditorPath decides, and FileNameEditorRefusal asks it first, then finds the
 * reason.
 */
#include "shell/widgets/FileNameEditor.h"

#include <QFileInfo>
#include <QKeyEvent>

QString FileNameEditorText(const QString& oldPath) { return QFileInfo(oldPath).completeBaseName(); }

namespace {

// Trimmed after joining, so blanks next to a removed line end at either end go too.
QString TypedStem(const QString& typed) {
  QString joined = typed;
  joined.remove(u'\r').remove(u'\n').remove(QChar::ParagraphSeparator).remove(QChar::LineSeparator);
  return joined.trimmed();
}

}  // namespace

QString FileNameEditorRefusal(const QString& oldPath, const QString& typed) {
  if (FileNameEditorPath(oldPath, typed)) return {};
  const QString stem = TypedStem(typed);
  if (stem == QFileInfo(oldPath).completeBaseName()) return {};
  if (stem.isEmpty()) return QObject::tr("A file name cannot be empty.");
  if (stem.contains(u'/')) return QObject::tr("A file name cannot hold \"/\".");
  if (stem.contains(QChar(u'\0'))) return QObject::tr("A file name cannot hold a NUL character.");
  if (stem == u"." || stem == u"..") return QObject::tr("\"%1\" is not a file name.").arg(stem);
  // The tests above cover the other refusals of FileNameEditorPath, so only the length is left; a
  // new rule there needs its own message here.
  return QObject::tr("The name is too long.");
}

std::optional<QString> FileNameEditorPath(const QString& oldPath, const QString& typed) {
  const QString stem = TypedStem(typed);
  // A name, not a path: the file stays in its folder.
  if (stem.isEmpty() || stem.contains(u'/') || stem.contains(QChar(u'\0')) || stem == u"." || stem == u"..")
    return std::nullopt;
  const QFileInfo old(oldPath);
  if (stem == old.completeBaseName()) return std::nullopt;
  // Only the last extension is kept: "/d/a.b.flv" with "x" typed gives "/d/x.flv", and a file
  // without one gains no stray dot.
  const QString suffix = old.suffix().isEmpty() ? QString() : u'.' + old.suffix();
  const QString path = old.path() + u'/' + stem + suffix;
  // Refused before anything moves, so the row never points at a cut path.
  if (path.size() > kMaxFileNamePath) return std::nullopt;
  return path;
}

TFileNameEditor::TFileNameEditor(QWidget* parent) : QPlainTextEdit(parent) {
  setFrameShape(QFrame::Box);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setTabChangesFocus(true);
}

QString TFileNameEditor::Text() const {
  QString text = toPlainText();
  return text.remove(u'\n');
}

// Handled keys never reach the base class, so Enter adds no line and the arrows leave the cursor
// alone.
void TFileNameEditor::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      emit Accepted();
      return;
    case Qt::Key_Escape:
      emit Cancelled();
      return;
    case Qt::Key_Up:
    case Qt::Key_Down:
      emit ListKey(e->key());
      return;
    default:
      QPlainTextEdit::keyPressEvent(e);
  }
}
