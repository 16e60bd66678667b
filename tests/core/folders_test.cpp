#include "core/Folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <QCoreApplication>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/QtAppEnvironment.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

TEST(Folders, EnsureFolderAndDocuments) {
  testsupport::ScratchDir t("folders");
  EXPECT_FALSE(EnsureFolder(""));
  EXPECT_TRUE(EnsureFolder((t.path() / "a/b/c/").string()));
  EXPECT_TRUE(fs::is_directory(t.path() / "a/b/c"));
  EXPECT_TRUE(EnsureFolder((t.path() / "a/b/c/").string()));  // exists already
  std::ofstream(t.path() / "file") << "x";
  EXPECT_FALSE(EnsureFolder((t.path() / "file/sub").string()));

  // Documents from the XDG user folders, else the home folder.
  const std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  const char* oldXdg = getenv("XDG_CONFIG_HOME");
  const std::string oldXdgValue = oldXdg ? oldXdg : "";
  fs::create_directories(t.path() / "home/My Docs");
  fs::create_directories(t.path() / "cfg");
  ::setenv("HOME", (t.path() / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (t.path() / "cfg").c_str(), 1);
  std::ofstream(t.path() / "cfg/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/My Docs\"\n";
  EXPECT_EQ(GetDocumentsFolder(), (t.path() / "home/My Docs/").string());
  fs::remove(t.path() / "home/My Docs");
  EXPECT_EQ(GetDocumentsFolder(), (t.path() / "home/").string());
  ::setenv("HOME", oldHome.c_str(), 1);
  if (oldXdg)
    ::setenv("XDG_CONFIG_HOME", oldXdgValue.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

[[maybe_unused]] ::testing::Environment* const g_qtApp =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtAppEnvironment<QCoreApplication>("folders_test"));
