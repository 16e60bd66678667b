#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "core/TaskManager.h"
#include "outside/log/PZLog.h"
#include "platform/Paths.h"
#include "tests/common/OtherUser.h"
#include "tests/core/QtTestApp.h"
#include "tests/core/TestUtil.h"
#include "tests/support/Capability.h"

using coretest::Exists;
using coretest::TempDir;

namespace {
// The stamps below are written for the C locale's "%x %X"; the locale is
// taken from the environment once, at the first stamp.
[[maybe_unused]] const bool kCLocale = (::setenv("LC_ALL", "C", 1), true);

// A calendar time; `year` counts from 1900 and `month` from 0, as in std::tm.
std::tm Tm(int year, int month, int day, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}
}  // namespace

TEST(DisplayName, FromUrlTable) {
  const std::string long300(300, 'X');
  struct Case {
    std::string url, want;
  } cases[] = {
      {"/media/Clip01.flv", "clip01"},
      {"/get/video.mp4?id=3", "video"},            // rule 1 sees ".mp4?id=3"
      {"/watch?v=abc", "/watch?v=abc"},            // no media extension: the address itself
      {"/media/Clip01.FLV", "/media/clip01.flv"},  // rule 1 compares with case; no "?" for rule 2
      {"/get/Clip.FLV?x=1", "clip"},               // rule 2 lower-cases the extension
      {"/a/b.mp", "b"},                            // a piece of ".mp4 " counts
      {"/a/c:d\\Name.f4v", "name"},                // the file-name part starts after ":" or "\"
      {"/x/y.wmv?z", "y"},
      {"noslash.flv", "noslash.flv"},  // rule 1 needs a "/"
      {"?a/b.flv", "b"},               // rule 1 before rule 2
      {"/p/q.txt?r/s.flv", "s"},
      {"/" + long300, "/" + std::string(259, 'x')},  // 260 characters, lower case
      // Cut as every name is: never inside one character's escapes, never after a joiner.
      {"/w?" + std::string(253, 'A') + "%E2%80%AE", "/w?" + std::string(253, 'a')},
      {"/w?" + std::string(250, 'A') + "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9",
       "/w?" + std::string(250, 'a') + "\xF0\x9F\x91\xA8"},
      // Control and format characters from the network are written out.
      {"/v/\xE2\x80\xAEvlf.exe.flv", "%E2%80%AEvlf.exe"},
      {"mp4:\xE2\x81\xA6"
       "Clip\xE2\x81\xA9\xEF\xBB\xBF",
       "mp4:%E2%81%A6clip%E2%81%A9%EF%BB%BF"},  // a stream name
      {"/a/b\x01\xE2\x80\x8F"
       "c.flv",
       "b%01%E2%80%8Fc"},
  };
  for (const Case& c : cases) EXPECT_EQ(TTaskManager::DisplayNameFromUrl(c.url), c.want) << c.url;
}

TEST(DisplayName, StampKeepsDigitsAndBlanksOnly) {
  std::tm t = Tm(109, 2, 7, 14, 5, 9);
  EXPECT_EQ(TTaskManager::MakeStamp(t), "03_07_09 14_05_09");  // LC_ALL=C: "%x %X"
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  EXPECT_EQ(TTaskManager::MakeStamp(t), "03_07_09") << "no time part at midnight";
}

TEST(DisplayName, ExtensionFromTheNetworkIsChecked) {
  struct Case {
    std::string ext, want;
  } cases[] = {
      {".flv", ".flv"},   {".MP4", ".MP4"}, {".a1b2c3d4", ".a1b2c3d4"},
      {".a1b2c3d4e", ""}, {".", ""},        {"flv", ""},
      {"./x", ""},        {"/../a", ""},    {".b/c", ""},
      {".f v", ""},       {"", ""},         {".fl\\v", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TTaskManager::SafeExtension(c.ext), c.want) << c.ext;
}

namespace {

// Stands in for the engine manager where a test decides what it answers.
class FakeEngines : public TDownLoaderManager {
 public:
  using TDownLoaderManager::TDownLoaderManager;
  bool Start(std::string_view id, std::string_view path, bool, const TSnifferReport&) override {
    starts.emplace_back(std::string(id), std::string(path));
    return accept;
  }
  bool Stop(std::string_view id) override {
    stops.emplace_back(id);
    return true;
  }
  bool accept = true;
  std::vector<std::pair<std::string, std::string>> starts;
  std::vector<std::string> stops;
};

class TaskManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coretest::App();
    platform::SetAppFolderForTesting(app_.path());
    ASSERT_TRUE(InitGlobalConfig(app_ / "Config.xml"));
    MakeTaskManager();
    tm_->SetClock([] { return Tm(126, 11, 16, 9, 8, 7); });
    tm_->OnTaskAdded = [this](const std::string& name, const TTaskRecord& r, bool started) {
      added_.push_back({name, r, started});
    };
  }
  // With stand-in engines, and detection parts that record what reaches them.
  void MakeTaskManager(std::string folder = {}) {
    if (folder.empty()) folder = downloads_.path();
    if (folder.back() != '/') folder += '/';
    auto engines = std::make_unique<FakeEngines>(folder, app_ / "Thumbnail/");
    engines_ = engines.get();
    TaskManagerDetection d;
    d.showPrompt = [this](const TSnifferReport&, const std::string& name) { prompts_.push_back(name); };
    d.endBrowseForSniffer = [this](bool force) { browseEnds_.push_back(force); };
    tm_.reset();
    tm_ = std::make_unique<TTaskManager>(folder, app_ / "Thumbnail/", std::move(d), std::move(engines));
  }
  void TearDown() override {
    tm_.reset();
    ShutdownGlobalConfig();
    platform::SetAppFolderForTesting("");
  }
  static TSnifferReport Report(const std::string& url, const std::string& ext = ".flv") {
    auto r = MakeZeroed<TSnifferReport>();
    SetField(r.szProtocol, "HTTP");
    SetField(r.szHost, "127.0.0.1");
    SetField(r.szUrl, url);
    SetField(r.szFileExt, ext);
    return r;
  }
  struct Added {
    std::string name;
    TTaskRecord rec;
    bool started;
  };

  TempDir app_, downloads_;
  FakeEngines* engines_ = nullptr;
  std::unique_ptr<TTaskManager> tm_;
  std::vector<std::string> prompts_;
  std::vector<bool> browseEnds_;
  std::vector<Added> added_;
};

}  // namespace

TEST_F(TaskManagerTest, UniqueFileNamesAccumulateSuffixes) {
  const std::string stamp = "12_16_26 09_08_07";
  EXPECT_EQ(tm_->MakeFileName(".mp3"), "Audio" + stamp + ".mp3");
  EXPECT_EQ(tm_->MakeFileName(".flv"), "Video" + stamp + ".flv");
  EXPECT_EQ(tm_->MakeFileName(".flv"), "Video" + stamp + "(1).flv");
  EXPECT_EQ(tm_->MakeFileName(".flv"), "Video" + stamp + "(1)(2).flv");
  // Given names clash without regard to letter case, and a file on disk clashes too.
  coretest::WriteFile(downloads_ / ("Video" + stamp + "(1)(2)(3).FLV"), "");
  EXPECT_EQ(tm_->MakeFileName(".FLV"), "Video" + stamp + "(1)(2)(3)(4).FLV");
  EXPECT_EQ(tm_->MakeFileName(""), "Video" + stamp);
  EXPECT_EQ(tm_->MakeFileName(".mp"), "Audio" + stamp + ".mp") << "a piece of \".mp3 \" counts";
  EXPECT_EQ(tm_->MakeFileName(".MP3"), "Video" + stamp + ".MP3") << "compared with case";
}

TEST_F(TaskManagerTest, ReportBecomesATaskAtOnce) {
  tm_->HandleReport(Report("  /media/Clip01.flv \r\n"));
  ASSERT_EQ(added_.size(), 1u);
  EXPECT_TRUE(added_[0].started);
  EXPECT_EQ(added_[0].name, "clip01");
  const std::string id(FieldView(added_[0].rec.ID));
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")));
  ASSERT_EQ(engines_->starts.size(), 1u);
  EXPECT_EQ(engines_->starts[0].first, id);
  EXPECT_EQ(engines_->starts[0].second, downloads_ / "Video12_16_26 09_08_07.flv");
  EXPECT_EQ(browseEnds_, std::vector<bool>{false});
  ASSERT_EQ(tm_->TaskList()->Count(), 1);
  EXPECT_EQ(FieldView(tm_->TaskList()->List().GetByIndex(0).ID), id);
}

// A new download folder takes the next tasks; a task of the old folder can
// still be renamed and deleted there.
TEST_F(TaskManagerTest, NewDownloadFolderTakesTheNextTasks) {
  coretest::WriteFile(downloads_ / "old.flv", "x");
  auto rec = MakeZeroed<TTaskRecord>();
  SetField(rec.ID, "{11111111-2222-3333-4444-777777777777}");
  taskrec::SetFileName(rec, downloads_ / "old.flv");
  rec.report = Report("/old.flv");
  ASSERT_TRUE(tm_->AddFinishedTask(rec));

  coretest::TempDir other;
  std::string folder = other.path();
  if (folder.back() == '/') folder.pop_back();
  tm_->SetDownloadFolder(folder);
  EXPECT_EQ(tm_->DownloadFolder(), folder + "/");
  tm_->HandleReport(Report("/media/Clip01.flv"));
  ASSERT_EQ(engines_->starts.size(), 1u);
  EXPECT_EQ(engines_->starts[0].second, folder + "/Video12_16_26 09_08_07.flv");

  EXPECT_TRUE(tm_->RenameTask(FieldView(rec.ID), downloads_ / "old2.flv"));
  tm_->DeleteTask(FieldView(rec.ID), false, true);
  EXPECT_FALSE(Exists(downloads_ / "old2.flv"));
}

TEST_F(TaskManagerTest, ReportsThatMakeNoTask) {
  tm_->HandleReport(Report(" \t "));
  EXPECT_TRUE(browseEnds_.empty()) << "an empty address is ignored before anything else";
  tm_->OnCheckName = [](const std::string& name, bool& exists) { exists = name == "clip01"; };
  tm_->HandleReport(Report("/media/Clip01.flv"));
  EXPECT_TRUE(added_.empty());
  engines_->accept = false;  // the engine manager refuses: no record, no event
  tm_->HandleReport(Report("/media/Other.flv"));
  EXPECT_EQ(engines_->starts.size(), 1u);
  EXPECT_TRUE(added_.empty());
  EXPECT_EQ(tm_->TaskList()->Count(), 0);
}

TEST_F(TaskManagerTest, PromptSettingRoutesToThePrompt) {
  PZSetConfigInt("System.promptSniffer", 1);
  tm_->HandleReport(Report("/media/Clip01.flv"));
  EXPECT_EQ(prompts_, std::vector<std::string>{"clip01"});
  EXPECT_TRUE(added_.empty());
  PZSetConfigInt("System.promptSniffer", 0);
  tm_->HandleReport(Report("/media/Clip01.flv"));
  EXPECT_EQ(added_.size(), 1u);
}

TEST_F(TaskManagerTest, WaitingTaskIsRecordedWithAPlaceholderAndSurvivesARestart) {
  tm_->OnCanStart = [](bool& may) { may = false; };
  tm_->HandleReport(Report("/media/Clip01.flv", "./../../x"));
  ASSERT_EQ(added_.size(), 1u);
  EXPECT_FALSE(added_[0].started);
  EXPECT_TRUE(engines_->starts.empty());
  const std::string file = taskrec::FileNameOf(added_[0].rec);
  EXPECT_EQ(file, downloads_ / "Video12_16_26 09_08_07") << "a hostile extension is dropped";
  EXPECT_TRUE(Exists(file));
  tm_.reset();
  MakeTaskManager();
  std::vector<std::string> loaded;
  tm_->OnTaskLoaded = [&](const std::string& name, const TTaskRecord&) { loaded.push_back(name); };
  tm_->LoadTasks();
  EXPECT_EQ(loaded, std::vector<std::string>{"clip01"});
}

TEST_F(TaskManagerTest, StatusReachesTheWindowBeforeTheTaskList) {
  tm_->HandleReport(Report("/media/Clip01.flv"));
  ASSERT_EQ(added_.size(), 1u);
  const std::string id(FieldView(added_[0].rec.ID));
  int finishedSeenByWindow = -1;
  tm_->OnStatus = [&](const TDownloadStatus& st) {
    TTaskRecord r = MakeZeroed<TTaskRecord>();
    tm_->TaskList()->List().FindByID(FieldView(st.id), r);
    finishedSeenByWindow = r.bFinished;
  };
  tm_->HandleStatus(taskrec::MakeStatus(id, dscFinished));
  EXPECT_EQ(finishedSeenByWindow, 0);
  TTaskRecord r = MakeZeroed<TTaskRecord>();
  ASSERT_TRUE(tm_->TaskList()->List().FindByID(id, r));
  EXPECT_EQ(r.bFinished, 1);
}

TEST_F(TaskManagerTest, LoadSkipsMissingFilesAndRelaysCalls) {
  coretest::WriteFile(downloads_ / "kept.flv", "x");
  auto rec = MakeZeroed<TTaskRecord>();
  SetField(rec.ID, "{11111111-2222-3333-4444-555555555555}");
  taskrec::SetFileName(rec, downloads_ / "kept.flv");
  rec.report = Report("/get/Kept.MP4?id=1");
  EXPECT_TRUE(tm_->AddFinishedTask(rec));
  auto gone = rec;
  SetField(gone.ID, "{11111111-2222-3333-4444-666666666666}");
  taskrec::SetFileName(gone, downloads_ / "gone.flv");
  tm_->TaskList()->Add(gone);
  std::vector<std::pair<std::string, int>> loaded;
  tm_->LoadTasks();  // no handler: nothing happens
  tm_->OnTaskLoaded = [&](const std::string& name, const TTaskRecord& r) { loaded.emplace_back(name, r.bFinished); };
  tm_->LoadTasks();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].first, "kept");
  EXPECT_EQ(loaded[0].second, 1);

  EXPECT_FALSE(tm_->StartTask(nullptr));
  EXPECT_TRUE(tm_->StartTask(&rec));
  EXPECT_EQ(engines_->starts.back().first, "{11111111-2222-3333-4444-555555555555}");
  EXPECT_TRUE(tm_->RenameTask(FieldView(rec.ID), downloads_ / "renamed.flv"));
  EXPECT_TRUE(Exists(downloads_ / "renamed.flv"));
  tm_->DeleteTask(FieldView(rec.ID), false, true);
  EXPECT_EQ(engines_->stops.back(), "{11111111-2222-3333-4444-555555555555}");
  EXPECT_FALSE(Exists(downloads_ / "renamed.flv"));
  EXPECT_EQ(tm_->TaskList()->Count(), 1);
}

TEST_F(TaskManagerTest, QueuedStartAndFinishReachTheTaskListAtShutDown) {
  tm_->HandleReport(Report("/media/Clip01.flv"));
  ASSERT_EQ(added_.size(), 1u);
  const std::string id(FieldView(added_[0].rec.ID));
  TDownloadStatus started = taskrec::MakeStatus(id, dscStarted);
  started.total = 7'000'000'000LL;
  tm_->Engines()->QueueStatus(started);
  tm_->Engines()->QueueStatus(taskrec::MakeStatus(id, dscFinished));
  int events = 0;
  tm_->OnStatus = [&](const TDownloadStatus&) { ++events; };
  tm_.reset();  // before the user-interface thread ran
  EXPECT_EQ(events, 0);
  TXMLTaskList list(app_.path());
  TTaskRecord r = MakeZeroed<TTaskRecord>();
  ASSERT_TRUE(list.FindByID(id, r));
  EXPECT_EQ(r.TotalSize, 7'000'000'000LL);
  EXPECT_EQ(r.bFinished, 1);
}

// The prompt and the properties show one address: an RTMP connect address
// and its stream name meet with exactly one slash.
TEST(ReportAddress, JoinsWithOneSlash) {
  struct Case {
    const char *head, *host, *url, *want;
  } cases[] = {
      {"", "rtmp://host:1935/vod", "clip", "rtmp://host:1935/vod/clip"},
      {"", "rtmp://host:1935/vod/", "clip", "rtmp://host:1935/vod/clip"},
      {"", "rtmp://host/vod", "/clip", "rtmp://host/vod/clip"},
      {"", " rtmp://host/app ", " mp4:a/b.mp4 ", "rtmp://host/app/mp4:a/b.mp4"},
      {"", "rtmp://host/live", "", "rtmp://host/live"},
      {" http:// ", "example.org", "/v.flv ", "http://example.org/v.flv"},
      {"http://", "example.org", "", "http://example.org"},
      {"", "", "clip", "clip"},
  };
  for (const Case& c : cases) {
    auto r = MakeZeroed<TSnifferReport>();
    SetField(r.szProcoHead, c.head);
    SetField(r.szHost, c.host);
    SetField(r.szUrl, c.url);
    EXPECT_EQ(taskrec::ReportAddress(r), c.want) << c.host << " + " << c.url;
  }
}

// Resuming writes into the task's file: a task whose file lies outside the
// download folder, or is a link, is not started and stays listed.
TEST_F(TaskManagerTest, ResumeActsOnlyOnARegularFileInTheDownloadFolder) {
  TempDir elsewhere;
  coretest::WriteFile(elsewhere / "victim.flv", "precious");
  ASSERT_EQ(::symlink((elsewhere / "victim.flv").c_str(), (downloads_ / "link.flv").c_str()), 0);
  coretest::WriteFile(downloads_ / "own.flv", "part");
  for (const std::string& path : {elsewhere / "victim.flv", downloads_ / "link.flv", downloads_ / "own.flv"}) {
    SCOPED_TRACE(path);
    auto rec = MakeZeroed<TTaskRecord>();
    SetField(rec.ID, "{11111111-2222-3333-4444-777777777777}");
    taskrec::SetFileName(rec, path);
    rec.report = Report("/media/clip.flv");
    tm_->TaskList()->Add(rec);
    engines_->starts.clear();
    const bool own = path == downloads_ / "own.flv";
    EXPECT_EQ(tm_->StartTask(&rec), own);
    EXPECT_EQ(engines_->starts.size(), own ? 1u : 0u);
    EXPECT_EQ(coretest::ReadFile(elsewhere / "victim.flv"), "precious");
    tm_->DeleteTask(FieldView(rec.ID), false, true);
    EXPECT_EQ(coretest::ReadFile(elsewhere / "victim.flv"), "precious");
    EXPECT_EQ(tm_->TaskList()->Count(), own ? 0 : 1) << "a refused entry stays listed";
    tm_->DeleteTask(FieldView(rec.ID), false, false);
  }
}

// A task paused in the download folder of its day is resumed, renamed and
// deleted with its file there after the setting changed and the program
// started again with the new folder.
TEST_F(TaskManagerTest, AnEarlierDownloadFolderStaysAllowedAfterARestart) {
  coretest::WriteFile(downloads_ / "paused.flv", "part");
  auto rec = MakeZeroed<TTaskRecord>();
  SetField(rec.ID, "{11111111-2222-3333-4444-888888888888}");
  taskrec::SetFileName(rec, downloads_ / "paused.flv");
  rec.report = Report("/media/paused.flv");
  tm_->TaskList()->Add(rec);
  TempDir next;
  tm_->SetDownloadFolder(next.path());
  // The next start of the program: settings read anew, the new folder given.
  tm_.reset();
  ShutdownGlobalConfig();
  ASSERT_TRUE(InitGlobalConfig(app_ / "Config.xml"));
  MakeTaskManager(next.path());
  ASSERT_EQ(tm_->TaskList()->Count(), 1);
  EXPECT_TRUE(tm_->StartTask(&rec));
  ASSERT_EQ(engines_->starts.size(), 1u);
  EXPECT_EQ(engines_->starts[0].second, downloads_ / "paused.flv");
  EXPECT_TRUE(tm_->RenameTask(FieldView(rec.ID), downloads_ / "renamed.flv"));
  tm_->DeleteTask(FieldView(rec.ID), false, true);
  EXPECT_FALSE(Exists(downloads_ / "renamed.flv"));
  EXPECT_EQ(tm_->TaskList()->Count(), 0);
}

// What an earlier download folder does not get: a folder another account
// owns or can change (itself, a folder above it, or a link on the way to
// it), and a link in it, stay refused, as does a folder that never was the
// download folder. A refused delete leaves the task, its file and its engine;
// each refusal says why and names the folder at fault.
TEST_F(TaskManagerTest, EarlierFoldersKeepTheirProtections) {
  TempDir root;
  const std::string open = root / "open", under = root / "shared/inner", mine = root / "mine", never = root / "never";
  const std::string theirs = root / "theirs", theirsAbove = root / "theirs-above", inTheirs = theirsAbove + "/inner";
  const std::string sticky = root / "sticky", linked = sticky + "/link", target = root / "target";
  const std::string grouped = root / "group";
  for (const std::string& d : {open, under, mine, never, theirs, inTheirs, sticky, target, grouped})
    std::filesystem::create_directories(d);
  // Rows with another account need root to give it files.
  const bool asRoot = ::geteuid() == 0;
  const std::vector<uid_t> others = asRoot ? othertest::FreeUids(1, 62300) : std::vector<uid_t>{};
  ASSERT_TRUE(!asRoot || others.size() == 1u);
  const uid_t other = asRoot ? others[0] : 0;
  const struct {
    const char* name;
    std::string folder;  // made the download folder once
    std::string file;
    std::function<void()> setUp;
    std::string why;
    std::string names;  // the folder the refusal names
    bool another;       // needs another account
  } cases[] = {
      {"others can write the folder", open, open + "/a.flv", [&] { ::chmod(open.c_str(), 0777); },
       "can be changed by another account", open, false},
      {"others can rename the folder", under, under + "/a.flv", [&] { ::chmod((root / "shared").c_str(), 0777); },
       "can be changed by another account", root / "shared", false},
      {"a link in the folder", mine, mine + "/link.flv",
       [&] { ASSERT_EQ(::symlink((never + "/a.flv").c_str(), (mine + "/link.flv").c_str()), 0); }, "a link", "", false},
      {"never the download folder", "", never + "/a.flv", [] {}, "not inside the download folder", "", false},
      {"another account owns the folder", theirs, theirs + "/a.flv",
       [&] { ASSERT_EQ(::chown(theirs.c_str(), other, other), 0); }, "can be changed by another account", theirs, true},
      {"another account owns a folder above it", inTheirs, inTheirs + "/a.flv",
       [&] { ASSERT_EQ(::chown(theirsAbove.c_str(), other, other), 0); }, "can be changed by another account",
       theirsAbove, true},
      // Its owner can point the link at any folder, the user's home among them.
      {"the folder is a link another account owns", linked, linked + "/a.flv",
       [&] {
         ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
         ASSERT_EQ(::symlink(target.c_str(), linked.c_str()), 0);
         ASSERT_EQ(::lchown(linked.c_str(), other, other), 0);
       },
       "can be changed by another account", linked, true},
      // Root's group lists no member, yet an account can have it as its
      // primary group, and so write the folder.
      {"the folder's group can write it", grouped, grouped + "/a.flv",
       [&] {
         ASSERT_EQ(::chown(grouped.c_str(), ::geteuid(), 0), 0);
         ASSERT_EQ(::chmod(grouped.c_str(), 0770), 0);
       },
       "can be changed by another account", grouped, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.another && !asRoot) continue;
    if (!c.folder.empty()) tm_->SetDownloadFolder(c.folder);
    tm_->SetDownloadFolder(downloads_.path());
    c.setUp();
    coretest::WriteFile(never + "/a.flv", "precious");
    const bool isLink = c.file == mine + "/link.flv";
    if (!isLink) coretest::WriteFile(c.file, "precious");
    auto rec = MakeZeroed<TTaskRecord>();
    SetField(rec.ID, "{11111111-2222-3333-4444-999999999999}");
    taskrec::SetFileName(rec, c.file);
    rec.report = Report("/media/a.flv");
    tm_->TaskList()->Add(rec);
    engines_->starts.clear();
    engines_->stops.clear();
    auto said = [&](const std::string& why) {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      EXPECT_NE(why.find(c.names), std::string::npos) << why;
    };
    std::string why;
    EXPECT_FALSE(tm_->StartTask(&rec, &why));
    said(why);
    EXPECT_TRUE(engines_->starts.empty());
    why.clear();
    EXPECT_FALSE(tm_->RenameTask(FieldView(rec.ID), downloads_ / "moved.flv", &why));
    said(why);
    why.clear();
    EXPECT_FALSE(tm_->DeleteTask(FieldView(rec.ID), false, true, &why));
    said(why);
    EXPECT_TRUE(engines_->stops.empty()) << "a refused delete leaves the engine";
    EXPECT_EQ(tm_->TaskList()->Count(), 1);
    EXPECT_EQ(coretest::ReadFile(never + "/a.flv"), "precious");
    if (!isLink) {
      EXPECT_EQ(coretest::ReadFile(c.file), "precious");
    }
    EXPECT_FALSE(Exists(downloads_ / "moved.flv"));
    EXPECT_TRUE(tm_->DeleteTask(FieldView(rec.ID), false, false)) << "without the file the task goes";
    EXPECT_EQ(tm_->TaskList()->Count(), 0);
  }
  if (!asRoot) QW_NEEDS_CAPABILITY("root, to give folders to another account");
}
