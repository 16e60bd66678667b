/*
 * Checks text and colour lookups against a small language file which the fixture writes to a
 * scratch folder and loads anew for each test. The library is initialised with that folder first,
 * then the language is loaded by name, and TearDown closes it again.
 */
#include "core/LanguageTexts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "outside/language/PZLanguage.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

class LanguageTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before the loader reads it.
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
  testsupport::ScratchDir scratch_{"lang"};
  fs::path dir_ = scratch_.path();
};

}  // namespace

TEST_F(LanguageTexts, ColorParam) {
  const std::int32_t red = LanguageColorParam("Red");
  // Red sits in the lowest byte; the shift by 8 then reads the next one, which must stay 0.
  EXPECT_EQ(red & 0xFF, 255);
  EXPECT_EQ((red >> 8) & 0xFF, 0);
  EXPECT_EQ(LanguageColorParam("Missing"), kDefaultColorParam);
  EXPECT_EQ(LanguageColorParam("Empty"), kDefaultColorParam);
  // "abc" is no number, so it falls back like a missing or empty value.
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
