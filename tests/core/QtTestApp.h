// One QCoreApplication for a test program, and a bounded wait that runs its
// event loop.
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <thread>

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
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace coretest
