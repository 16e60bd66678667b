// Tidepull: an RTMP client that downloads one stream per task into an FLV file
// and reports its progress every 2000 ms, plus a passive sniffer that finds the
// connect and play parameters of RTMP clients in captured traffic.
//
// Plain C entry points; every one returns an int32 result (0 success).
#pragma once

#include <cstdint>

#include "common/Records.h"

#if defined(TIDEPULL_BUILDING)
#define TIDEPULL_API __attribute__((visibility("default")))
#else
#define TIDEPULL_API
#endif

// Results of the entry points.
inline constexpr std::int32_t kTidepullOk = 0;
inline constexpr std::int32_t kTidepullFailed = 1;    // no memory, port 80/443, no stream, send failed, bad arguments
inline constexpr std::int32_t kTidepullNoBuffer = 9;  // a buffer could not be allocated
inline constexpr std::int32_t kTidepullNotInitialised = 10;  // sniffer fed before pzInitRTMPSniffer
inline constexpr std::int32_t kTidepullExists = 11;          // a download with that GUID runs already
inline constexpr std::int32_t kTidepullNoSession = 12;       // no download with that GUID
inline constexpr std::int32_t kTidepullThreadFailed = static_cast<std::int32_t>(0x80004005u);

extern "C" {

// ---- Downloader. `task` always points to the 16 GUID bytes (Guid::bytes).

// 0 when initialised (or already so); kTidepullThreadFailed when the status
// thread cannot start (the library then stays uninitialised).
TIDEPULL_API std::int32_t pzInitRTMPDownloader(RtmpStatusCallback callback);
// Stops every download and the status thread. Always 0.
TIDEPULL_API std::int32_t pzUninitRTMPDownloader(void);
// outputPath: UTF-8, NUL-terminated. The texts and option bytes of `params` are
// copied during the call. 0, 1, 9, 11 or kTidepullThreadFailed.
TIDEPULL_API std::int32_t pzStartRTMPDownload(const std::uint8_t* task, const RtmpStreamParams* params,
                                              std::int32_t connectRetries, const char* outputPath);
// Kept for the interface's sake; does nothing and returns 0.
TIDEPULL_API std::int32_t pzStartRTMPDownloadWithBuf(std::int32_t a1, std::int32_t a2, std::int32_t a3, std::int32_t a4,
                                                     std::int32_t a5, std::int32_t a6);
// pause: only the low byte is looked at. 12, 1, or the send's result.
TIDEPULL_API std::int32_t pzPauseRTMPDownload(const std::uint8_t* task, std::int32_t pause);
// 12, 1, or the send's result.
TIDEPULL_API std::int32_t pzSeekRTMPDownload(const std::uint8_t* task, std::uint32_t positionMs);
// 12, or 0 once the download is stopped and removed.
TIDEPULL_API std::int32_t pzStopRTMPDownload(const std::uint8_t* task);
// Why the download last failed (its failed status has gone out), until it is
// started again: UTF-8 in `text`, NUL-terminated and cut between characters
// to fit `size` bytes (empty when no reason was given). 0; 12 when it has not
// failed since; 1 for a null task or text, or a size below 1. The one entry
// point the status callback may call: the reason is there when the failed
// status goes out.
TIDEPULL_API std::int32_t pzGetRTMPDownloadFailure(const std::uint8_t* task, char* text, std::int32_t size);

// ---- Sniffer.

// 0 when ready (or already so); 1 when it cannot start.
TIDEPULL_API std::int32_t pzInitRTMPSniffer(RtmpSniffCallback callback);
// Always 0.
TIDEPULL_API std::int32_t pzUninitRTMPSniffer(void);
// Feeds one captured payload with its two ports. Traffic to ports 1935, 80 and
// 443 is kept per source port; destination port 0 goes into one flow keyed by
// `key`; everything else is ignored (0). 10 when not initialised; 1 when no
// flow can be had.
TIDEPULL_API std::int32_t pzStartRTMPSniffer(std::int32_t key, const std::uint8_t* payload, std::int32_t length,
                                             std::int32_t sourcePort, std::int32_t destPort);
// The same with the packet's IPv4 source and destination (network order): a
// connection is then told apart by both addresses and both ports.
TIDEPULL_API std::int32_t pzFeedRTMPSniffer(std::uint32_t sourceAddr, std::uint32_t destAddr,
                                            const std::uint8_t* payload, std::int32_t length, std::int32_t sourcePort,
                                            std::int32_t destPort);

}  // extern "C"
