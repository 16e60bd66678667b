// Hands finished downloads to the player program: to a running player over
// its rendezvous socket, else by starting the player with the paths.
// Any thread.
#pragma once

#include <string>
#include <string_view>

// A running player listens on a SOCK_SEQPACKET socket of this name in the
// per-user runtime folder; it takes the list with its NUL as one message and
// answers with one byte once it has handled it.
inline constexpr std::string_view kPlayerRendezvousName = "TFrmPlayer.Pellucine Player";
inline constexpr std::string_view kPlayerProgram = "VEDevaru";
std::string PlayerRendezvousPath();

struct PlayerTarget {
  std::string rendezvous;  // socket path of a running player
  std::string program;     // the player program started otherwise
};
PlayerTarget DefaultPlayerTarget();

// Sends the list (each path in double quotes, separated by blanks) to a
// running player; true once it acknowledged.
bool SendPathToPlayer(std::string_view list, const std::string& rendezvous = PlayerRendezvousPath());
// Hands the list to a running player, else starts the player program with
// the paths as arguments (no shell). False with a reason when neither works,
// for instance when no player is installed. An empty list does nothing.
bool PlayInExternalPlayer(std::string_view list, std::string* error = nullptr,
                          const PlayerTarget& target = DefaultPlayerTarget());
