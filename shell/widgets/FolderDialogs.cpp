/*
 * Puts real Qt dialogs behind the folder questions. LineEditFolderUi lets the shared output folder
 * check work on a line edit and message boxes without knowing either, and the browse functions
 * wrap the system folder chooser. Each dialog is modal, so the calls return only after the user
 * has answered.
 */
#include "shell/widgets/FolderDialogs.h"

#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>

#include "shell/widgets/MessageBox.h"

#include "common/WideFileUtils.h"
#include "outside/language/PZLanguage.h"

namespace {

QString Q(std::u16string_view s) { return QString::fromStdU16String(std::u16string(s)); }

class LineEditFolderUi final : public OutputFolderUi {
 public:
  LineEditFolderUi(QWidget* owner, QLineEdit* edit) : owner_(owner), edit_(edit) {}

  std::u16string editText() override { return edit_->text().toStdU16String(); }
  void setEditText(std::u16string_view text) override { edit_->setText(Q(text)); }
  void focusEditAtEnd() override {
    // end(false) moves the cursor without selecting, so typing adds to the path instead of
    // replacing it.
    edit_->setFocus();
    edit_->end(false);
  }
  void info(std::string_view key) override { show(QMessageBox::Information, key, QMessageBox::Ok); }
  bool askYesNo(std::string_view key) override {
    return show(QMessageBox::Question, key, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  }
  void error(std::string_view key) override { show(QMessageBox::Critical, key, QMessageBox::Ok); }
  bool folderExists(std::u16string_view path) override {
    // The failure value is ruled out before the directory bit is tested, since on Win32 it has
    // every bit set. A plain file at the path gives false.
    const std::uint32_t attr = WideFileGetAttr(path);
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
  }
  bool createFolder(std::u16string_view path) override { return WideCreateDir(path); }

 private:
  int show(QMessageBox::Icon icon, std::string_view key, QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, Q(MLGetText("Info_Title")), Q(MLGetText(key)), buttons, owner_);
    // Plain text keeps a "<" in a message from being read as markup.
    box.setTextFormat(Qt::PlainText);
    WidenForTitle(box);
    return box.exec();
  }

  QWidget* owner_;
  QLineEdit* edit_;
};

}  // namespace

void CheckOutputFolder(QWidget* owner, QLineEdit* edit, std::u16string_view base) {
  if (!edit) return;
  LineEditFolderUi ui(owner, edit);
  // Picks the overload taking an OutputFolderUi, so this is no recursion; ui need only live for
  // the call.
  CheckOutputFolder(ui, base);
}

bool BrowseForFolder(QWidget* owner, std::u16string_view title, std::u16string_view root, std::u16string& path) {
  path.clear();
  const QString chosen = QFileDialog::getExistingDirectory(owner, Q(title), Q(root), QFileDialog::ShowDirsOnly);
  if (chosen.isEmpty()) return false;
  path = WideIncludeTrailingBackslash(chosen.toStdU16String());
  return true;
}

bool BrowseFolderIntoEdit(QWidget* owner, QLineEdit* edit, std::u16string_view title) {
  std::u16string path;
  // The choice goes into a local first, so a cancel leaves the edit's text untouched.
  if (!BrowseForFolder(owner, title, u"", path)) return false;
  if (edit) edit->setText(Q(path));
  return true;
}
