// Where the program and its per-user runtime files live.
#pragma once

#include <string>

namespace platform {

// The running program file; empty when it cannot be read. The one place that
// asks the kernel: libraries loaded into other hosts want the host's folder too.
std::string ProgramPath();

// Folder of the running program, with a trailing '/'; "./" when unknown.
std::string ProgramFolder();

// Folder beside which Config.xml, Sys.dat, Skin/, Languages/, Thumbnail/,
// Temp/ and TaskList.xml live. The program folder unless overridden (tests).
std::string AppFolder();
void SetAppFolderForTesting(const std::string& folder);  // empty restores the default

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

// Per-user runtime folder, trailing '/': $XDG_RUNTIME_DIR when it is a private
// folder of ours, else "quarrow-runtime" in the user's cache folder
// ($XDG_CACHE_HOME or ~/.cache), a place no other user can create it first,
// made 0700 and used only when it is our own real folder. Either is taken by
// its real path, and only when no other user can change a folder above it
// (each is ours or root's, open to others only when sticky, as /tmp). Empty
// when no safe folder can be had; `why` then says why.
std::string RuntimeFolder(std::string* why = nullptr);

}  // namespace platform
