/*
 * Builds the converter's path and arguments; the text form is made from the same vector, so both
 * keep one order.
 */
#include "common/ConverterCommandLine.h"

std::string ConverterProgramPath(const std::string& programFolder) {
  std::string path = programFolder;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + kConverterProgramName;
}

std::vector<std::string> ConverterArguments(const ConverterPipes& pipes, long long hostHandle) {
  return {pipes.job, pipes.control, pipes.extra, std::to_string(hostHandle), kConverterWindowlessMode};
}

std::string ConverterCommandLine(const ConverterPipes& pipes, long long hostHandle) {
  // A quoted blank stands where the program name would be.
  std::string text = "\" \"";
  for (const std::string& arg : ConverterArguments(pipes, hostHandle)) text += " \"" + arg + "\"";
  return text;
}
