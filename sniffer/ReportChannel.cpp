/*
 * Sends URL and RTMP reports, one whole record at a time, over the descriptor given to the
 * constructor. Both public calls take the report lock before SendLocked, so records from different
 * threads go out one after another. A failed send is counted and logged, and exceptions stop here
 * instead of reaching the calling thread.
 */
#include "sniffer/ReportChannel.h"

#include "outside/log/PZLog.h"
#include "sniffer/Recognise.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ravelock {

ReportChannel::ReportChannel(int fd, int sendTimeoutMs) : fd_(fd) {
  if (fd_ >= 0) {
    // A receiver that hangs must not hold the report lock (and with it the
    // worker and the RTMP sniffer) for ever.
    timeval tv{sendTimeoutMs / 1000, (sendTimeoutMs % 1000) * 1000};
    // 1500 ms becomes 1 s and 500000 µs. A timeout of 0 would mean waiting without limit.
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
}

// The caller must hold reportMu_. Without a receiver neither counter moves.
void ReportChannel::SendLocked(const TSnifferReport& r) {
  if (fd_ < 0) return;
  int error = 0;
  if (platform::SendExact(fd_, &r, sizeof r, &error)) {
    ++sent_;
    return;
  }
  ++dropped_;
  PZLog(std::string_view(std::string("report dropped: ") + (error != 0 ? std::strerror(error) : "short send")));
}

void ReportChannel::ReportUrl(TSnifferReport r) {
  try {
    std::lock_guard lock(reportMu_);
    const std::string url = std::string(Trim(ResetBeginParam(Trim(FieldView(r.szUrl)))));
    // An address that is too long leaves szUrl as it came, and the report is still sent.
    if (url.size() <= 520) SetField(r.szUrl, url);
    SendLocked(r);
  } catch (...) {
  }
}

TSnifferReport MakeRtmpReport(const RtmpStreamParams& p) {
  auto r = MakeZeroed<TSnifferReport>();
  // Missing strings become empty text, since a string_view must not be built from a null pointer.
  auto text = [](const char* s) { return std::string_view(s ? s : ""); };
  SetField(r.szFileExt, ".flv");
  SetField(r.szProtocol, "RTMP");
  SetField(r.szDestPort, std::to_string(p.nDstPort));
  SetField(r.szHost, text(p.ptcURL));
  SetField(r.szUrl, text(p.pStreamName));
  SetField(r.rtmp.pApp, text(p.pApp));
  SetField(r.rtmp.pFlashver, text(p.pFlashver));
  SetField(r.rtmp.pswfURL, text(p.pswfURL));
  SetField(r.rtmp.ptcURL, text(p.ptcURL));
  SetField(r.rtmp.ppageURL, text(p.ppageURL));
  SetField(r.rtmp.pStreamName, text(p.pStreamName));
  std::int32_t count = p.cbOptionInfo;
  if (count < 0 || !p.pOptionInfo) count = 0;
  // Cut to the field's size so the copy stays in bounds; cbOptionInfo then gives the bytes really
  // copied, not the count that came in.
  if (count > static_cast<std::int32_t>(sizeof r.rtmp.pOptionInfo)) count = sizeof r.rtmp.pOptionInfo;
  if (count > 0) std::memcpy(r.rtmp.pOptionInfo, p.pOptionInfo, count);
  r.rtmp.cbOptionInfo = count;
  r.rtmp.nDstPort = p.nDstPort;
  r.rtmp.nReserved = p.nReserved;
  return r;
}

void ReportChannel::ReportRtmp(const RtmpStreamParams* p) {
  if (!p || fd_ < 0) return;
  try {
    std::lock_guard lock(reportMu_);
    SendLocked(MakeRtmpReport(*p));
  } catch (...) {
  }
}

}  // namespace ravelock
