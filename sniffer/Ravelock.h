// The sniffer program's body: arguments, the capture tries, the parser and
// the poll of Quarrow's instance lock.
#pragma once

#include "sniffer/ParseNetPackage.h"

#include <string_view>

namespace ravelock {

// The report descriptor from the first argument: a plain decimal number,
// else 0.
int ParseReportFd(std::string_view arg);

// Runs the program; returns when it is to end. The caller ends the process
// with _exit(0), so threads still inside a bounded wait cannot hold it up.
int RavelockMain(int argc, char** argv, const RtmpSnifferApi& rtmp);

}  // namespace ravelock
