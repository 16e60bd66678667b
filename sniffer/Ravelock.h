// The sniffer program's body: arguments, the parser, the capture and the
// poll of Quarrow's instance lock.
#pragma once

#include "sniffer/ParseNetPackage.h"

#include <string_view>

namespace ravelock {

// The report descriptor from the first argument: a plain decimal number,
// else 0.
int ParseReportFd(std::string_view arg);

// The exit code when no device can be captured (say the capture capability
// is missing): restarting the program cannot change that by itself.
inline constexpr int kExitCannotCapture = 3;
// How long the devices may take to open.
inline constexpr unsigned kReadyWaitMs = 5000;
// The instance lock is looked at this often even while its folder's watch
// says nothing.
inline constexpr int kLockLookMs = 60000;

// Runs the program; returns the exit code when it is to end: 0, or
// kExitCannotCapture. The caller ends the process with _exit, so threads
// still inside a bounded wait cannot hold it up.
int RavelockMain(int argc, char** argv, const RtmpSnifferApi& rtmp);

}  // namespace ravelock
