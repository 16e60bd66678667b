// The framed dialogs from the keyboard: Return presses the default button,
// Escape cancels, Tab visits every button and the focused one is marked.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

#include "core/SettingsKeys.h"
#include "shell/main/SmallDialogs.h"
#include "tests/shell/ShellTestEnv.h"

using shelltest::AppFolder;

namespace {

struct DialogCase {
  const char* name;
  std::function<std::unique_ptr<TFramedDialog>()> make;
};

std::vector<DialogCase> Dialogs() {
  return {
      {"delete", [] { return std::make_unique<TfrmDeleteConfirm>(); }},
      {"close action", [] { return std::make_unique<TFrmCloseAction>(); }},
      {"properties",
       [] {
         TDownloadNodeData row;
         row.State = dscFinished;
         return std::make_unique<TFrmDownloadProperty>(row);
       }},
  };
}

// Runs the dialog modally and sends `key` to whatever has the focus in it.
int AnswerWithKey(TFramedDialog& d, Qt::Key key, QWidget* focus = nullptr) {
  QTimer::singleShot(0, &d, [&d, key, focus] {
    if (focus) focus->setFocus(Qt::TabFocusReason);
    QWidget* target = d.focusWidget() ? d.focusWidget() : &d;
    QTest::keyClick(target, key);
  });
  // Should the key go astray, the dialog still ends.
  QTimer::singleShot(5000, &d, [&d] { d.Done(99); });
  return d.ShowModal();
}

QImage Look(QWidget* w) { return w->grab().toImage(); }

class DialogKeyboardTest : public ::testing::Test {
 protected:
  AppFolder env_;
};

}  // namespace

TEST_F(DialogKeyboardTest, ReturnPressesTheDefaultEscapeCancels) {
  for (const DialogCase& c : Dialogs()) {
    {
      auto d = c.make();
      ASSERT_NE(d->DefaultButton(), nullptr) << c.name;
      EXPECT_EQ(AnswerWithKey(*d, Qt::Key_Return), TFramedDialog::mrOk) << c.name;
    }
    {
      auto d = c.make();
      EXPECT_EQ(AnswerWithKey(*d, Qt::Key_Escape), TFramedDialog::mrCancel) << c.name;
    }
    {
      auto d = c.make();
      EXPECT_EQ(AnswerWithKey(*d, Qt::Key_Enter), TFramedDialog::mrOk) << c.name << ": keypad Enter";
    }
  }
}

TEST_F(DialogKeyboardTest, ReturnFromAnyControlReachesTheDefault) {
  PZSetConfigInt(settings::AskDelete, 1);
  TfrmDeleteConfirm d;
  d.chbComfirm->setChecked(true);
  EXPECT_EQ(AnswerWithKey(d, Qt::Key_Return, d.chbComfirm), TFramedDialog::mrOk);
  EXPECT_EQ(ReadSettingInt(settings::AskDelete, -1), 0) << "OK's work was done";

  // A button with the focus takes Return itself.
  TfrmDeleteConfirm other;
  EXPECT_EQ(AnswerWithKey(other, Qt::Key_Return, other.btnCancel), TFramedDialog::mrCancel);
}

TEST_F(DialogKeyboardTest, TabVisitsEveryButtonAndMarksIt) {
  for (const DialogCase& c : Dialogs()) {
    auto d = c.make();
    d->show();
    d->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(d.get())) << c.name;
    QList<SkinButton*> buttons = d->findChildren<SkinButton*>();
    ASSERT_GE(buttons.size(), 2) << c.name;
    // Tab from the default button round the whole chain.
    QWidget* start = d->DefaultButton();
    start->setFocus(Qt::TabFocusReason);
    QSet<QWidget*> reached;
    for (int i = 0; i < 40 && reached.size() < 40; ++i) {
      reached.insert(d->focusWidget());
      QTest::keyClick(d->focusWidget(), Qt::Key_Tab);
      if (d->focusWidget() == start) break;
    }
    for (SkinButton* b : buttons) EXPECT_TRUE(reached.contains(b)) << c.name << ": a button Tab never reaches";

    // The focused button looks different from itself without the focus.
    for (SkinButton* b : buttons) {
      b->setFocus(Qt::TabFocusReason);
      ASSERT_EQ(d->focusWidget(), b);
      const QImage focused = Look(b);
      QTest::keyClick(b, Qt::Key_Tab);
      ASSERT_NE(d->focusWidget(), b);
      EXPECT_NE(focused, Look(b)) << c.name << ": no visible focus mark";
    }
    d->hide();
  }
}
