// Qt helpers shared by tests and benchmarks that run an event loop.
#pragma once

#include <QCoreApplication>
#include <QEvent>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

// One application object of type App for the whole program, made at the
// first call and kept to the end; Qt keeps argc and argv that long.
template <class App>
App& ProgramApp(const char* name) {
  static int argc = 1;
  static std::string stored = name;
  static char* argv[] = {stored.data(), nullptr};
  static App* app = new App(argc, argv);
  return *app;
}

// Runs events until `done` holds or `ms` pass; gives `done`'s last value.
// With `deleteLater` set, objects released with deleteLater() go as well,
// which a bare processEvents() outside an event loop leaves pending.
inline bool PumpUntil(const std::function<bool()>& done, int ms, bool deleteLater = false) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (deleteLater) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
