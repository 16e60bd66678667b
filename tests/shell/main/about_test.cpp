// The about box: its links from the product data, and how it closes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <QLabel>
#include <QTest>
#include <QTimer>

#include "core/ProductData.h"
#include "core/Scrambler.h"
#include "core/SettingsKeys.h"
#include "shell/main/AboutDialog.h"
#include "tests/shell/DialogTestFixture.h"

namespace {

// Sets a known code key for the run, so a test can scramble link data itself and check the plain
// text the dialog shows.
class AboutTest : public dialogtest::DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    SetCodeKey2(kKey);
  }
  void TearDown() override {
    // The opener is static and a test's lambda refers to that test's locals, so it has to be
    // cleared before they could be called again.
    TfrmAbout::SetUrlOpener({});
    SetCodeKey2("");
  }
  // Values are scrambled while names stay plain. Names go in without XML escaping, so they must
  // not contain quotes or angle brackets.
  void WriteSysDat(const std::vector<std::pair<std::string, std::string>>& plain) {
    std::string xml = "<Config>";
    for (const auto& [k, v] : plain)
      xml += "<Value name=\"" + k + "\" type=\"str\">" + ScrambleString(v, kKey) + "</Value>";
    coretest::WriteFile(app_ / "Sys.dat", xml + "</Config>");
  }
  static constexpr const char* kKey = "Qw9Ec1Ym7Ox3Tz5Kv8Gs2Ha6Jd";
};

TEST_F(AboutTest, LinksComeDescrambledFromTheProductData) {
  // HTTP.SupportPageURL is left out on purpose; that is what drives the fallback checked below.
  WriteSysDat(
      {{"HTTP.HomePage", "home.test"}, {"HTTP.HomePageURL", "http://home.test/"}, {"HTTP.SupportPage", "help.test"}});
  std::vector<QString> opened;
  TfrmAbout::SetUrlOpener([&](const QString& a) { opened.push_back(a); });
  TfrmAbout about;
  EXPECT_EQ(about.HomeLink()->text(), "home.test");
  EXPECT_EQ(about.HomeLink()->toolTip(), "http://home.test/");
  EXPECT_EQ(about.SupportLink()->text(), "help.test");
  EXPECT_EQ(about.SupportLink()->toolTip().toStdString(), settings::kBuiltinSupportPageURL)
      << "a missing link falls back to the built-in address";
  EXPECT_EQ(about.VersionLabel()->text().toStdString(),
            QString::fromStdU16String(MLGetText("LBL_Version_Caption")).toStdString() + QW_PROGRAM_VERSION);

  QTest::mouseClick(about.HomeLink(), Qt::LeftButton);
  QTest::mouseClick(about.SupportLink(), Qt::LeftButton);
  // Stops the test here if a click opened nothing, as the next lines index both entries.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], "http://home.test/");
  EXPECT_EQ(opened[1].toStdString(), settings::kBuiltinSupportPageURL);
}

TEST_F(AboutTest, AnyButtonOnThePictureCloses) {
  for (Qt::MouseButton b : {Qt::LeftButton, Qt::RightButton}) {
    TfrmAbout about;
    EXPECT_FALSE(about.Picture()->pixmap().isNull()) << "the skin picture loads";
    // ShowModal blocks, so the press is queued first and is delivered by the dialog's own event
    // loop.
    QTimer::singleShot(0, &about, [&] { QTest::mousePress(about.Picture(), b, {}, QPoint(5, 5)); });
    about.ShowModal();
    EXPECT_FALSE(about.isVisible());
  }
}

TEST_F(AboutTest, ReturnOrEscapeCloses) {
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape, Qt::Key_Enter}) {
    TfrmAbout about;
    // The key goes to the focused child when there is one, otherwise to the dialog itself.
    QTimer::singleShot(0, &about, [&] { QTest::keyClick(about.focusWidget() ? about.focusWidget() : &about, key); });
    // Should the key go astray, a click on the picture still ends the run.
    bool astray = false;
    // With the dialog as context, this timer dies with it, so a box that closed in time is not
    // pressed later.
    QTimer::singleShot(5000, &about, [&] {
      astray = true;
      QTest::mousePress(about.Picture(), Qt::LeftButton, {}, QPoint(5, 5));
    });
    about.ShowModal();
    EXPECT_FALSE(about.isVisible());
    EXPECT_FALSE(astray) << "key " << key << " did not close the box";
  }
}

}  // namespace
