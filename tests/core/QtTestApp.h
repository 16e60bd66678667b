// One QCoreApplication for a test program, and a bounded wait that runs its
// event loop.
#pragma once

#include <QCoreApplication>

#include <functional>

#include "tests/support/QtTestSupport.h"

namespace coretest {

inline QCoreApplication& App() { return testsupport::ProgramApp<QCoreApplication>("coretest"); }

// Runs posted events until `done` holds or `ms` pass; gives `done`'s last value.
inline bool PumpUntil(const std::function<bool()>& done, int ms) {
  App();
  return testsupport::PumpUntil(done, ms);
}

}  // namespace coretest
