// How Quarrow starts the converter: the program path and its argument vector
// (no shell, no quoting), and the same arguments as one quoted text for logs.
// Both programs use these, so the two sides cannot disagree on the order.
#pragma once

#include <string>
#include <vector>

inline constexpr char kConverterProgramName[] = "Tessaly";
inline constexpr char kConverterWindowlessMode[] = "C";
// Arguments after the program name; fewer end the converter at once.
inline constexpr int kConverterArgCount = 5;

struct ConverterPipes {
  std::string job;
  std::string control;
  std::string extra;
};

// `programFolder` + "Tessaly"; the folder must be absolute (never a PATH search).
std::string ConverterProgramPath(const std::string& programFolder);
// {job, control, extra, host handle in decimal, "C"}: argv[1..5].
std::vector<std::string> ConverterArguments(const ConverterPipes& pipes, long long hostHandle);
// `" " "<job>" "<control>" "<extra>" "<handle>" "C"`: the text form, for the log.
std::string ConverterCommandLine(const ConverterPipes& pipes, long long hostHandle);
