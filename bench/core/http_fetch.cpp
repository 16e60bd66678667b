// The HTTP engine alone in a process of its own, for the whole-process
// comparison with `curl -o`: http_fetch PORT URL OUT downloads
// http://127.0.0.1:PORT/URL into OUT and exits 0 once the file is complete
// and closed. Built from the engine's own sources, so the process loads what
// the engine uses (libcurl, the log) and neither the media layer nor Qt.
#include <atomic>
#include <cstdlib>
#include <string>

#include "core/HttpDownloader.h"

namespace {
std::atomic<int> gEnd{0};
}

// The engine's thumbnail step makes no picture here: the comparison with
// curl counts the transfer alone.
bool MakeEngineThumbnail(const std::string&, const std::string&) { return false; }
std::string EngineThumbnailPath(const std::string& id) { return id + ".jpg"; }

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto r = MakeZeroed<TSnifferReport>();
  SetField(r.szProtocol, "HTTP");
  SetField(r.szHost, std::string("127.0.0.1:") + argv[1]);
  SetField(r.szUrl, argv[2]);
  {
    THttpDownloader e(
        "{00000000-0000-0000-0000-000000000001}",
        [](const TDownloadStatus& st) {
          if (st.code != dscFinished && st.code != dscFailed) return;
          gEnd = st.code;
          gEnd.notify_one();
        },
        false, argv[3], r);
    gEnd.wait(0);
  }
  return gEnd == dscFinished ? 0 : 1;
}
