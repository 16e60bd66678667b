// A fresh home (with Documents), application folder and Config.xml for each
// test of the settings and the folders they name. Main thread only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/ProductData.h"
#include "outside/log/PZLog.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

class ScratchSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "home/Documents");
    std::filesystem::create_directories(root_ / "app");
    oldHome_ = getenv("HOME") ? getenv("HOME") : "";
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);  // no user-dirs.dirs there
    platform::SetAppFolderForTesting((root_ / "app").string() + "/");
    ASSERT_TRUE(InitGlobalConfig((root_ / "app/Config.xml").string()));
    SetProductFullName("Quarrow");
  }
  void TearDown() override {
    ShutdownGlobalConfig();
    ClearProductTexts();
    platform::SetAppFolderForTesting("");
    ::setenv("HOME", oldHome_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // Closes and reopens the store, so values come from the file.
  void Reopen() {
    ShutdownGlobalConfig();
    ASSERT_TRUE(InitGlobalConfig((root_ / "app/Config.xml").string()));
  }
  std::string Docs() const { return (root_ / "home/Documents/").string(); }
  std::string App() const { return (root_ / "app/").string(); }

  testsupport::ScratchDir scratch_{"settings"};
  std::filesystem::path root_ = scratch_.path();
  std::string oldHome_;
};
