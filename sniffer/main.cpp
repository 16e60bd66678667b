/*
 * Passes the command line and three forwarding RTMP callbacks to RavelockMain and exits with its
 * result.
 */
#include "rtmp/Tidepull.h"
#include "sniffer/Ravelock.h"

#include <unistd.h>

int main(int argc, char** argv) {
  ravelock::RtmpSnifferApi rtmp;
  rtmp.init = [](RtmpSniffCallback cb) { return pzInitRTMPSniffer(cb); };
  rtmp.feed = [](std::uint32_t src, std::uint32_t dst, const std::uint8_t* payload, int length, int sport, int dport) {
    return pzFeedRTMPSniffer(src, dst, payload, length, sport, dport);
  };
  rtmp.uninit = [] { return pzUninitRTMPSniffer(); };
  // _exit skips atexit handlers and static destructors.
  _exit(ravelock::RavelockMain(argc, argv, rtmp));
}
