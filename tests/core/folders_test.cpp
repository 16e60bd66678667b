/*
 * Checks how the program's folders are worked out, stored in the settings, created on disk and
 * validated as text. The functions under test differ mainly in their side effects: some only
 * compute a path, some also write the default to the settings, and some also make the folder, so
 * many cases assert the returned path, the stored value and the disk separately. The
 * FolderSettings cases share the global config and a folder tree under root_, so loops over rows
 * set that state anew each time. Folder paths come back with a trailing slash, which lets the
 * expected values be built by plain concatenation.
 */
#include "core/Folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <QCoreApplication>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/WideFileUtils.h"
#include "core/ProductData.h"
#include "core/SettingsKeys.h"
#include "outside/log/PZLog.h"
#include "platform/Paths.h"
#include "tests/core/ScratchSettings.h"
#include "tests/support/QtAppEnvironment.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using FolderSettings = ScratchSettings;

// Tells a key that is absent ("<missing>") from one stored as an empty string (""). The tables
// below rely on that difference to show whether a call wrote to the settings.
std::string Str(std::string_view key) {
  const auto v = PZGetConfigStrPtr(key);
  return v ? WideToUtf8(*v) : "<missing>";
}

// Pass slash = false for a path that names a file: with a trailing slash the lookup of a regular
// file fails by itself, and the check would prove nothing.
std::u16string W(const fs::path& p, bool slash = true) { return Utf8ToWide(p.string() + (slash ? "/" : "")); }

// Counts direct children only, hidden ones included; "." and ".." are not listed by the iterator.
// Throws when the folder cannot be opened.
std::size_t Entries(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

}  // namespace

TEST(Folders, EnsureFolderAndDocuments) {
  testsupport::ScratchDir t("folders");
  EXPECT_FALSE(EnsureFolder(""));
  EXPECT_TRUE(EnsureFolder((t.path() / "a/b/c/").string()));
  EXPECT_TRUE(fs::is_directory(t.path() / "a/b/c"));
  EXPECT_TRUE(EnsureFolder((t.path() / "a/b/c/").string()));  // exists already
  std::ofstream(t.path() / "file") << "x";
  // A regular file stands where a parent folder is needed, so the creation has to fail rather than
  // replace it.
  EXPECT_FALSE(EnsureFolder((t.path() / "file/sub").string()));

  // Documents from the XDG user folders, else the home folder.
  const std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  const char* oldXdg = getenv("XDG_CONFIG_HOME");
  // Copied before setenv runs, because changing the variable may invalidate the pointer from
  // getenv. Afterwards oldXdg serves only to tell an unset variable from an empty one.
  const std::string oldXdgValue = oldXdg ? oldXdg : "";
  fs::create_directories(t.path() / "home/My Docs");
  fs::create_directories(t.path() / "cfg");
  ::setenv("HOME", (t.path() / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (t.path() / "cfg").c_str(), 1);
  // The temporary stream closes at the end of the statement, so the line is on disk before
  // GetDocumentsFolder reads it. "$HOME" is written literally and has to be expanded by the
  // reader.
  std::ofstream(t.path() / "cfg/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/My Docs\"\n";
  EXPECT_EQ(GetDocumentsFolder(), (t.path() / "home/My Docs/").string());
  // The entry in user-dirs.dirs still names this folder; once the folder is gone the result falls
  // back to home.
  fs::remove(t.path() / "home/My Docs");
  EXPECT_EQ(GetDocumentsFolder(), (t.path() / "home/").string());
  ::setenv("HOME", oldHome.c_str(), 1);
  if (oldXdg)
    ::setenv("XDG_CONFIG_HOME", oldXdgValue.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(FolderSettings, DefaultsTable) {
  const struct {
    const char* name;
    std::string got, want;
  } rows[] = {
      {"product", ProductFolder(), Docs() + "Quarrow/"},
      {"download", DefaultDownloadPath(), Docs() + "Quarrow/Downloaded Files/"},
      {"thumbnail", DefaultThumbnailPath(), App() + "Thumbnail/"},
      {"output", DefaultOutputPath(), Docs() + "Quarrow/Output/"},
      {"thumbnail file", DefaultThumbnailFile("{ID}"), App() + "Thumbnail/{ID}.jpg"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
  // Working them out writes and makes nothing.
  EXPECT_EQ(Str(settings::DownloadPath), "<missing>");
  EXPECT_FALSE(fs::exists(Docs() + "Quarrow"));
}

TEST_F(FolderSettings, NoDocumentsFolderUsesHome) {
  // fs::remove deletes a folder only when it is empty, so this also relies on nothing having been
  // put in Documents yet.
  fs::remove(root_ / "home/Documents");
  EXPECT_EQ(ProductFolder(), (root_ / "home/Quarrow/").string());
}

// Covers both branches: a missing key gets the default written and made, while a stored path is
// kept and its missing levels are made.
TEST_F(FolderSettings, DownloadFolder) {
  EXPECT_EQ(EnsureDownloadFolder(), Docs() + "Quarrow/Downloaded Files/");
  EXPECT_EQ(Str(settings::DownloadPath), Docs() + "Quarrow/Downloaded Files/");
  EXPECT_TRUE(fs::is_directory(Docs() + "Quarrow/Downloaded Files/"));
  const std::string mine = (root_ / "mine/dl/").string();
  PZSetConfigStr(settings::DownloadPath, Utf8ToWide(mine));
  EXPECT_EQ(EnsureDownloadFolder(), mine);
  EXPECT_TRUE(fs::is_directory(mine));
}

TEST_F(FolderSettings, SettingFoldersTable) {
  const std::string mine = (root_ / "mine/").string();
  const struct {
    const char* name;
    std::string_view key;
    const char* stored;  // nullptr: the key is missing
    std::string (*read)();
    std::string want, wantStored;
    // Whether the wanted folder exists after the call. It is not looked at when the wanted path is
    // empty.
    bool made;
  } rows[] = {
      {"thumbnail missing", settings::Thumbnail, nullptr, EnsureThumbnailFolder, App() + "Thumbnail/",
       App() + "Thumbnail/", true},
      {"thumbnail set", settings::Thumbnail, "thumbs/", EnsureThumbnailFolder, mine + "thumbs/", mine + "thumbs/",
       true},
      {"open, missing", settings::DownloadPath, nullptr, OpenableDownloadFolder, "", "<missing>", false},
      {"open, empty", settings::DownloadPath, "", OpenableDownloadFolder, "", "", false},
      {"open, set", settings::DownloadPath, "dl/", OpenableDownloadFolder, mine + "dl/", mine + "dl/", true},
      {"output missing", settings::OutputPath, nullptr, CurrentOutputFolder, Docs() + "Quarrow/Output/", "<missing>",
       false},
      {"output empty", settings::OutputPath, "", CurrentOutputFolder, Docs() + "Quarrow/Output/", "", false},
      {"output set", settings::OutputPath, "out/", CurrentOutputFolder, mine + "out/", mine + "out/", false},
  };
  // Folders and settings left by one row would decide the next, for example a folder already made
  // would pass for one the call made. The config is shut down before its file is deleted, then
  // opened again on the same path so that each key starts out missing.
  for (const auto& r : rows) {
    fs::remove_all(root_ / "mine");
    fs::remove_all(root_ / "app/Thumbnail");
    fs::remove_all(root_ / "home/Documents/Quarrow");
    ShutdownGlobalConfig();
    fs::remove(root_ / "app/Config.xml");
    ASSERT_TRUE(InitGlobalConfig((root_ / "app/Config.xml").string()));
    // Three cases: nullptr leaves the key missing, "" stores an empty string, and other text is
    // put under mine, so "dl/" is stored as <root_>/mine/dl/. Testing the first character keeps ""
    // from turning into mine itself.
    if (r.stored) PZSetConfigStr(r.key, Utf8ToWide(*r.stored ? mine + r.stored : std::string()));
    EXPECT_EQ(r.read(), r.want) << r.name;
    EXPECT_EQ(Str(r.key), r.wantStored) << r.name;
    if (!r.want.empty()) {
      EXPECT_EQ(fs::is_directory(r.want), r.made) << r.name;
    }
  }
}

TEST_F(FolderSettings, StoredDownloadFolderIsWrittenNotMade) {
  const std::string want = Docs() + "Quarrow/Downloaded Files/";
  EXPECT_EQ(WideToUtf8(StoredDownloadFolder()), want);
  EXPECT_EQ(Str(settings::DownloadPath), want);
  EXPECT_FALSE(fs::exists(want));
  // A value already stored comes back unchanged, with no check that the folder exists.
  PZSetConfigStr(settings::DownloadPath, u"/elsewhere/");
  EXPECT_EQ(StoredDownloadFolder(), u"/elsewhere/");
}

// System.DownloadPathHistory, oldest first, holds the newest
// kDownloadFolderHistoryMax folders: the one chosen now is always the newest,
// once, also when it was there before; an entry that is not a whole folder
// path in its plain form is dropped.
TEST_F(FolderSettings, DownloadFolderHistoryKeepsTheNewest) {
  const std::size_t max = kDownloadFolderHistoryMax;
  auto f = [](std::size_t i) { return "/history/f" + std::to_string(i) + "/"; };
  // Half-open: range(1, 4) gives f(1), f(2), f(3), so range(a, b) holds b - a folders.
  auto range = [&](std::size_t from, std::size_t to) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < to; ++i) out.push_back(f(i));
    return out;
  };
  // Takes the vector by value, so the list passed in stays unchanged and can be used again in
  // other rows.
  auto plus = [](std::vector<std::string> v, const std::string& last) {
    v.push_back(last);
    return v;
  };
  // Of these only "/c" survives, read back as "/c/" with its slash added. The root "/" is dropped
  // too, although IsWholeFolderPath accepts it.
  const std::vector<std::string> notFolders = {"relative/", "/", "/a/../b/", "/a//b/", "/a/./b/", "", "/c"};
  // What a run left when the cap was skipped: ten thousand folders and worse.
  std::vector<std::string> crowded = plus(notFolders, f(9));
  // Makes 10,008 entries: the seven above, f(9), then f(0) to f(9999). With a cap of 3, choosing
  // f(5) would leave f(9998), f(9999), f(5): one place of the cap goes to the chosen folder.
  for (const std::string& x : range(0, 10000)) crowded.push_back(x);
  const struct {
    const char* name;
    std::vector<std::string> stored;
    std::string chosen;  // empty: only read
    std::vector<std::string> want;
  } rows[] = {
      {"a new folder on a full history", range(0, max), "/history/new/", plus(range(1, max), "/history/new/")},
      {"a folder chosen again", range(0, 3), f(0), {f(1), f(2), f(0)}},
      {"the chosen folder already in a crowded history", crowded, f(5), plus(range(10000 - max + 1, 10000), f(5))},
      {"a chosen folder without its slash", range(0, 2), "/history/bare", plus(range(0, 2), "/history/bare/")},
      {"a chosen folder that is not a whole path", plus(notFolders, f(1)), "relative/x/", {"/c/", f(1)}},
      {"read only", crowded, "", range(10000 - max, 10000)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string stored;
    // The setting is one string, with each folder followed by a newline, the last one included.
    for (const std::string& e : r.stored) stored += e + '\n';
    PZSetConfigStr(settings::DownloadPathHistory, Utf8ToWide(stored));
    if (!r.chosen.empty()) RememberDownloadFolder(r.chosen);
    EXPECT_EQ(DownloadFolderHistory(), r.want);
    if (r.chosen.empty()) {
      EXPECT_EQ(Str(settings::DownloadPathHistory), stored) << "reading writes nothing";
      continue;
    }
    // The stored text must match the cleaned list even when the chosen folder is refused: the row
    // with "relative/x/" still expects the bad entries gone from the settings.
    std::string want;
    for (const std::string& e : r.want) want += e + '\n';
    Reopen();
    EXPECT_EQ(Str(settings::DownloadPathHistory), want);
  }
}

// In "/a//b/./c/../" the double slash collapses, "." disappears and ".." cancels "c", which leaves
// "/a/b/". Blank text stays empty instead of becoming "/", and a relative path stays relative.
TEST(FolderText, IsNormalised) {
  const struct {
    std::u16string in, out;
  } rows[] = {
      {u"  /a/b  ", u"/a/b/"}, {u"/a/b/", u"/a/b/"}, {u"/a//b/./c/../", u"/a/b/"},
      {u"rel/x", u"rel/x/"},   {u"   ", u""},        {u"", u""},
  };
  for (const auto& r : rows) EXPECT_EQ(NormaliseFolderText(r.in), r.out) << WideToUtf8(r.in);
}

// Judges the text as it stands: " /a/" fails for its leading space, so typed text has to go
// through NormaliseFolderText first.
TEST(FolderText, WholePathTable) {
  const struct {
    std::u16string path;
    bool whole;
  } rows[] = {{u"/a/", true}, {u"/", true}, {u"a/", false}, {u"./a/", false}, {u"", false}, {u" /a/", false}};
  for (const auto& r : rows) EXPECT_EQ(IsWholeFolderPath(r.path), r.whole) << WideToUtf8(r.path);
}

TEST(FolderText, WriteTestLeavesNothingAndTouchesNoFile) {
  testsupport::ScratchDir scratch("folders-write");
  const fs::path root = scratch.path();
  fs::create_directories(root / "w");
  std::ofstream(root / "w/keep") << "x";
  EXPECT_TRUE(FolderExists(W(root / "w")));
  EXPECT_FALSE(FolderExists(W(root / "w/keep", false)));
  EXPECT_TRUE(FolderWritable(W(root / "w")));
  // Still just "keep": whatever the write test may create in the folder has to be gone when it
  // returns.
  EXPECT_EQ(Entries(root / "w"), 1u);
  // Kernel folders refuse new files even to root.
  EXPECT_FALSE(FolderWritable(u"/proc/"));
  EXPECT_FALSE(FolderWritable(W(root / "missing")));
}

// Runs during static initialisation, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object, which must not be deleted here; the variable exists
// only to make the call happen.
[[maybe_unused]] ::testing::Environment* const g_qtApp =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtAppEnvironment<QCoreApplication>("folders_test"));
