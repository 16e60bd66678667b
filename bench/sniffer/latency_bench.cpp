// Detection latency: from an HTTP request leaving the client to Ravelock's
// report arriving, against the round trip of the check's own request (the
// part of the latency that is the server's). Runs in a network namespace of
// its own (root).
#include "common/OwnTraffic.h"
#include "sniffer/SocketOwner.h"
#include "tests/sniffer/QuarrowSide.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

using namespace testnet;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Connects from the host address and sends one request; the time right after the send.
int SendGet(int port, const std::string& request, Clock::time_point& sentAt) {
  const int fd = ConnectTcp("127.0.0.2", port, HostAddress());
  if (fd < 0) return -1;
  send(fd, request.data(), request.size(), 0);
  sentAt = Clock::now();
  return fd;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  setenv("QW_BIN_DIR", QW_BIN_DIR, 0);
  if (!EnterOwnNetnsForBench()) return 0;
  TempDir dir;
  const std::string root = dir.file("www");
  std::filesystem::create_directories(root);
  WriteFile(root + "/v.flv", std::string(4096, 'f'));
  auto nginx = StartNginx(dir, "127.0.0.2", root, "location / { try_files /v.flv =404; }\n");
  if (!nginx) {
    std::printf("nginx did not start\n");
    return 1;
  }
  QuarrowSide q;
  if (!q.UsePrivateCopy() || !q.HoldLock() || !q.Start() || !q.WaitCaptureReady(10s)) return 1;

  std::vector<double> detect, roundTrip;
  char buf[8192];
  for (int i = 0; i < 30; ++i) {
    // The anchor: the same kind of request, carrying the own-traffic marker,
    // from send to the first byte of the answer.
    Clock::time_point t0;
    int fd = SendGet(
        nginx->port,
        "GET /rt" + std::to_string(i) + ".flv HTTP/1.1\r\nHost: 127.0.0.2\r\n" + OwnTrafficHeader + "\r\n\r\n", t0);
    if (fd < 0) return 1;
    recv(fd, buf, sizeof buf, 0);
    roundTrip.push_back(Ms(Clock::now() - t0));
    close(fd);
    q.Read(1, 300ms);  // nothing expected; drains a stray one

    fd = SendGet(nginx->port,
                 "GET /clip" + std::to_string(i) + ".flv HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(nginx->port) +
                     "\r\n\r\n",
                 t0);
    const auto got = q.Read(1, 5s);
    const auto t1 = Clock::now();
    close(fd);
    if (got.size() == 1) detect.push_back(Ms(t1 - t0));
  }
  std::printf("detection latency (request sent -> report received), median of %zu: %.2f ms\n", detect.size(),
              Median(detect));
  std::printf("round trip of the check's request (send -> first byte), median: %.2f ms\n", Median(roundTrip));
  std::printf("latency beyond the check's round trip: %.2f ms (goal: under 50 ms)\n",
              Median(detect) - Median(roundTrip));

  // The part of it that asks the kernel who owns the request's socket.
  Clock::time_point sent;
  const int fd = SendGet(nginx->port, "GET /owner.flv HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n", sent);
  sockaddr_in me{}, peer{};
  socklen_t len = sizeof me;
  getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  len = sizeof peer;
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  ravelock::SocketOwner owners;
  std::vector<double> lookup;
  int found = 0;
  for (int i = 0; i < 1000; ++i) {
    const auto t0 = Clock::now();
    found +=
        owners.Lookup(me.sin_addr.s_addr, ntohs(me.sin_port), peer.sin_addr.s_addr, ntohs(peer.sin_port)) == getuid();
    lookup.push_back(Ms(Clock::now() - t0) * 1000);
  }
  close(fd);
  std::printf("owner look-up of a request's socket, median of 1000: %.1f us (%d found)\n", Median(lookup), found);
  return 0;
}
