// The fixture the dialog tests share: the widget application of the detection
// tests and an application folder of the test's own with the built skin and
// languages. GUI thread only.
#pragma once

#include <gtest/gtest.h>

#include "tests/shell/detection/DetectionTestApp.h"

namespace dialogtest {

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override { dettest::App(); }
  dettest::AppFolder app_;
};

}  // namespace dialogtest
