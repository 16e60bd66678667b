// Repair of a finished FLV download by the repair tool: the tool writes a
// fresh copy into a name of our own making, and only a successful run
// replaces the download.
#pragma once

#include <string>

enum class RepairResult {
  Replaced,     // the download is now the repaired copy
  ToolFailed,   // the tool failed; the download is as it was
  TimedOut,     // the tool was stopped at the time-out; the download is as it was
  NotStarted,   // the tool or the download is missing, or no output name could be made
  NotReplaced,  // the copy was made but could not take the download's place
};

// Runs `tool file output` with a unique, freshly created output file in the
// download's folder, waits at most `timeoutMs` (then kills and reaps the
// tool), and renames the output over the download only after exit code 0.
// The output file never survives a failure, and no other file is touched.
// On failure `why` (when given) gets one sentence for the user: read from the
// tool's messages when it ran and failed.
RepairResult RepairDownload(const std::string& tool, const std::string& file, int timeoutMs,
                            std::string* why = nullptr);

// The sentence for a failed run of the repair tool from what it printed
// (its banner, its messages) and its exit code.
std::string RepairToolFailure(const std::string& toolOutput, int exitCode);
