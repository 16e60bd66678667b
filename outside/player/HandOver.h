// The player program's side of the hand-over from Quarrow: one instance
// holds the instance lock and listens on the rendezvous socket; each message
// is the quoted list of paths with its NUL. A later instance hands its own
// paths to the holder and ends. The listener runs on a thread of its own and
// is stopped and joined, never killed.
#pragma once

#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/Fd.h"
#include "platform/InstanceLock.h"

namespace player {

// The name Quarrow looks for, in the per-user runtime folder.
inline constexpr char kHandOverName[] = "TFrmPlayer.Pellucine Player";
inline constexpr char kInstanceLockName[] = "VEDevaru";
std::string HandOverSocketPath();

// The paths of one message: the text up to its first NUL, read argument by
// argument as a command line is. Empty arguments are dropped.
QStringList ParseHandOver(const std::string& message);
// The message for `paths`: each in double quotes after a blank, with the NUL.
std::string MakeHandOver(const QStringList& paths);

class HandOverServer {
 public:
  enum class Start {
    kHolder,     // this instance holds the lock and listens
    kForwarded,  // another instance holds it and took our paths
    kFailed,     // neither (no runtime folder, socket refused, no answer)
  };

  // Called on the listener's thread with the paths of each message, and with
  // none when a later instance started without files asks for the front;
  // post to the user-interface thread from there.
  using PathsHandler = std::function<void(const QStringList&)>;

  HandOverServer() = default;
  ~HandOverServer();  // stops and joins the listener
  HandOverServer(const HandOverServer&) = delete;
  HandOverServer& operator=(const HandOverServer&) = delete;

  // Takes the lock `lockName`. As its holder: removes a stale socket at
  // `socketPath`, binds it and listens. Otherwise: never touches the socket
  // and sends `paths` to the holder, or asks it to the front for no paths.
  Start start(const std::string& lockName, const std::string& socketPath, const QStringList& paths,
              PathsHandler handler);
  void stop();

 private:
  std::unique_ptr<platform::InstanceLock> lock_;
  platform::UniqueFd listen_;
  std::string socketPath_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace player
