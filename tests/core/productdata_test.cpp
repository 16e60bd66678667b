/*
 * Checks that product texts read back as set and are empty once cleared, and that the program
 * version has four numeric parts and matches the one read from the test binary.
 */
#include "core/ProductData.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/WideFileUtils.h"

TEST(ProductData, TextsAndVersion) {
  SetProductFullName("Quarrow");
  SetCodeKey2("K3y5");
  EXPECT_EQ(ProductFullName(), "Quarrow");
  EXPECT_EQ(CodeKey2(), "K3y5");
  ClearProductTexts();
  EXPECT_EQ(ProductFullName(), "");
  EXPECT_EQ(CodeKey2(), "");

  EXPECT_TRUE(std::regex_match(GetProgramVersion(), std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << GetProgramVersion();
  EXPECT_EQ(GetFileVersionString(AnsiGetModuleFileName()), GetProgramVersion());
  // A program without this version gives an empty string, as does a missing file.
  EXPECT_EQ(GetFileVersionString("/bin/sh"), "");
  EXPECT_EQ(GetFileVersionString("/no/such/file"), "");
}
