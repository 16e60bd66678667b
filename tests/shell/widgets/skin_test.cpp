/*
 * Loads button and JPEG pictures from a skin folder built for the test, then checks the sizes that
 * fitting a picture into a box gives.
 */
#include "shell/widgets/Skin.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

TEST(Skin, PicturesAndFit) {
  testsupport::ScratchDir t("skin");
  // The loaders are given bare file names, so the app folder must be set before the first load.
  platform::SetAppFolderForTesting(t.path().string() + "/");
  fs::create_directories(t.path() / "Skin/Buttons");
  QImage image(8, 4, QImage::Format_RGB32);
  image.fill(Qt::red);
  for (const char* n : {"ok_nor.bmp", "ok_on.bmp", "ok_down.bmp", "ok_unable.bmp"}) {
    ASSERT_TRUE(image.save(QString::fromStdString((t.path() / "Skin/Buttons" / n).string()), "BMP"));
  }
  // JPEG is lossy, so the checks below compare the size and not the colours.
  ASSERT_TRUE(image.save(QString::fromStdString((t.path() / "Skin/about.jpg").string()), "JPG"));

  ButtonSkin skin;
  EXPECT_TRUE(LoadButtonSkin(skin, "ok_nor.bmp", "ok_on.bmp", "ok_down.bmp", "ok_unable.bmp"));
  EXPECT_EQ(skin.disabled.size(), QSize(8, 4));
  ButtonSkin partial;
  EXPECT_TRUE(LoadButtonSkin(partial, "ok_nor.bmp", "ok_on.bmp", "ok_down.bmp"));
  EXPECT_TRUE(partial.disabled.isNull());  // left alone without a name
  EXPECT_FALSE(LoadButtonSkin(partial, "ok_nor.bmp", "gone_on.bmp", "ok_down.bmp"));

  QImage jpeg;
  EXPECT_TRUE(LoadSkinJpeg(jpeg, "about.jpg"));
  EXPECT_EQ(jpeg.size(), QSize(8, 4));
  EXPECT_FALSE(LoadSkinJpeg(jpeg, "missing.jpg"));
  EXPECT_EQ(jpeg.size(), QSize(8, 4));  // unchanged
  platform::SetAppFolderForTesting("");

  // 120x60 in a 60x60 box is halved to 60x30, while 40x40 already fits and is not enlarged.
  // 200x100 in 60x20 is scaled by its width alone, so its height of 30 exceeds the box.
  const struct {
    QSize source, box, result;
  } fits[] = {
      {{120, 60}, {60, 60}, {60, 30}}, {{60, 120}, {60, 60}, {30, 60}},  {{40, 40}, {60, 60}, {40, 40}},
      {{90, 90}, {60, 60}, {60, 60}},  {{200, 100}, {60, 20}, {60, 30}},  // one side only
  };
  for (const auto& f : fits) {
    QImage src(f.source, QImage::Format_RGB32);
    src.fill(Qt::blue);
    QImage out;
    FitGraphic(src, out, f.box.width(), f.box.height());
    EXPECT_EQ(out.size(), f.result);
  }
}
