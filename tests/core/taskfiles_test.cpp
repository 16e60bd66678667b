// The guarded file actions of the tasks: deleting and renaming a task's file
// stay inside the download folder and never replace a file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/TaskListFile.h"
#include "outside/log/PZLog.h"
#include "tests/core/TaskListFixtures.h"
#include "tests/core/TestUtil.h"

using coretest::Exists;
using coretest::MakeTask;
using coretest::ReadFile;
using coretest::TempDir;
using coretest::WriteFile;

TEST(TaskFiles, DeleteTaskOutcomes) {
  TempDir dir;
  std::filesystem::create_directories(dir / "Thumbnail");
  WriteFile(dir / "a.flv", "a");
  WriteFile(dir / "b.flv", "b");
  const TTaskRecord a = MakeTask(dir / "a.flv");
  const TTaskRecord b = MakeTask(dir / "b.flv");
  const TTaskRecord c = MakeTask(dir / "c.flv");
  const std::string thumbA = dir / ("Thumbnail/" + std::string(FieldView(a.ID)) + ".jpg");
  WriteFile(thumbA, "jpg");
  TXMLTaskManager m(dir.path(), dir / "Thumbnail/");
  m.SetDownloadFolders({dir.path()});
  m.Add(a);
  m.Add(b);
  m.Add(c);
  // File, node and thumbnail all go.
  EXPECT_TRUE(m.DeleteTask(FieldView(a.ID), true, true));
  EXPECT_FALSE(Exists(dir / "a.flv"));
  EXPECT_FALSE(Exists(thumbA));
  // Thumbnail missing: false, but the node is gone.
  EXPECT_FALSE(m.DeleteTask(FieldView(b.ID), true, true));
  EXPECT_FALSE(Exists(dir / "b.flv"));
  // File missing: false, and the node stays.
  EXPECT_FALSE(m.DeleteTask(FieldView(c.ID), false, true));
  ASSERT_EQ(m.Count(), 1);
  EXPECT_EQ(FieldView(m.List().GetByIndex(0).ID), FieldView(c.ID));
  EXPECT_TRUE(m.DeleteTask(FieldView(c.ID), false, false));
  EXPECT_EQ(m.Count(), 0);
}

TEST(TaskFiles, RenameNeverReplacesAFile) {
  TempDir dir;
  WriteFile(dir / "a.flv", "AAA");
  WriteFile(dir / "b.flv", "BBB");
  const TTaskRecord a = MakeTask(dir / "a.flv");
  TXMLTaskManager m(dir.path(), dir / "Thumbnail/");
  m.SetDownloadFolders({dir.path()});
  m.Add(a);
  EXPECT_FALSE(m.Rename(FieldView(a.ID), dir / "b.flv"));
  EXPECT_EQ(ReadFile(dir / "a.flv"), "AAA");
  EXPECT_EQ(ReadFile(dir / "b.flv"), "BBB");
  EXPECT_EQ(taskrec::FileNameOf(m.List().GetByIndex(0)), dir / "a.flv");

  EXPECT_TRUE(m.Rename(FieldView(a.ID), dir / "c.flv"));
  EXPECT_EQ(ReadFile(dir / "c.flv"), "AAA");
  EXPECT_FALSE(Exists(dir / "a.flv"));
  TXMLTaskManager again(dir.path(), dir / "Thumbnail/");
  EXPECT_EQ(taskrec::FileNameOf(again.ReadChecked(0)), dir / "c.flv");
  EXPECT_FALSE(m.Rename("{00000000-0000-0000-0000-000000000000}", dir / "d.flv"));
}

// The list's paths come from a file anyone of the user's programs can write:
// deleting with files and renaming act only on a regular file directly
// inside the download folder, never through a link; anything else is refused
// with a log line and the entry stays.
TEST(TaskFiles, FileActionsStayInsideTheDownloadFolder) {
  TempDir dir;
  const std::string downloads = dir / "downloads";
  const std::string outside = dir / "outside";
  std::filesystem::create_directories(downloads);
  std::filesystem::create_directories(outside);
  const struct {
    const char* name;
    std::string path;  // what the task list names
  } cases[] = {
      {"a file elsewhere", outside + "/victim.flv"},
      {"dot-dot out of the folder", downloads + "/../outside/victim.flv"},
      {"a link in the folder", downloads + "/link.flv"},
      {"a file under a folder link", downloads + "/sub/victim.flv"},
      {"a FIFO in the folder", downloads + "/fifo.flv"},
      {"a relative name", "victim.flv"},
  };
  ASSERT_EQ(::symlink((outside + "/victim.flv").c_str(), (downloads + "/link.flv").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (downloads + "/sub").c_str()), 0);
  ASSERT_EQ(::mkfifo((downloads + "/fifo.flv").c_str(), 0600), 0);
  PZLogInit(dir / "test.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(outside + "/victim.flv", "precious");
    const TTaskRecord t = MakeTask(c.path);
    TXMLTaskManager m(dir.path(), dir / "Thumbnail/");
    m.SetDownloadFolders({downloads});
    m.Add(t);
    EXPECT_FALSE(m.TaskFileAllowed(c.path, true, "resuming"));
    EXPECT_FALSE(m.DeleteTask(FieldView(t.ID), false, true));
    EXPECT_FALSE(m.Rename(FieldView(t.ID), downloads + "/renamed.flv"));
    EXPECT_EQ(ReadFile(outside + "/victim.flv"), "precious");
    EXPECT_FALSE(Exists(downloads + "/renamed.flv"));
    EXPECT_TRUE(Exists(downloads + "/link.flv"));
    EXPECT_TRUE(Exists(downloads + "/fifo.flv"));
    TTaskRecord kept{};
    EXPECT_TRUE(m.List().FindByID(FieldView(t.ID), kept)) << "the entry stays listed";
    m.DeleteTask(FieldView(t.ID), false, false);
  }
  // A good file may not be renamed out of the folder or onto a link either.
  WriteFile(downloads + "/good.flv", "good");
  const TTaskRecord good = MakeTask(downloads + "/good.flv");
  TXMLTaskManager m(dir.path(), dir / "Thumbnail/");
  m.SetDownloadFolders({downloads});
  m.Add(good);
  EXPECT_FALSE(m.Rename(FieldView(good.ID), outside + "/moved.flv"));
  EXPECT_FALSE(m.Rename(FieldView(good.ID), downloads + "/sub/moved.flv"));
  EXPECT_FALSE(Exists(outside + "/moved.flv"));
  EXPECT_TRUE(m.TaskFileAllowed(downloads + "/good.flv", false, "resuming"));
  EXPECT_TRUE(m.TaskFileAllowed(downloads + "/new.flv", true, "resuming"));
  EXPECT_TRUE(m.DeleteTask(FieldView(good.ID), false, true));
  EXPECT_FALSE(Exists(downloads + "/good.flv"));
  PZLogUninit();
  const std::string log = ReadFile(dir / "test.log");
  EXPECT_NE(log.find("deleting the file refused for " + outside + "/victim.flv: not inside the download folder"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("renaming refused for " + downloads + "/link.flv"), std::string::npos) << log;
}
