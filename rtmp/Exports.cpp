// The library's entry points over the process-wide downloader and sniffer.
#include <cstring>
#include <mutex>
#include <string>

#include "rtmp/Downloader.h"
#include "rtmp/Sniffer.h"
#include "rtmp/Text.h"
#include "rtmp/Tidepull.h"

namespace {

// Both live for the whole process: a thread that outlived its stop may still
// look at them.
tidepull::Downloader& TheDownloader() {
  // Allocated and not deleted, so no destructor runs at process exit while a thread may still be
  // using the object.
  static auto* d = new tidepull::Downloader();
  return *d;
}

tidepull::Sniffer& TheSniffer() {
  static auto* s = new tidepull::Sniffer();
  return *s;
}

// Serialises set-up and tear-down. Downloader::Init lets go of its own lock between testing and
// setting its flag, so two overlapping calls could otherwise both start the status thread.
std::mutex& LifeMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

extern "C" {

std::int32_t pzInitRTMPDownloader(RtmpStatusCallback callback) {
  std::lock_guard<std::mutex> lock(LifeMutex());
  return TheDownloader().Init(callback);
}

std::int32_t pzUninitRTMPDownloader(void) {
  std::lock_guard<std::mutex> lock(LifeMutex());
  TheDownloader().Uninit();
  return 0;
}

std::int32_t pzStartRTMPDownload(const std::uint8_t* task, const RtmpStreamParams* params, std::int32_t connectRetries,
                                 const char* outputPath) {
  return TheDownloader().Start(task, params, connectRetries, outputPath);
}

// Ignores its six arguments and reports success without starting anything.
std::int32_t pzStartRTMPDownloadWithBuf(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                        std::int32_t) {
  return 0;
}

std::int32_t pzPauseRTMPDownload(const std::uint8_t* task, std::int32_t pause) {
  // Just the low byte decides: 1 pauses, while 0 and 0x100 both resume.
  return TheDownloader().Pause(task, (pause & 0xFF) != 0);
}

std::int32_t pzSeekRTMPDownload(const std::uint8_t* task, std::uint32_t positionMs) {
  return TheDownloader().Seek(task, positionMs);
}

std::int32_t pzStopRTMPDownload(const std::uint8_t* task) { return TheDownloader().Stop(task); }

// The size counts the terminating zero, so a size of 1 yields an empty string. A longer reason is
// shortened to fit and the call still returns kTidepullOk; kTidepullNoSession means that no reason
// is kept for this GUID.
std::int32_t pzGetRTMPDownloadFailure(const std::uint8_t* task, char* text, std::int32_t size) {
  if (!task || !text || size < 1) return kTidepullFailed;
  std::string why;
  if (!TheDownloader().Failure(task, why)) return kTidepullNoSession;
  const std::size_t n = tidepull::Utf8FitLength(why, static_cast<std::size_t>(size) - 1);
  std::memcpy(text, why.data(), n);
  text[n] = '\0';
  return kTidepullOk;
}

std::int32_t pzInitRTMPSniffer(RtmpSniffCallback callback) {
  std::lock_guard<std::mutex> lock(LifeMutex());
  return TheSniffer().Init(callback);
}

std::int32_t pzUninitRTMPSniffer(void) {
  std::lock_guard<std::mutex> lock(LifeMutex());
  TheSniffer().Uninit();
  return 0;
}

std::int32_t pzStartRTMPSniffer(std::int32_t key, const std::uint8_t* payload, std::int32_t length,
                                std::int32_t sourcePort, std::int32_t destPort) {
  // Needs no LifeMutex, which guards only set-up and tear-down; the same goes for the download
  // calls above.
  return TheSniffer().Feed(key, payload, length, sourcePort, destPort);
}

std::int32_t pzFeedRTMPSniffer(std::uint32_t sourceAddr, std::uint32_t destAddr, const std::uint8_t* payload,
                               std::int32_t length, std::int32_t sourcePort, std::int32_t destPort) {
  return TheSniffer().FeedFlow(sourceAddr, destAddr, payload, length, sourcePort, destPort);
}

}  // extern "C"
