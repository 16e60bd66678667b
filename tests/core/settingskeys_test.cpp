/*
 * Checks the settings layer: the defaults written at first start, the typed readers with their
 * fallbacks, and the product links kept scrambled in Sys.dat. The tests run on the ScratchSettings
 * fixture; they store values or write a Sys.dat, call the code under test and read the result
 * back. Links need SetCodeKey2() before ReadProductLink(), since without a key the reader returns
 * its fallback. The last test needs QW_BIN_DIR in the environment and reads the Sys.dat found
 * there.
 */
#include "core/SettingsKeys.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <QCoreApplication>

#include <filesystem>
#include <fstream>
#include <variant>

#include "common/WideFileUtils.h"
#include "core/Folders.h"
#include "core/ProductData.h"
#include "core/Scrambler.h"
#include "outside/log/PZLog.h"
#include "platform/Paths.h"
#include "tests/core/ScratchSettings.h"
#include "tests/support/QtAppEnvironment.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using Settings = ScratchSettings;

// An absent key becomes "<missing>", so a failed comparison tells it apart from a stored empty
// string.
std::string Str(std::string_view key) {
  const auto v = PZGetConfigStrPtr(key);
  return v ? WideToUtf8(*v) : "<missing>";
}

}  // namespace

TEST_F(Settings, FirstStartWritesEveryDefault) {
  InitDefaultSettings();
  Reopen();
  const struct {
    std::string_view key;
    std::variant<int, std::string> value;
  } rows[] = {
      {"System.AutoSniffer", 1},
      {"System.AutoDownLoader", 1},
      {"System.AutoClosePrompt", 0},
      {"System.CloseAction", 1},
      {"System.ShowCloseAction", 0},
      {"System.AutoSound", 1},
      {"System.ShowConverter", 1},
      {"System.AskDelete", 1},
      {"System.DowmloadCount", 5},
      {"System.promptStartSniffer", 1},
      {"System.promptSniffer", 1},
      {"System.promptConverter", 1},
      {"System.promptDownLoad", 1},
      {"System.DownLoadTaskID", 0},
      {"System.promptTime", 30},
      {"System.DownloadPath", Docs() + "Quarrow/Downloaded Files/"},
      {"System.Thumbnail", App() + "Thumbnail/"},
      {"System.OutputPath", Docs() + "Quarrow/Output/"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.key));
    // The held type picks the check: a number is only compared, while a string is a folder path
    // that must also exist on disk.
    if (const int* i = std::get_if<int>(&r.value)) {
      // No row expects -12345, so a read that leaves v untouched fails even where the default is
      // 0.
      int v = -12345;
      EXPECT_TRUE(PZGetConfigInt(r.key, &v));
      EXPECT_EQ(v, *i);
    } else {
      EXPECT_EQ(Str(r.key), std::get<std::string>(r.value));
      EXPECT_TRUE(fs::is_directory(std::get<std::string>(r.value)));
    }
  }
}

TEST_F(Settings, PresentValuesStayAndFoldersAreStillCreated) {
  // 0 and 2 differ from the defaults 5 and 1, so an overwrite would show. A stored 0 counts as
  // present.
  PZSetConfigInt(settings::DowmloadCount, 0);
  PZSetConfigInt(settings::AutoSniffer, 2);
  const std::string elsewhere = (root_ / "elsewhere/").string();
  PZSetConfigStr(settings::DownloadPath, Utf8ToWide(elsewhere));
  InitDefaultSettings();
  Reopen();
  EXPECT_EQ(ReadSettingInt(settings::DowmloadCount, -1), 0);
  EXPECT_EQ(ReadSettingInt(settings::AutoSniffer, -1), 2);
  EXPECT_EQ(Str(settings::DownloadPath), elsewhere);
  EXPECT_TRUE(fs::is_directory(Docs() + "Quarrow/Downloaded Files/"));  // the default exists anyway
  // A folder set beforehand is kept as a value but not created on disk.
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(Settings, MissingFullNameUsesDocumentsItself) {
  // With an empty name the product level drops out of the path: "Quarrow/Output/" under Docs()
  // becomes "Output/".
  SetProductFullName("");
  InitDefaultSettings();
  EXPECT_EQ(ProductFolder(), Docs());
  EXPECT_EQ(Str(settings::DownloadPath), Docs() + "Downloaded Files/");
  EXPECT_EQ(Str(settings::OutputPath), Docs() + "Output/");
}

TEST_F(Settings, Readers) {
  EXPECT_EQ(ReadSettingInt(settings::PromptTime, 30), 30);
  PZSetConfigStr(settings::PromptTime, u"12");  // another type counts as missing
  EXPECT_EQ(ReadSettingInt(settings::PromptTime, 30), 30);
  EXPECT_EQ(ReadSettingStr(settings::Language, u"English"), u"English");
  PZSetConfigStr(settings::Language, u"Deutsch");
  EXPECT_EQ(ReadSettingStr(settings::Language, u"English"), u"Deutsch");
}

TEST_F(Settings, ProductLinks) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // first read. The key is long because ScrambleString() returns an empty string when the key
  // cannot cover the text.
  std::ofstream(root_ / "app/Sys.dat") << "<Config>"
                                       << "<Value name=\"HTTP.HomePageURL\" type=\"str\">"
                                       << ScrambleString("https://a.example/", "K3y5K3y5K3y5") << "</Value>"
                                       << "<Value name=\"HTTP.SupportPageURL\" type=\"str\">ZZZZ</Value>"
                                       << "<Value name=\"HTTP.HomePage\" type=\"str\"></Value>"
                                       << "</Config>";
  SetCodeKey2("K3y5K3y5K3y5");
  EXPECT_EQ(ReadProductLink(settings::HomePageURL, "builtin"), "https://a.example/");
  EXPECT_EQ(ReadProductLink(settings::SupportPageURL, "builtin"), "builtin");  // not hex
  EXPECT_EQ(ReadProductLink(settings::HomePage, "builtin"), "builtin");        // empty
  EXPECT_EQ(ReadProductLink(settings::SupportPage, "builtin"), "builtin");     // missing
  // The same stored link read successfully above now gives the fallback, so the key matters at
  // every read.
  SetCodeKey2("");
  EXPECT_EQ(ReadProductLink(settings::HomePageURL, "builtin"), "builtin");  // no key
}

TEST_F(Settings, ShippedSysDat) {
  const char* bin = getenv("QW_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string path = std::string(bin) + "/Sys.dat";
  ASSERT_TRUE(fs::exists(path));
  // Points the app folder at the directory h is opened from, so ReadProductLink() and the direct
  // reads through h can be compared.
  platform::SetAppFolderForTesting(std::string(bin) + "/");
  ConfigFileHandle h = ConfigFileInit(path);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ConfigGetStrPtr(h, settings::FullName).value_or(u""), u"Quarrow");
  EXPECT_EQ(ConfigGetStrPtr(h, settings::Name).value_or(u""), u"Quarrow");
  EXPECT_EQ(ConfigGetStrPtr(h, settings::DefLanguage).value_or(u""), u"English");
  const std::string key = WideToUtf8(ConfigGetStrPtr(h, settings::CodeKey2).value_or(u""));
  ASSERT_FALSE(key.empty());
  SetCodeKey2(key);
  for (std::string_view link :
       {settings::HomePage, settings::HomePageURL, settings::SupportPage, settings::SupportPageURL}) {
    SCOPED_TRACE(std::string(link));
    const std::u16string stored = ConfigGetStrPtr(h, link).value_or(u"");
    // Scrambling gives 2 * (text + padding + 1) hex digits, so 254 digits hold at most 126
    // characters.
    EXPECT_LE(stored.size(), 254u);  // fits the readers' bounded read whole
    // The empty fallback makes a link that cannot be descrambled fail the next check.
    const std::string text = ReadProductLink(link, "");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text, DescrambleString(WideToUtf8(stored), key));
    if (link.ends_with("URL")) {
      EXPECT_TRUE(text.starts_with("https://") || text.starts_with("http://")) << text;
    } else {
      EXPECT_EQ(text.find_first_of(" <>\"\\"), std::string::npos) << text;
    }
  }
  ConfigFileDestroy(h);
}

namespace {

// GoogleTest takes ownership of the environment and deletes it. The variable exists only so that
// registration runs during static initialization, before the tests start.
[[maybe_unused]] ::testing::Environment* const g_qtApp =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtAppEnvironment<QCoreApplication>("settingskeys_test"));

}  // namespace
