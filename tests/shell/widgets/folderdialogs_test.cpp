#include "shell/widgets/FolderDialogs.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <string>

#include "common/WideFileUtils.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

// The folder dialog and the line-edit check with real widgets.

namespace {

// Answers the next modal dialog with `act`.
void WhenModal(std::function<void(QWidget*)> act) {
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (QWidget* w = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      act(w);
    }
  });
  timer->start();
  // Whatever is still open after 10 s is closed, so a test never hangs.
  QTimer::singleShot(10000, [] {
    if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
  });
}

}  // namespace

TEST(FolderDialogs, BrowseForFolder) {
  // The dialog keeps its history in the user's Qt settings: here they go in
  // a folder of the test's own, removed when the program ends.
  static const testsupport::ScratchDir userSettings("qtsettings");
  ASSERT_FALSE(userSettings.path().empty());
  for (QSettings::Format f : {QSettings::NativeFormat, QSettings::IniFormat})
    QSettings::setPath(f, QSettings::UserScope, QString::fromStdString(userSettings.path().string()));
  std::u16string path = u"stale";
  WhenModal([](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
  EXPECT_FALSE(BrowseForFolder(nullptr, u"Choose", u"", path));
  EXPECT_EQ(path, u"");

  const testsupport::ScratchDir scratch("browse");
  const fs::path dir = scratch.path();
  WhenModal([dir](QWidget* w) {
    auto* dlg = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dlg, nullptr);
    dlg->setDirectory(QString::fromStdString(dir.string()));
    static_cast<QDialog*>(dlg)->accept();
  });
  QLineEdit edit;
  EXPECT_TRUE(BrowseFolderIntoEdit(nullptr, &edit, u"Choose"));
  EXPECT_EQ(edit.text().toStdString(), dir.string() + "/");
}

TEST(FolderDialogs, CheckOutputFolderOnALineEdit) {
  const testsupport::ScratchDir scratch("outdir");
  const fs::path base = scratch.path();
  QLineEdit edit;
  const std::string wanted = (base / "new").string();
  edit.setText(QString::fromStdString(wanted));
  QString asked;
  WhenModal([&asked](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    asked = box->text();
    box->button(QMessageBox::Yes)->click();
  });
  CheckOutputFolder(nullptr, &edit, Utf8ToWide(base.string()));
  EXPECT_TRUE(fs::is_directory(wanted));
  EXPECT_EQ(edit.text().toStdString(), wanted);
  EXPECT_EQ(edit.cursorPosition(), edit.text().size());

  edit.setText("relative/dir");
  WhenModal([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Ok)->click(); });
  CheckOutputFolder(nullptr, &edit, Utf8ToWide(base.string()));
  EXPECT_EQ(edit.text().toStdString(), base.string() + "/Output/");
  EXPECT_TRUE(fs::is_directory(base / "Output"));
}
