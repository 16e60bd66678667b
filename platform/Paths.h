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

// Per-user runtime folder, trailing '/': $XDG_RUNTIME_DIR when it is a private
// folder of ours, else "quarrow-runtime" in the user's cache folder
// ($XDG_CACHE_HOME or ~/.cache), a place no other user can create it first,
// made 0700 and used only when it is our own real folder. Either is taken by
// its real path, and only when no other user can change a folder above it
// (each is ours or root's, open to others only when sticky, as /tmp). Empty
// when no safe folder can be had; `why` then says why.
std::string RuntimeFolder(std::string* why = nullptr);

}  // namespace platform
