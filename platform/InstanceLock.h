// Named single-instance lock in place of a named mutex: held while the
// holder lives, released by the kernel when it dies.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

class InstanceLock {
 public:
  // Takes the lock named `name` (any text) in the runtime folder. Returns null
  // when another process holds it.
  static std::unique_ptr<InstanceLock> TryAcquire(const std::string& name);
  // Whether some process holds the lock, without taking it.
  static bool IsHeld(const std::string& name);
  // Asks the holder to come to the front (same user only). True when it answered.
  static bool RequestActivate(const std::string& name);

  ~InstanceLock();  // releases
  // Called on a thread of the lock when a second instance asks for the front.
  // Post to the user-interface thread from there.
  void setActivateHandler(std::function<void()> handler);

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  struct Impl;
  explicit InstanceLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
