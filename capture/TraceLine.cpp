/*
 * Hands single lines of text to a function looked up at run time in a shared library. Both entry
 * points fetch the pointer through TraceProc, and a null one drops the line.
 */
#include "capture/TraceLine.h"

#include "platform/Paths.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace netscoop {
namespace {

using MagicTraceProcFn = int (*)(int, int, const char*, int, int);

MagicTraceProcFn LoadTraceProc() {
  // Absolute path beside the host program only: a bare name would search the
  // library path and the working folder.
  std::string path = platform::ProgramFolder();
  if (path.empty() || path.front() != '/') return nullptr;
  path += "libMoquin.so";
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return nullptr;
  return reinterpret_cast<MagicTraceProcFn>(dlsym(module, "MagicTraceProc"));
}

MagicTraceProcFn TraceProc() {
  static std::once_flag once;
  static MagicTraceProcFn proc = nullptr;
  // The look-up runs once per process, even with several threads tracing; a failed one is kept
  // too, so later lines make no new attempt.
  std::call_once(once, [] { proc = LoadTraceProc(); });
  return proc;
}

}  // namespace

void TraceText(std::string_view line) {
  MagicTraceProcFn proc = TraceProc();
  if (!proc) return;
  char text[512];
  // 511 leaves room for the NUL, which a string_view need not have.
  const std::size_t n = line.size() < 511 ? line.size() : 511;
  std::memcpy(text, line.data(), n);
  text[n] = 0;
  proc(1, 0, text, 0, 0);
}

void TraceLine(const char* format, ...) {
  // Checked first to spare the formatting when nothing would receive it.
  if (!TraceProc()) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  TraceText(text);
}

}  // namespace netscoop
