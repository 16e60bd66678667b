/*
 * Checks string scrambling, four-character codes, codec lookup, the output-folder check, language
 * lookups and the folder dialog, mostly with tables of rows run in a loop. The output-folder check
 * runs twice: against a fake interface that logs what it is asked to do, and against a real line
 * edit with message boxes. Tests with real dialogs rely on the application object registered as a
 * global environment, and they call WhenModal before the call that opens the dialog, because that
 * call blocks until the dialog closes.
 */
#include "core/ConvHelpers.h"

#include <QApplication>
#include <QFileDialog>
#include <QSettings>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/WideFileUtils.h"
#include "outside/language/PZLanguage.h"
#include "tests/support/QtAppEnvironment.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

TEST(ConvHelpers, ReverseBytes) {
  std::uint8_t b[] = {1, 2, 3, 4, 5};
  ReverseBytes(b, 4);
  EXPECT_EQ(std::vector<std::uint8_t>(b, b + 5), (std::vector<std::uint8_t>{4, 3, 2, 1, 5}));
  ReverseBytes(b, 1);
  ReverseBytes(b, 0);
  ReverseBytes(nullptr, 3);
  EXPECT_EQ(b[0], 4);
}

// The ten hex digits are five bytes: four for the characters of "Home" and a last one that carries
// the length. Pinning both directions to a fixed text catches a change of format that a round trip
// alone would let through.
TEST(ConvHelpers, DescrambleFixedVector) {
  EXPECT_EQ(DescrambleString("6420683734", "K3y5"), "Home");
  EXPECT_EQ(ScrambleString("Home", "K3y5"), "6420683734");
  EXPECT_EQ(DescrambleString("6420683734" "7", "K3y5"), "Home");  // odd trailing digit ignored
}

TEST(ConvHelpers, ScrambleRoundTrips) {
  const std::string key = "Qw9Ec1Ym7Ox3Tz5Kv8Gs2Ha6Jd";
  const struct {
    std::string text;
    std::size_t padding;
  } rows[] = {
      {"https://www.quarrow.example/", 0},
      {"http://example.org/support?x=1&y=2", 0},
      {"x", 0},
      {"x", 7},
      {"www.quarrow.example", 20},
      {std::string(120, 'u'), 0},
      {"\xC3\xBC" "ber", 3},  // UTF-8 bytes pass through
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const std::string hex = ScrambleString(r.text, key, r.padding);
    // Two digits per byte, and one byte more than text and padding together. For "x" with a
    // padding of 7 that is 2 * (1 + 7 + 1) = 18 digits, and descrambling still gives back only
    // "x".
    ASSERT_EQ(hex.size(), 2 * (r.text.size() + r.padding + 1));
    EXPECT_EQ(DescrambleString(hex, key), r.text);
  }
  // A short key: the runs cannot cover a long text, so nothing is produced.
  EXPECT_EQ(ScrambleString(std::string(100, 'a'), "K3y5"), "");
  EXPECT_EQ(ScrambleString("abc", ""), "");
}

TEST(ConvHelpers, DescrambleErrorRows) {
  const std::string key = "K3y5";
  const std::string longer = ScrambleString("Home", key, 4);  // n-1 = 8 > L
  ASSERT_EQ(DescrambleString(longer, key), "Home");
  const struct {
    std::string hex, key, expected;
  } rows[] = {
      {"", key, ""},
      {"6", key, ""},
      {"ZZ", key, ""},
      {"64206837zz", key, ""},
      {"6420683734", "", ""},
      {"6420683734", "3", ""},  // one run of 1 byte, then the key is spent
      {"6420683734", "\n", ""},  // a run of 0 and then the key is spent
      {"34", key, ""},          // n = 1: no characters
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.hex + " / " + r.key);
    EXPECT_EQ(DescrambleString(r.hex, r.key), r.expected);
  }
  // L above n-1 is cut to n-1: a last byte saying "L = k + 100".
  const std::string hex = ScrambleString("abcd", key);
  EXPECT_EQ(DescrambleString(hex.substr(0, 8) + "50", key).size(), 4u);
}

TEST(ConvHelpers, FourCC) {
  EXPECT_EQ(FourCCToString(StringToFourCC("COPY")), "COPY");
  EXPECT_EQ(FourCCToString(0), std::string(4, '\0'));
  // The first character goes in the lowest byte: 'a' is 0x61, 'b' 0x62 and 'c' 0x63, which gives
  // 0x00636261. Short strings leave the upper bytes zero, and characters after the fourth are
  // ignored.
  EXPECT_EQ(StringToFourCC("abc"), 0x00636261);
  EXPECT_EQ(StringToFourCC("a"), 0x61);
  EXPECT_EQ(StringToFourCC(""), 0);
  EXPECT_EQ(StringToFourCC("YV12xyz"), StringToFourCC("YV12"));
  EXPECT_EQ(FourCCToString(StringToFourCC("YV12")), "YV12");
  EXPECT_EQ(StringToFourCC("YV12") & 0xFF, 'Y');
  EXPECT_EQ(FourCCToString(StringToFourCC("ab")), std::string("ab\0\0", 4));
}

TEST(ConvHelpers, IndexAndPick) {
  const FourCC mp3 = StringToFourCC("MP3 ");
  const FourCC aac = StringToFourCC("AAC ");
  const FourCC high = static_cast<FourCC>(0x80000001u);
  const EncoderFormatTable table = {
      {StringToFourCC("FLV "), {{mp3, u"MP3"}, {aac, u"AAC"}}, {{StringToFourCC("FLV1"), u"Sorenson"}}},
      {StringToFourCC("MP4 "), {{aac, u"AAC"}, {high, u"odd"}}, {}},
      {StringToFourCC("WAV "), {}, {}},
  };
  EXPECT_EQ(IndexOfFourCC(table, StringToFourCC("FLV ")), 0);
  EXPECT_EQ(IndexOfFourCC(table, StringToFourCC("WAV ")), 2);
  EXPECT_EQ(IndexOfFourCC(table, StringToFourCC("AVI ")), -1);
  EXPECT_EQ(IndexOfFourCC({}, StringToFourCC("FLV ")), -1);
  EncoderFormatTable ended = table;
  // "MP4 " now sits at index 2, behind the empty entry at index 1, and is reported as -1 although
  // the vector still holds it.
  ended.insert(ended.begin() + 1, EncoderFormat{});  // the end marker hides what follows
  EXPECT_EQ(IndexOfFourCC(ended, StringToFourCC("MP4 ")), -1);

  const EncoderFormat& flv = table[0];
  EXPECT_EQ(PickFourCC(&flv, &flv.audio, aac), aac);
  // A code of 0, or one that is not in the list, falls back to the first codec of the list, here
  // mp3. With no entry to fall back on, or no list, the answer is 0.
  EXPECT_EQ(PickFourCC(&flv, &flv.audio, 0), mp3);
  EXPECT_EQ(PickFourCC(&flv, &flv.audio, StringToFourCC("OGG ")), mp3);
  EXPECT_EQ(PickFourCC(&table[1], &table[1].audio, high), aac);  // a high-bit code never matches
  EXPECT_EQ(PickFourCC(&table[2], &table[2].audio, mp3), 0);      // empty list
  EXPECT_EQ(PickFourCC(&flv, nullptr, mp3), 0);
  // Only the first n codecs count, n being the format's audio count.
  EXPECT_EQ(PickFourCC(&table[2], &flv.audio, aac), mp3);
}

namespace {

// Records every call of the dialog interface.
class FakeUi final : public OutputFolderUi {
 public:
  std::u16string text;
  std::set<std::u16string> folders;
  bool answerYes = false;
  bool mkdirWorks = true;
  // editText and folderExists answer without adding an entry, so the expected lists below do not
  // depend on how often the code looks at the text or the disk.
  std::vector<std::string> calls;

  std::u16string editText() override { return text; }
  void setEditText(std::u16string_view t) override {
    text = t;
    calls.push_back("set " + WideToUtf8(t));
  }
  void focusEditAtEnd() override { calls.push_back("focus"); }
  void info(std::string_view key) override { calls.push_back("info " + std::string(key)); }
  bool askYesNo(std::string_view key) override {
    calls.push_back("ask " + std::string(key));
    return answerYes;
  }
  void error(std::string_view key) override { calls.push_back("error " + std::string(key)); }
  bool folderExists(std::u16string_view p) override { return folders.count(std::u16string(p)) > 0; }
  bool createFolder(std::u16string_view p) override {
    calls.push_back("mkdir " + WideToUtf8(p));
    if (mkdirWorks) folders.insert(std::u16string(p));
    return mkdirWorks;
  }
};

}  // namespace

TEST(ConvHelpers, CheckOutputFolder) {
  const std::u16string base = u"/app/";
  // A relative or empty text is replaced by the base plus "Output/", which is created if it is not
  // there. A missing absolute folder is asked about: yes creates it, while no, or a failed
  // creation, puts the fallback in the edit. In the "missing, no" row the fallback does not exist
  // either and no mkdir is logged, so that path only changes the text.
  const struct Row {
    const char* name;
    std::u16string text;
    bool fallbackExists, yes, mkdirWorks, exists;
    std::u16string finalText;
    std::vector<std::string> calls;
  } rows[] = {
      {"relative", u"Output/abc", false, false, true, false, u"/app/Output/",
       {"info INF_InvalidDir", "set /app/Output/", "mkdir /app/Output/"}},
      {"relative, fallback there", u"Output/abc", true, false, true, false, u"/app/Output/",
       {"info INF_InvalidDir", "set /app/Output/", "focus"}},
      {"empty", u"", true, false, true, false, u"/app/Output/",
       {"info INF_InvalidDir", "set /app/Output/", "focus"}},
      {"existing", u"/data/out/", false, false, true, true, u"/data/out/", {}},
      {"missing, yes", u"/data/new/", false, true, true, false, u"/data/new/",
       {"ask INF_CreateFolder", "mkdir /data/new/", "focus", "focus"}},
      {"missing, yes, fails", u"/data/new/", true, true, false, false, u"/app/Output/",
       {"ask INF_CreateFolder", "mkdir /data/new/", "error INF_CreateFolder_Error", "set /app/Output/", "focus",
        "focus"}},
      {"missing, no", u"/data/new/", false, false, true, false, u"/app/Output/",
       {"ask INF_CreateFolder", "set /app/Output/", "focus"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeUi ui;
    ui.text = r.text;
    ui.answerYes = r.yes;
    ui.mkdirWorks = r.mkdirWorks;
    if (r.fallbackExists) ui.folders.insert(u"/app/Output/");
    if (r.exists) ui.folders.insert(r.text);
    CheckOutputFolder(ui, base);
    EXPECT_EQ(ui.text, r.finalText);
    EXPECT_EQ(ui.calls, r.calls);
  }
}

namespace {

class LanguageTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // MLInit is given the folder.
    std::ofstream(dir_ / "Test.dat") << R"(<?xml version="1.0" encoding="UTF-8"?>
<Language name="Test">
  <Text key="Known">Bekannt %s</Text>
  <Group name="Color_Param">
    <Attribute name="Red" value="255"/>
    <Attribute name="Bad" value="abc"/>
    <Attribute name="Empty" value=""/>
  </Group>
</Language>
)";
    ASSERT_TRUE(MLInit(dir_.string()));
    ASSERT_TRUE(MLLoadLanguageResByName(u"Test"));
  }
  void TearDown() override { MLClose(); }
  // Has to stay declared before dir_, which is initialized from it. It is destroyed after
  // TearDown, so MLClose runs while the folder object still exists.
  testsupport::ScratchDir scratch_{"lang"};
  fs::path dir_ = scratch_.path();
};

}  // namespace

TEST_F(LanguageTexts, ColorParam) {
  // The value 255 lands in the lowest byte, and the byte above it is 0. A missing, an empty and a
  // non-numeric attribute all give the default color instead of 0.
  const std::int32_t red = LanguageColorParam("Red");
  EXPECT_EQ(red & 0xFF, 255);
  EXPECT_EQ((red >> 8) & 0xFF, 0);
  EXPECT_EQ(LanguageColorParam("Missing"), kDefaultColorParam);
  EXPECT_EQ(LanguageColorParam("Empty"), kDefaultColorParam);
  EXPECT_EQ(LanguageColorParam("Bad"), kDefaultColorParam);
  EXPECT_EQ(kDefaultColorParam & 0xFF, 246);
  EXPECT_EQ((kDefaultColorParam >> 16) & 0xFF, 245);
}

TEST_F(LanguageTexts, TextOrDefault) {
  const std::u16string fallback = u"Fallback";
  EXPECT_EQ(LanguageTextOrDefault("Known"), u"Bekannt %s");
  EXPECT_EQ(LanguageTextOrDefault("Missing", &fallback), u"Fallback");
  EXPECT_EQ(LanguageTextOrDefault("Missing"), u"Missing");
}

// ---- The Qt side: the folder dialog and the line-edit check with real widgets.

namespace {

class QtWidgetsApp : public testsupport::QtAppEnvironment<QApplication> {
 public:
  QtWidgetsApp() : QtAppEnvironment("convhelpers_test") {}
  // Qt picks its platform plugin when the application object is constructed, so the variable is
  // set before the base class SetUp runs. The last argument, 0, keeps a value already in the
  // environment, which allows a run on a real display.
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QtAppEnvironment::SetUp();
  }
};

[[maybe_unused]] ::testing::Environment* const g_qtApp = ::testing::AddGlobalTestEnvironment(new QtWidgetsApp);

// Answers the next modal dialog with `act`.
void WhenModal(std::function<void(QWidget*)> act) {
  // A modal dialog runs its own event loop inside the blocking call, and this timer fires there.
  // It polls every 20 ms until a modal widget shows, so pair each call with one dialog: a timer
  // left over would answer a later one.
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (QWidget* w = QApplication::activeModalWidget()) {
      timer->stop();
      // The timer is stopped before act, since act may process events and fire it again. It is
      // deleted later because the lambda now running belongs to its own connection.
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

TEST(ConvHelpersQt, BrowseForFolder) {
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
    // A failed assertion leaves only this lambda. The dialog then stays open until the 10 s limit
    // rejects it.
    ASSERT_NE(dlg, nullptr);
    dlg->setDirectory(QString::fromStdString(dir.string()));
    // accept is protected in QFileDialog but public in QDialog. It is virtual, so the call through
    // the base still reaches the file dialog's own version.
    static_cast<QDialog*>(dlg)->accept();
  });
  QLineEdit edit;
  EXPECT_TRUE(BrowseFolderIntoEdit(nullptr, &edit, u"Choose"));
  EXPECT_EQ(edit.text().toStdString(), dir.string() + "/");
}

TEST(ConvHelpersQt, CheckOutputFolderOnALineEdit) {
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
  // The base has no trailing slash here but has one in the fake's test; both give exactly one
  // slash before "Output/".
  EXPECT_EQ(edit.text().toStdString(), base.string() + "/Output/");
  EXPECT_TRUE(fs::is_directory(base / "Output"));
}
