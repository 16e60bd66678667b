#include "core/PlayerHandOver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "common/WideFileUtils.h"
#include "outside/log/PZLog.h"
#include "platform/Fd.h"
#include "platform/Paths.h"
#include "platform/Process.h"

std::string PlayerRendezvousPath() {
  const std::string folder = platform::RuntimeFolder();
  return folder.empty() ? std::string() : folder + std::string(kPlayerRendezvousName);
}

PlayerTarget DefaultPlayerTarget() {
  return {PlayerRendezvousPath(), platform::ProgramFolder() + std::string(kPlayerProgram)};
}

namespace {

constexpr int kAckTimeoutMs = 5000;

enum class HandOver { NoPlayer, Sent, Failed };

HandOver SendToRunningPlayer(std::string_view list, const std::string& rendezvous, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (rendezvous.empty() || rendezvous.size() >= sizeof addr.sun_path) return HandOver::NoPlayer;
  std::memcpy(addr.sun_path, rendezvous.data(), rendezvous.size());
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return HandOver::NoPlayer;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return HandOver::NoPlayer;

  auto fail = [error](const std::string& why) {
    PZLog(why);
    if (error) *error = why;
    return HandOver::Failed;
  };
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    return fail("The player socket belongs to another user");
  }
  const timeval tv{kAckTimeoutMs / 1000, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string message(list);
  message.push_back('\0');
  if (::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
    return fail("Could not hand the files to the running player: " + std::string(std::strerror(errno)));
  }
  pollfd p{fd.get(), POLLIN, 0};
  char ack = 0;
  if (::poll(&p, 1, kAckTimeoutMs) != 1 || ::recv(fd.get(), &ack, 1, 0) != 1) {
    return fail("The running player did not confirm the hand-over");
  }
  return HandOver::Sent;
}

// Started players are reaped once they end; none is ever killed.
std::mutex g_playersMutex;
std::vector<platform::ChildProcess> g_players;

}  // namespace

bool SendPathToPlayer(std::string_view list, const std::string& rendezvous) {
  if (list.empty()) return false;
  return SendToRunningPlayer(list, rendezvous, nullptr) == HandOver::Sent;
}

bool PlayInExternalPlayer(std::string_view list, std::string* error, const PlayerTarget& target) {
  if (list.empty()) return false;
  switch (SendToRunningPlayer(list, target.rendezvous, error)) {
    case HandOver::Sent: return true;
    case HandOver::Failed: return false;
    case HandOver::NoPlayer: break;
  }
  if (::access(target.program.c_str(), X_OK) != 0) {
    const std::string why = "No player is installed: " + target.program + " is missing";
    PZLog(why);
    if (error) *error = why;
    return false;
  }
  platform::SpawnOptions options;
  options.program = target.program;
  const std::u16string wide = Utf8ToWide(list);
  std::u16string arg;
  for (const char16_t* p = WideGetParamStr(wide.c_str(), arg); !arg.empty(); p = WideGetParamStr(p, arg)) {
    options.args.push_back(WideToUtf8(arg));
  }
  std::string why;
  std::optional<platform::ChildProcess> child = platform::Spawn(options, &why);
  if (!child) {
    why = "Could not start the player " + target.program + ": " + why;
    PZLog(why);
    if (error) *error = why;
    return false;
  }
  std::lock_guard lock(g_playersMutex);
  std::erase_if(g_players, [](platform::ChildProcess& c) { return !c.running(); });
  g_players.push_back(std::move(*child));
  return true;
}
