#include "outside/player/HandOver.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/WideFileUtils.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"
#include "platform/Rendezvous.h"

namespace player {

namespace {

// Quarrow waits this long for the answer; a forwarding instance does too.
constexpr std::chrono::milliseconds kAckTimeout(5000);
// A holder that has just taken the lock may not listen yet.
constexpr std::chrono::milliseconds kListenerGrace(3000);
// How often the listener looks at its stop flag.
constexpr std::chrono::milliseconds kPoll(100);
// A list far longer than any hand-over; a longer message is cut.
constexpr std::size_t kMaxMessage = 1 << 20;

}  // namespace

std::string HandOverSocketPath() {
  const std::string folder = platform::RuntimeFolder();
  return folder.empty() ? std::string() : folder + kHandOverName;
}

QStringList ParseHandOver(const std::string& message) {
  const std::string text = message.substr(0, message.find('\0'));
  const std::u16string wide = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdU16String();
  QStringList paths;
  const char16_t* p = wide.c_str();
  std::u16string param;
  while (*p != 0) {
    p = WideGetParamStr(p, param);
    if (!param.empty()) paths << QString::fromStdU16String(param);
  }
  return paths;
}

std::string MakeHandOver(const QStringList& paths) {
  std::string message;
  for (const QString& path : paths) message += " \"" + path.toStdString() + "\"";
  message.push_back('\0');
  return message;
}

HandOverServer::~HandOverServer() { stop(); }

HandOverServer::Start HandOverServer::start(const std::string& lockName, const std::string& socketPath,
                                            const QStringList& paths, PathsHandler handler) {
  if (socketPath.empty()) return Start::kFailed;
  lock_ = platform::InstanceLock::TryAcquire(lockName);
  if (!lock_) {
    // Started again without files: the running player comes to the front.
    if (paths.isEmpty()) return platform::InstanceLock::RequestActivate(lockName) ? Start::kForwarded : Start::kFailed;
    const std::string message = MakeHandOver(paths);
    const auto until = std::chrono::steady_clock::now() + kListenerGrace;
    for (;;) {
      const platform::RendezvousResult r =
          platform::RendezvousSend(socketPath, message.data(), message.size(), kAckTimeout);
      if (r.kind == platform::RendezvousResult::kSent) return Start::kForwarded;
      if (r.kind != platform::RendezvousResult::kNoListener || std::chrono::steady_clock::now() >= until)
        return Start::kFailed;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Only the holder gets here, so replacing a stale socket cannot take the
  // name from a live player.
  listen_ = platform::RendezvousListen(socketPath);
  if (!listen_) {
    lock_.reset();
    return Start::kFailed;
  }
  socketPath_ = socketPath;
  stopping_ = false;
  if (handler) lock_->setActivateHandler([handler] { handler({}); });
  thread_ = std::thread([this, handler = std::move(handler)] {
    while (!stopping_.load()) {
      std::optional<std::string> message = platform::RendezvousTakeOne(listen_.get(), kMaxMessage, kPoll);
      if (!message) continue;
      QStringList got = ParseHandOver(*message);
      if (!got.isEmpty() && handler) handler(got);
    }
  });
  return Start::kHolder;
}

void HandOverServer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_) {
    // The name is ours while we hold the lock; the next holder binds afresh.
    ::unlink(socketPath_.c_str());
    listen_.reset();
  }
  lock_.reset();
}

}  // namespace player
