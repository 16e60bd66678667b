// HTTP candidate checks: 200 candidates through the check pool against
// `curl --parallel --parallel-max 8` over the same addresses, both against a
// server that answers each request after 50 ms.
#include "sniffer/HttpCheck.h"
#include "tests/sniffer/NetHarness.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace testnet;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TempDir dir;
  Child server = StartProgram("python3", {std::string(QW_SOURCE_DIR) + "/tests/sniffer/check_server.py", "127.0.0.1",
                                          dir.file("port"), dir.file("log")});
  // Waits up to 400 × 50 ms = 20 s for the port file to gain content. If it stays empty, atoi
  // yields 0 and the check below ends the run.
  for (int i = 0; i < 400 && ReadFile(dir.file("port")).empty(); ++i) std::this_thread::sleep_for(50ms);
  const int port = std::atoi(ReadFile(dir.file("port")).c_str());
  if (port <= 0) {
    std::printf("the test server did not start\n");
    return 1;
  }
  constexpr int kCount = 200;
  // The index makes each address distinct. The pool uses 0 to 199 and curl 1000 to 1199, so the
  // two runs never request the same one.
  auto path = [](int i) { return "/slow?ms=50&ct=video/x-flv&i=" + std::to_string(i); };

  // mu guards done, which the pool's callback raises. All three are declared before the pool, so
  // they outlive it when main returns.
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  ravelock::HttpCheckPool pool(ravelock::HttpCheckOptions{}, [&](const TSnifferReport&) {
    std::lock_guard l(mu);
    ++done;
    cv.notify_all();
  });
  const auto t0 = Clock::now();
  for (int i = 0; i < kCount; ++i) {
    auto r = MakeZeroed<TSnifferReport>();
    SetField(r.szProtocol, "HTTP");
    SetField(r.szProcoHead, "http://");
    SetField(r.szHost, "127.0.0.1:" + std::to_string(port));
    SetField(r.szUrl, path(i));
    pool.Submit(r);
  }
  {
    // The predicate is tested before sleeping, so reports that arrive early are not missed. If
    // fewer than 200 arrive, the wait ends after 60 s and that time goes into the result.
    std::unique_lock l(mu);
    cv.wait_for(l, 60s, [&] { return done == kCount; });
  }
  const double ours = std::chrono::duration<double>(Clock::now() - t0).count();

  // Eight at a time, 200 requests need 25 rounds of 50 ms, so the server's delay alone costs curl
  // about 1.25 s.
  std::vector<std::string> args = {"-s", "--parallel", "--parallel-max", "8"};
  for (int i = 0; i < kCount; ++i) {
    args.push_back("http://127.0.0.1:" + std::to_string(port) + path(1000 + i));
    // curl pairs each -o with one address, so it is repeated for every request.
    args.push_back("-o");
    args.push_back("/dev/null");
  }
  const auto t1 = Clock::now();
  RunProgram("curl", args, 120s);
  const double theirs = std::chrono::duration<double>(Clock::now() - t1).count();
  std::printf("%d checks: ours %.2f s (%d accepted), curl --parallel-max 8 %.2f s, ratio %.2f (goal <= 1.5)\n", kCount,
              ours, done, theirs, theirs > 0 ? ours / theirs : 0.0);
  pool.Shutdown(2s);
  return 0;
}
