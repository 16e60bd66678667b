// One widget application, on the offscreen platform, for the whole widgets test program.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <QApplication>

#include "tests/support/QtAppEnvironment.h"

namespace {

class WidgetsApp : public testsupport::QtAppEnvironment<QApplication> {
 public:
  WidgetsApp() : QtAppEnvironment("shell_widgets_test") {}
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QtAppEnvironment::SetUp();
  }
};

[[maybe_unused]] ::testing::Environment* const g_widgetsApp = ::testing::AddGlobalTestEnvironment(new WidgetsApp);

}  // namespace
