// The program's application object: an exception that leaves an event
// handler is logged and the loop goes on.
#include <gtest/gtest.h>

#include <QTimer>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "outside/log/PZLog.h"
#include "shell/ProgramBody.h"
#include "tests/support/TestSupport.h"

TEST(ProgramApplication, ExceptionsFromHandlersAreLoggedAndTheLoopGoesOn) {
  const testsupport::ScratchDir scratch("qw-notify");
  const std::string folder = scratch.path().string();
  const std::string log = folder + "/test.log";
  PZLogInit(log);
  int argc = 1;
  // The array is writable because argv takes char*, and Qt refers to argc and argv for as long as
  // the application object lives, so they are declared before app.
  char name[] = "notify";
  char* argv[] = {name, nullptr};
  TQuarrowApplication app(argc, argv);
  bool later = false;
  // Due at 0 ms, ahead of the 20 ms timer, so later turns true only if the loop outlived the
  // throw.
  QTimer::singleShot(0, [] { throw std::runtime_error("x"); });
  QTimer::singleShot(20, [&] {
    later = true;
    QCoreApplication::quit();
  });
  // Ends a stuck loop after 5 s with code 1, which fails the exec() check below.
  QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_TRUE(later) << "a timer still fires after the exception";
  PZLogUninit();
  std::ifstream in(log);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find("ApplicationOnException:x"), std::string::npos) << text;
}
