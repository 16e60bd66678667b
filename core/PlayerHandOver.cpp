/*
 * Passes a quoted list of paths to a player, trying one that already runs before starting a new
 * process. SendToRunningPlayer sorts the socket's answer into three cases, and only NoPlayer lets
 * PlayInExternalPlayer go on to spawn. A send that failed ends the attempt with a logged reason.
 * Processes started here are kept in one list under a mutex.
 */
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
#include "platform/Rendezvous.h"

std::string PlayerRendezvousPath() {
  const std::string folder = platform::RuntimeFolder();
  // Without a runtime folder the path stays empty; the bare name would mean a file in the current
  // directory.
  return folder.empty() ? std::string() : folder + std::string(kPlayerRendezvousName);
}

PlayerTarget DefaultPlayerTarget() {
  return {PlayerRendezvousPath(), platform::ProgramFolder() + std::string(kPlayerProgram)};
}

namespace {

constexpr int kAckTimeoutMs = 5000;

enum class HandOver { NoPlayer, Sent, Failed };

HandOver SendToRunningPlayer(std::string_view list, const std::string& rendezvous, std::string* error) {
  auto fail = [error](const std::string& why) {
    PZLog(why);
    if (error) *error = why;
    return HandOver::Failed;
  };
  std::string message(list);
  message.push_back('\0');  // the terminating NUL travels too
  const platform::RendezvousResult r =
      platform::RendezvousSend(rendezvous, message.data(), message.size(), std::chrono::milliseconds(kAckTimeoutMs));
  switch (r.kind) {
    case platform::RendezvousResult::kNoListener:
      return HandOver::NoPlayer;
    case platform::RendezvousResult::kSent:
      return HandOver::Sent;
    case platform::RendezvousResult::kOtherUser:
      return fail("The player socket belongs to another user");
    case platform::RendezvousResult::kSendFailed:
      return fail("Could not hand the files to the running player: " + std::string(std::strerror(r.error)));
    case platform::RendezvousResult::kNoAck:
      break;
  }
  // No confirmation counts as Failed, not NoPlayer: the list may have arrived, and starting a
  // second player could then open the same files twice.
  return fail("The running player did not confirm the hand-over");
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
    case HandOver::Sent:
      return true;
    case HandOver::Failed:
      return false;
    case HandOver::NoPlayer:
      break;
  }
  // Checked ahead of the spawn so that an absent program gets its own message; a file this user
  // may not execute ends here too.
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
  // Each path becomes one argument, converted back to UTF-8. The loop ends at the first empty
  // argument, so a list of blanks adds none.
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
  // The sweep runs only when another player has started, so a child that ended stays in the list
  // until then.
  std::erase_if(g_players, [](platform::ChildProcess& c) { return !c.running(); });
  g_players.push_back(std::move(*child));
  return true;
}
