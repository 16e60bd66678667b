// The HTTP engine alone in a process of its own, for the whole-process
// comparison with `curl -o`: http_fetch PORT URL OUT downloads
// http://127.0.0.1:PORT/URL into OUT and exits 0 once the file is complete
// and closed. Linked with only the libraries the engine needs.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/HttpDownloader.h"

namespace {
std::atomic<int> gEnd{0};
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  SetEngineThumbnailMaker([](const std::string&, const std::string&) { return false; });
  auto r = MakeZeroed<TSnifferReport>();
  SetField(r.szProtocol, "HTTP");
  SetField(r.szHost, std::string("127.0.0.1:") + argv[1]);
  SetField(r.szUrl, argv[2]);
  {
    THttpDownloader e(
        "{00000000-0000-0000-0000-000000000001}",
        [](const TDownloadStatus& st) {
          if (st.code == dscFinished || st.code == dscFailed) gEnd = st.code;
        },
        false, argv[3], r);
    while (gEnd == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return gEnd == dscFinished ? 0 : 1;
}
