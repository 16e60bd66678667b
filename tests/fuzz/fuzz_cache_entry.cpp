// libFuzzer target: the picker's readers of browser cache entries (Firefox's
// cache2 and Chromium's simple cache), on the input written as an entry file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/BrowserCaches.h"

namespace {
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  g_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-cache-entry-" + std::to_string(getpid());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  for (const bool firefox : {true, false}) {
    TFileInfoNode node;
    const bool ok = firefox ? ReadFirefoxCacheEntry(g_path, node) : ReadChromiumCacheEntry(g_path, node);
    // What is offered lies inside the file.
    if (ok && (node.BodyOffset < 0 || node.Size < 3 || node.BodyOffset + node.Size > std::int64_t(size)))
      __builtin_trap();
  }
  return 0;
}
