#include "rtmp/Tidepull.h"
#include "sniffer/Ravelock.h"

#include <unistd.h>

int main(int argc, char** argv) {
  ravelock::RtmpSnifferApi rtmp;
  rtmp.init = [](RtmpSniffCallback cb) { return pzInitRTMPSniffer(cb); };
  rtmp.feed = [](int key, const std::uint8_t* payload, int length, int sport, int dport) {
    return pzStartRTMPSniffer(key, payload, length, sport, dport);
  };
  rtmp.uninit = [] { return pzUninitRTMPSniffer(); };
  ravelock::RavelockMain(argc, argv, rtmp);
  _exit(0);
}
