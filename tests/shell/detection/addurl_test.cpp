// The add-URL dialog's address rule and edit states.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <QAbstractButton>
#include <QApplication>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include "shell/detection/AddUrlDialog.h"
#include "tests/shell/DialogTestFixture.h"

namespace {

// Drives TFmAddUrl with synthetic focus events, keys and clicks, then reads back its result,
// address, edit text and colours. Each dialog is fresh, so no state passes from one case to the
// next. The tests follow it from not yet entered to an address taken, an error written into the
// edit, or an HTTPS note below it. Tests that call ShowModal queue their input on a zero timer
// first, because the call returns only when the dialog is done. Luminance and TextContrast measure
// a grabbed picture of the title.
void Focus(QWidget* w, Qt::FocusReason reason) {
  QFocusEvent e(QEvent::FocusIn, reason);
  QCoreApplication::sendEvent(w, &e);
}

QColor TextColor(const QLineEdit* e) { return e->palette().color(QPalette::Text); }

// WCAG relative luminance: each sRGB channel is made linear, then weighted by how bright the eye
// finds it. The weights add up to 1, so black gives 0 and white 1; a mid grey of 0.5 gives about
// 0.214, not 0.5.
double Luminance(const QColor& c) {
  auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

// The best contrast any pixel of `area` has against the pixel at its right
// end (the background the text stands on), as the WCAG ratio.
double TextContrast(const QImage& shot, const QRect& area) {
  // QRect::right() is the last column inside the area, so the caller must pass an area that ends
  // past the text, or a glyph pixel would pass for the background.
  const double back = Luminance(shot.pixelColor(area.right(), area.center().y()));
  double best = 1;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const double l = Luminance(shot.pixelColor(x, y));
      // The lighter value goes on top, so light on dark and dark on light score alike. White
      // against black gives 1.05 / 0.05 = 21, a colour against itself 1.
      best = std::max(best, (std::max(l, back) + 0.05) / (std::min(l, back) + 0.05));
    }
  return best;
}

class AddUrlTest : public dialogtest::DialogTest {};

TEST_F(AddUrlTest, TheTitleIsReadableOnTheHeaderBand) {
  TFmAddUrl dlg;
  dlg.show();
  const QImage shot = dlg.grab().toImage();
  // geometry() counts from the label's parent but the picture from the dialog, so the two agree
  // only while the label sits directly in the dialog.
  QRect title = dlg.TitleLabel()->geometry();
  title.setWidth(dlg.TitleLabel()->sizeHint().width() + 4);  // the text and a little band after it
  // 4.5 is the WCAG AA minimum for text of normal size.
  EXPECT_GE(TextContrast(shot, title), 4.5);
}

TEST_F(AddUrlTest, AddressRuleTable) {
  enum Says { Taken, Invalid, Https };
  struct Case {
    const char* input;
    Says says;
    const char* address;
  } cases[] = {
      {"http://", Invalid, ""},
      {"http://a", Taken, "http://a"},
      {"  HTTP://Example.com/A  ", Taken, "HTTP://Example.com/A"},
      {"https://x.example", Https, ""},
      {"  HTTPS://X.example/watch?v=1 ", Https, ""},
      {"https:/x.example", Invalid, ""},
      {"ftp://x.example", Invalid, ""},
      {"", Invalid, ""},
      {"www.example.com/page", Invalid, ""},
  };
  const std::u16string httpsNote = MLGetText("INF_Url_Https");
  // In the README's words.
  EXPECT_NE(httpsNote.find(u"requests over HTTPS are encrypted and never seen"), std::u16string::npos);
  for (const Case& c : cases) {
    TFmAddUrl dlg;
    // The dialog is not shown here, so this event stands in for the user's click into the edit
    // before typing.
    Focus(dlg.Edit(), Qt::MouseFocusReason);
    QTest::keyClicks(dlg.Edit(), c.input);
    dlg.btnOKClick();
    EXPECT_EQ(dlg.Result(), c.says == Taken ? TFmAddUrl::mrOk : TFmAddUrl::mrNone) << c.input;
    EXPECT_EQ(dlg.Address().toStdString(), c.address) << c.input;
    EXPECT_EQ(dlg.ShowsError(), c.says == Invalid) << c.input;
    EXPECT_EQ(dlg.ShowsHttpsNote(), c.says == Https) << c.input;
    if (c.says == Invalid) {
      // The error overwrites what was typed, unlike the HTTPS case below, where the text is kept.
      EXPECT_EQ(dlg.Edit()->text().toStdU16String(), MLGetText("INF_Url_Error")) << c.input;
      EXPECT_EQ(TextColor(dlg.Edit()), QColor(Qt::red));
    }
    if (c.says == Https) {
      // The address stays to be mended; the note stands below it.
      EXPECT_EQ(dlg.Edit()->text().toStdString(), c.input);
      EXPECT_EQ(dlg.TipLabel()->text().toStdU16String(), httpsNote);
      // A label paints its text with the WindowText role, a line edit with Text, so TextColor
      // would not serve here.
      EXPECT_EQ(dlg.TipLabel()->palette().color(QPalette::WindowText), QColor(Qt::red));
    }
  }
}

// The HTTPS note goes as soon as the address is mended, and the example
// comes back; the mended address is taken.
TEST_F(AddUrlTest, MendingAnHttpsAddressTakesItAway) {
  TFmAddUrl dlg;
  dlg.show();
  // Taken before any input, to compare with once the note has gone.
  const QString example = dlg.TipLabel()->text();
  QTest::keyClicks(dlg.Edit(), "https://page.example/v");
  QTest::keyClick(dlg.Edit(), Qt::Key_Return);
  ASSERT_TRUE(dlg.ShowsHttpsNote());
  // The whole note is seen: its wrapped lines fit the label.
  const QLabel* tip = dlg.TipLabel();
  // heightForWidth() is the height the wrapped text needs at the label's present width; a larger
  // value than height() would mean cut-off lines.
  EXPECT_LE(tip->heightForWidth(tip->width()), tip->height());
  EXPECT_LE(tip->geometry().bottom(), dlg.OkButton()->y());
  QTest::keyClick(dlg.Edit(), Qt::Key_Home);
  // Five steps from the start put the cursor between the "s" and the colon, so Backspace removes
  // just the "s".
  for (int i = 0; i < 5; ++i) QTest::keyClick(dlg.Edit(), Qt::Key_Right);
  QTest::keyClick(dlg.Edit(), Qt::Key_Backspace);  // "https" -> "http"
  // Checked before the next Return: the edit itself must clear the note, not a second OK.
  EXPECT_FALSE(dlg.ShowsHttpsNote());
  EXPECT_EQ(dlg.TipLabel()->text(), example);
  QTest::keyClick(dlg.Edit(), Qt::Key_Return);
  EXPECT_EQ(dlg.Result(), TFmAddUrl::mrOk);
  EXPECT_EQ(dlg.Address(), "http://page.example/v");
  dlg.hide();
}

TEST_F(AddUrlTest, OkBeforeEnteringShowsTheErrorAndStaysOpen) {
  TFmAddUrl dlg;
  EXPECT_TRUE(dlg.NotYetEntered());
  dlg.btnOKClick();
  EXPECT_EQ(dlg.Result(), TFmAddUrl::mrNone);
  EXPECT_EQ(dlg.Edit()->text().toStdU16String(), MLGetText("INF_Url_Error"));
  EXPECT_EQ(TextColor(dlg.Edit()), QColor(Qt::red));
  // A refusal also ends the not-yet-entered state, so from here the edit holds an error, not the
  // placeholder.
  EXPECT_FALSE(dlg.NotYetEntered());
  // Typing over the error text then gives an address that is taken.
  dlg.Edit()->selectAll();
  QTest::keyClicks(dlg.Edit(), "http://ok.example/");
  dlg.btnOKClick();
  EXPECT_EQ(dlg.Result(), TFmAddUrl::mrOk);
  EXPECT_EQ(dlg.Address(), "http://ok.example/");
}

TEST_F(AddUrlTest, EnteringClearsOnlyPlaceholderOrError) {
  TFmAddUrl dlg;
  // After a refusal, going into the edit clears the error.
  Focus(dlg.Edit(), Qt::TabFocusReason);
  QTest::keyClicks(dlg.Edit(), "nonsense");
  dlg.btnOKClick();
  ASSERT_TRUE(dlg.ShowsError());
  Focus(dlg.Edit(), Qt::MouseFocusReason);
  EXPECT_TRUE(dlg.Edit()->text().isEmpty());
  EXPECT_EQ(TextColor(dlg.Edit()), QColor(Qt::black));

  // A typed address survives tabbing away and back, and window switches.
  QTest::keyClicks(dlg.Edit(), "http://typed.example/");
  // The mouse reason cleared the error a moment ago; now the edit holds the user's own text, and
  // no reason may clear it.
  for (Qt::FocusReason r : {Qt::TabFocusReason, Qt::BacktabFocusReason, Qt::MouseFocusReason,
                            Qt::ActiveWindowFocusReason, Qt::PopupFocusReason}) {
    Focus(dlg.Edit(), r);
    EXPECT_EQ(dlg.Edit()->text(), "http://typed.example/") << r;
  }
}

TEST_F(AddUrlTest, WindowActivationDoesNotEnterTheEdit) {
  TFmAddUrl dlg;
  // An edit can get this reason just because its window became active, without the user choosing
  // it, so it must not count as entering.
  Focus(dlg.Edit(), Qt::ActiveWindowFocusReason);
  EXPECT_TRUE(dlg.NotYetEntered());
}

TEST_F(AddUrlTest, CancelAndCloseGiveCancel) {
  for (int which = 0; which < 2; ++which) {
    TFmAddUrl dlg;
    QTest::mouseClick(which == 0 ? dlg.CancelButton() : dlg.CloseButton(), Qt::LeftButton);
    EXPECT_EQ(dlg.Result(), TFmAddUrl::mrCancel);
    EXPECT_TRUE(dlg.Address().isEmpty());
  }
}

TEST_F(AddUrlTest, ModalRunEndsWithTheAddress) {
  TFmAddUrl dlg;
  // The timer fires only once an event loop runs, which is inside ShowModal. Sending the input
  // before the call would finish the dialog too early, and after it would never be reached.
  QTimer::singleShot(0, &dlg, [&] {
    Focus(dlg.Edit(), Qt::MouseFocusReason);
    QTest::keyClicks(dlg.Edit(), "http://modal.example/v");
    QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
  });
  EXPECT_EQ(dlg.ShowModal(), TFmAddUrl::mrOk);
  EXPECT_EQ(dlg.Address(), "http://modal.example/v");
  EXPECT_FALSE(dlg.isVisible());
}

// ---- From the keyboard

TEST_F(AddUrlTest, OpensReadyForTyping) {
  TFmAddUrl dlg;
  dlg.show();
  // focusWidget() is the focus within this window and does not need the window to be active, so
  // the check holds on a desktop that activates nothing.
  EXPECT_EQ(dlg.focusWidget(), dlg.Edit()) << "the focus starts in the edit";
  QTest::keyClicks(dlg.Edit(), "http://typed.example/");
  EXPECT_EQ(dlg.Edit()->text(), "http://typed.example/");
  EXPECT_EQ(TextColor(dlg.Edit()), QColor(Qt::black));
  EXPECT_FALSE(dlg.NotYetEntered());
  dlg.hide();
}

// Whatever the user does to the error text, the new text starts from empty.
TEST_F(AddUrlTest, EditingTheErrorTextStartsFromAnEmptyEdit) {
  struct Case {
    const char* name;
    std::function<void(QLineEdit*)> edit;
    const char* want;
  } cases[] = {
      {"type", [](QLineEdit* e) { QTest::keyClicks(e, "http://a.example/"); }, "http://a.example/"},
      {"click then type",
       [](QLineEdit* e) {
         // Near the right edge, as a user would click to go on writing after the text; the click
         // must not leave the error in front of what is typed.
         QTest::mouseClick(e, Qt::LeftButton, {}, QPoint(e->width() - 4, e->height() / 2));
         QTest::keyClicks(e, "http://b.example/");
       },
       "http://b.example/"},
      {"end then type",
       [](QLineEdit* e) {
         // End drops a selection, so having the error text merely selected would not pass this
         // row: the "x" would land behind it.
         QTest::keyClick(e, Qt::Key_End);
         QTest::keyClicks(e, "x");
       },
       "x"},
      {"backspace", [](QLineEdit* e) { QTest::keyClick(e, Qt::Key_Backspace); }, ""},
  };
  for (const Case& c : cases) {
    TFmAddUrl dlg;
    dlg.show();
    QTest::keyClicks(dlg.Edit(), "nonsense");
    QTest::keyClick(dlg.Edit(), Qt::Key_Return);
    ASSERT_TRUE(dlg.ShowsError()) << c.name << ": Return means OK";
    ASSERT_EQ(dlg.Result(), TFmAddUrl::mrNone);
    c.edit(dlg.Edit());
    EXPECT_EQ(dlg.Edit()->text().toStdString(), c.want) << c.name;
    EXPECT_EQ(TextColor(dlg.Edit()), QColor(Qt::black)) << c.name;
    EXPECT_FALSE(dlg.ShowsError()) << c.name;
    dlg.hide();
  }
}

TEST_F(AddUrlTest, ReturnIsOkEscapeCancels) {
  {
    TFmAddUrl dlg;
    QTimer::singleShot(0, &dlg, [&] {
      QTest::keyClicks(dlg.Edit(), "http://keys.example/v");
      QTest::keyClick(dlg.Edit(), Qt::Key_Return);
    });
    EXPECT_EQ(dlg.ShowModal(), TFmAddUrl::mrOk);
    EXPECT_EQ(dlg.Address(), "http://keys.example/v");
  }
  {
    TFmAddUrl dlg;
    QTimer::singleShot(0, &dlg, [&] {
      // A valid address is typed first, to show that Escape discards even one that OK would take.
      QTest::keyClicks(dlg.Edit(), "http://keys.example/v");
      QTest::keyClick(dlg.Edit(), Qt::Key_Escape);
    });
    EXPECT_EQ(dlg.ShowModal(), TFmAddUrl::mrCancel);
    EXPECT_TRUE(dlg.Address().isEmpty());
  }
  {
    // Tab to Cancel, then Return presses the focused button.
    TFmAddUrl dlg;
    QTimer::singleShot(0, &dlg, [&] {
      QTest::keyClick(dlg.Edit(), Qt::Key_Tab);
      EXPECT_EQ(dlg.focusWidget(), dlg.OkButton());
      // Keys go to whichever widget has the focus now, since QTest delivers them to the widget it
      // is given and does not follow the focus by itself.
      QTest::keyClick(dlg.focusWidget(), Qt::Key_Tab);
      EXPECT_EQ(dlg.focusWidget(), dlg.CancelButton());
      QTest::keyClick(dlg.focusWidget(), Qt::Key_Return);
    });
    EXPECT_EQ(dlg.ShowModal(), TFmAddUrl::mrCancel);
  }
}

}  // namespace
