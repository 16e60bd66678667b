// The folder rule: a folder is trusted with the user's files (a download
// folder of an earlier run, the cache folder the runtime folder goes in) only
// when no other account can change what it holds or what its path leads to.
#pragma once

#include <string>

namespace platform {

// Whether no account but ours or root's can change what `folder` holds or
// put another folder in its place. Every entry on the way is checked: each
// folder and link as written and each one a link leads to must be ours or
// root's (a link's owner can point it anywhere), a folder above it open to no
// one else unless sticky (as /tmp, where others cannot move away what is not
// theirs), and the folder itself open to no one else at all. A folder its
// group can write counts as open, whatever the group: no account list can
// be read whole to show that no one else has it, as a primary group or not.
// Gives the folder's real path, without a trailing '/'; empty, with `why`
// naming the entry at fault, when not.
std::string OnlyUsOrRootCanChange(const std::string& folder, std::string* why = nullptr);

}  // namespace platform
