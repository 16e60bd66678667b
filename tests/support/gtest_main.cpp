// Test entry point: every test sees where the sources and the runnable tree
// are, and Qt never needs a display.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  setenv("QW_SOURCE_DIR", QW_SOURCE_DIR, 0);
  setenv("QW_BIN_DIR", QW_BIN_DIR, 0);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
