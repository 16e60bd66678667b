// Named single-instance lock in place of a named mutex: held while the
// holder lives, released by the kernel when it dies.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Fd.h"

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
  // The same at the holder's own address (see ActivateAddress), which may lie
  // in another runtime folder than this process's.
  static bool RequestActivateAt(const std::string& address);
  // Where this holder takes the request to come to the front; empty when it
  // cannot take it.
  std::string ActivateAddress() const;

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

// A lock of one user on a folder, on a file in that folder: a second process
// of the same user cannot take it while the first lives, whatever runtime
// folder its environment names. The program's folder holds one, so that one
// task list has one program at a time.
class FolderLock {
 public:
  // Takes the lock `name` of the calling user in `folder`. Null when not
  // taken: `held` then tells whether another process holds it, and `why`
  // says why.
  static std::unique_ptr<FolderLock> TryAcquire(const std::string& folder, const std::string& name, bool& held,
                                                std::string& why);
  ~FolderLock();  // releases and removes the file, and what was published

  // Puts `text` (one line) beside the lock for a later process of the same
  // user, whatever its environment: a second start finds the first here.
  bool Publish(const std::string& text);
  // What the holder of the lock `name` in `folder` published; empty unless
  // it is a plain file of this user's own that no one else can change.
  static std::string ReadPublished(const std::string& folder, const std::string& name);

  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  FolderLock(std::string path, UniqueFd fd);
  static std::string PathOf(const std::string& folder, const std::string& name);
  std::string path_;
  UniqueFd fd_;
};

}  // namespace platform
