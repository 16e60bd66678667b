#include "rtmp/Tidepull.h"

extern "C" {

std::int32_t pzInitRTMPDownloader(RtmpStatusCallback) { return kTidepullThreadFailed; }
std::int32_t pzUninitRTMPDownloader(void) { return 0; }
std::int32_t pzStartRTMPDownload(const std::uint8_t*, const RtmpStreamParams*, std::int32_t, const char*) {
  return kTidepullFailed;
}
std::int32_t pzStartRTMPDownloadWithBuf(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                        std::int32_t) {
  return 0;
}
std::int32_t pzPauseRTMPDownload(const std::uint8_t*, std::int32_t) { return kTidepullNoSession; }
std::int32_t pzSeekRTMPDownload(const std::uint8_t*, std::uint32_t) { return kTidepullNoSession; }
std::int32_t pzStopRTMPDownload(const std::uint8_t*) { return kTidepullNoSession; }
std::int32_t pzInitRTMPSniffer(RtmpSniffCallback) { return kTidepullFailed; }
std::int32_t pzUninitRTMPSniffer(void) { return 0; }
std::int32_t pzStartRTMPSniffer(std::int32_t, const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t) {
  return kTidepullNotInitialised;
}

}  // extern "C"
