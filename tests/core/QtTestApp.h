// One QCoreApplication for a test program, and a bounded wait that runs its
// event loop.
#pragma once

#include <QCoreApplication>

#include <functional>

#include "tests/support/QtTestSupport.h"

namespace coretest {

inline QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "coretest";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// Runs posted events until `done` holds or `ms` pass; gives `done`'s last value.
inline bool PumpUntil(const std::function<bool()>& done, int ms) {
  App();
  return testsupport::PumpUntil(done, ms);
}

}  // namespace coretest
