#include "core/RtmpDownloader.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "outside/log/PZLog.h"
#include "rtmp/Tidepull.h"

namespace {

// The most room a failure's reason is asked with: a server's words, which
// an RTMP message of up to 16 MiB could carry, need not be read whole.
constexpr std::size_t kMaxReason = 64 << 10;

}  // namespace

TRtmpDownloader::TRtmpDownloader(std::string id, EngineStatusSink callback, std::string outputPath,
                                 const TRtmpStreamInfo& info)
    : info_(info), id_(std::move(id)), path_(std::move(outputPath)), callback_(std::move(callback)) {
  Start();
}

TRtmpDownloader::~TRtmpDownloader() { Stop(); }

std::string TRtmpDownloader::GetTaskID() const { return id_; }

RtmpStreamParams TRtmpDownloader::BuildParams(const TRtmpStreamInfo& info) {
  RtmpStreamParams p{};
  p.pApp = info.pApp;
  p.pFlashver = info.pFlashver;
  p.pswfURL = info.pswfURL;
  p.ptcURL = info.ptcURL;
  p.ppageURL = info.ppageURL;
  p.pStreamName = info.pStreamName;
  p.pOptionInfo = info.pOptionInfo;
  // The count may come from a file: never past the bytes the record holds.
  p.cbOptionInfo = std::clamp<std::int32_t>(info.cbOptionInfo, 0, static_cast<std::int32_t>(sizeof info.pOptionInfo));
  p.nDstPort = static_cast<std::uint16_t>(info.nDstPort & 0xFFFF);
  p.nReserved = static_cast<std::uint16_t>(info.nReserved & 0xFFFF);
  return p;
}

void TRtmpDownloader::Start() {
  if (running_) return;
  TRtmpStreamInfo info = info_;
  auto term = [](auto& arr) { arr[sizeof(arr) - 1] = 0; };
  term(info.pApp);
  term(info.pFlashver);
  term(info.pswfURL);
  term(info.ptcURL);
  term(info.ppageURL);
  term(info.pStreamName);
  const RtmpStreamParams params = BuildParams(info);
  const std::optional<Guid> guid = GuidFromString(id_);
  const std::int32_t result =
      guid ? pzStartRTMPDownload(guid->bytes.data(), &params, 1, path_.c_str()) : kTidepullFailed;
  if (result == kTidepullOk) {
    running_ = true;
    return;
  }
  startFailure_ = guid ? "Tidepull refused it (" + std::to_string(result) + ")" : "the task ID is not a GUID";
  PZLog("RTMP download " + path_ + " could not start: " + startFailure_);
  // The row would otherwise show a download that never runs.
  const TDownloadStatus st = taskrec::MakeStatus(id_, dscFailed);
  if (callback_) callback_(st);
}

std::string TRtmpDownloader::Failure() const {
  if (!startFailure_.empty()) return startFailure_;
  const std::optional<Guid> guid = GuidFromString(id_);
  if (!guid) return {};
  // Tidepull cuts a reason that does not fit its room: while the answer may
  // have been cut, ask again with more room.
  for (std::size_t size = 1024;; size *= 4) {
    std::string why(size, '\0');
    if (pzGetRTMPDownloadFailure(guid->bytes.data(), why.data(), std::int32_t(size)) != kTidepullOk) return {};
    why.resize(std::strlen(why.c_str()));
    if ((!why.empty() && why.size() + 4 < size) || size >= kMaxReason) return why;
  }
}

void TRtmpDownloader::Stop() {
  if (!running_) return;
  const std::optional<Guid> guid = GuidFromString(id_);
  if (guid && pzStopRTMPDownload(guid->bytes.data()) == kTidepullOk) running_ = false;
}

void TRtmpDownloader::MakeThumbnail() {
  if (thumb_->made.load() || thumb_->pending.exchange(true)) return;
  std::thread([thumb = thumb_, video = path_, image = EngineThumbnailPath(id_), id = id_, cb = callback_] {
    if (MakeEngineThumbnail(video, image)) {
      thumb->made = true;
      const TDownloadStatus st = taskrec::MakeStatus(id, dscThumbnail);
      if (cb) cb(st);
    }
    thumb->pending = false;
  }).detach();
}
