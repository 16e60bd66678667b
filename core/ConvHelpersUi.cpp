// The parts of ConvHelpers that need Qt or the language texts.
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>

#include <charconv>

#include "common/WideFileUtils.h"
#include "core/ConvHelpers.h"
#include "outside/language/PZLanguage.h"
#include "outside/log/PZLog.h"

namespace {

QString Q(std::u16string_view s) { return QString::fromStdU16String(std::u16string(s)); }

// Carries out the folder rule's requests on a real line edit, with message boxes and the disk. It
// owns neither widget, so both must outlive it, even while a modal box is open.
class LineEditFolderUi final : public OutputFolderUi {
 public:
  LineEditFolderUi(QWidget* owner, QLineEdit* edit) : owner_(owner), edit_(edit) {}

  std::u16string editText() override { return edit_->text().toStdU16String(); }
  void setEditText(std::u16string_view text) override { edit_->setText(Q(text)); }
  void focusEditAtEnd() override {
    edit_->setFocus();
    edit_->end(false);
  }
  void info(std::string_view key) override { show(QMessageBox::Information, key, QMessageBox::Ok); }
  // Closing the box with Escape counts as No, because Qt takes the only button with the No role as
  // the escape button.
  bool askYesNo(std::string_view key) override {
    return show(QMessageBox::Question, key, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  }
  void error(std::string_view key) override { show(QMessageBox::Critical, key, QMessageBox::Ok); }
  bool folderExists(std::u16string_view path) override {
    const std::uint32_t attr = WideFileGetAttr(path);
    // The failure value is ruled out first, since its bits could pass the folder test as well.
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
  }
  bool createFolder(std::u16string_view path) override { return WideCreateDir(path); }

 private:
  int show(QMessageBox::Icon icon, std::string_view key, QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, Q(MLGetText("Info_Title")), Q(MLGetText(key)), buttons, owner_);
    // Otherwise Qt would guess the format and might render a language text that looks like markup
    // as rich text.
    box.setTextFormat(Qt::PlainText);
    return box.exec();
  }

  QWidget* owner_;
  QLineEdit* edit_;
};

}  // namespace

void CheckOutputFolder(QWidget* owner, QLineEdit* edit, std::u16string_view base) {
  if (!edit) return;
  LineEditFolderUi ui(owner, edit);
  CheckOutputFolder(ui, base);
}

bool BrowseForFolder(QWidget* owner, std::u16string_view title, std::u16string_view root, std::u16string& path) {
  // Cleared before the dialog opens, so a cancel leaves it empty; title and root must therefore
  // not be views into path.
  path.clear();
  const QString chosen = QFileDialog::getExistingDirectory(owner, Q(title), Q(root), QFileDialog::ShowDirsOnly);
  if (chosen.isEmpty()) return false;
  path = WideIncludeTrailingBackslash(chosen.toStdU16String());
  return true;
}

// True means that a folder was chosen, even when edit is null and the choice goes nowhere.
bool BrowseFolderIntoEdit(QWidget* owner, QLineEdit* edit, std::u16string_view title) {
  std::u16string path;
  if (!BrowseForFolder(owner, title, u"", path)) return false;
  if (edit) edit->setText(Q(path));
  return true;
}

std::int32_t LanguageColorParam(std::string_view name) {
  const std::string text = WideToUtf8(MLGetAttribute("Color_Param", name));
  if (text.empty()) return kDefaultColorParam;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number that fits 32 bits: "246,246" stops at the comma and gives
  // the default, as does a leading blank or plus sign. Only such bad values are logged, not
  // missing ones.
  if (ec != std::errc() || end != text.data() + text.size()) {
    PZLog("Color_Param " + std::string(name) + " is not a number: " + text);
    return kDefaultColorParam;
  }
  return value;
}

std::u16string LanguageTextOrDefault(std::string_view key, const std::u16string* fallback) {
  std::u16string text = MLGetText(key);
  if (!text.empty()) return text;
  // An empty fallback is returned as it is; the key is used only when the pointer is null.
  if (fallback) return *fallback;
  return Utf8ToWide(key);
}
