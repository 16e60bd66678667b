// libFuzzer target: a real RTMP session against a loopback server that does
// the handshake and then sends the input as its whole answer: the session's
// handling of the server's commands, controls and media.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rtmp/Base.h"
#include "rtmp/Session.h"

namespace {

int g_listen = -1;
std::uint16_t g_port = 0;
std::string g_out;

bool Listen() {
  g_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (g_listen < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(g_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(g_listen, 16) != 0 ||
      getsockname(g_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  g_port = ntohs(a.sin_port);
  const char* tmp = std::getenv("TMPDIR");
  g_out = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-rtmp-session-" + std::to_string(getpid()) + ".flv";
  tidepull::Timings& t = tidepull::GetTimings();
  t.statusPeriodMs = 50;
  t.retryPauseMs = 0;
  t.receiveTimeoutMs = 100;
  t.startDeadlineMs = 1000;
  t.stopBackstopMs = 5000;
  t.setReceiveBuffer = false;
  return true;
}

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

bool ReadExact(int fd, std::size_t n) {
  std::uint8_t buf[2048];
  while (n > 0) {
    if (!Readable(fd, 2000)) return false;
    const ssize_t got = recv(fd, buf, n < sizeof buf ? n : sizeof buf, 0);
    if (got <= 0) return false;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool SendAll(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Connections the session made and we did not serve (a retry) are closed.
void DrainBacklog() {
  while (Readable(g_listen, 0)) {
    const int c = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    close(c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = Listen();
  if (!ready) std::abort();
  const std::string tcUrl = "rtmp://127.0.0.1:" + std::to_string(g_port) + "/vod";
  RtmpStreamParams p{};
  p.pApp = "vod";
  p.pFlashver = "LNX 10,0,32,18";
  p.pswfURL = p.ppageURL = "";
  p.ptcURL = tcUrl.c_str();
  p.pStreamName = "clip";
  auto session = std::make_shared<tidepull::Session>();
  const std::uint8_t guid[16] = {1};
  if (session->Start(guid, p, 1, g_out.c_str()) != 0) return 0;
  if (Readable(g_listen, 2000)) {
    const int c = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      // Handshake: C0+C1 in, S0+S1+S2 out, C2 in; then the input as the server's bytes.
      std::vector<std::uint8_t> s(1 + 2 * 1536, 0);
      s[0] = 3;
      if (ReadExact(c, 1537) && SendAll(c, s.data(), s.size()) && ReadExact(c, 1536) && SendAll(c, data, size)) {
        shutdown(c, SHUT_WR);
        // Until the session is done with the bytes (it closes) or the bound passes.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::uint8_t sink[4096];
        while (std::chrono::steady_clock::now() < end && !session->IsFinal()) {
          if (Readable(c, 20) && recv(c, sink, sizeof sink, 0) <= 0) break;
        }
      }
      close(c);
    }
  }
  session->Stop();
  DrainBacklog();
  return 0;
}
