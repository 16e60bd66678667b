// A named manual-reset event in place of ConverterInstanceEvent: a newer
// converter signals it and every older one that waits on it is told to end.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

class NamedEvent {
 public:
  // Opens or creates the event; `existed` tells whether some live process had
  // it open already.
  static std::unique_ptr<NamedEvent> Create(const std::string& name, bool* existed = nullptr);
  ~NamedEvent();

  void set();    // every holder's watcher fires
  void reset();  // later watchers wait again
  // Runs `onSet` on a thread of the event when another holder sets it.
  void watch(std::function<void()> onSet);

  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

 private:
  struct Impl;
  explicit NamedEvent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
