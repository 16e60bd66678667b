// The RTMP download engine: hands the task to Tidepull, which connects,
// plays and writes the FLV file on its own threads.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/Guid.h"
#include "core/DownloadEngine.h"

class TRtmpDownloader : public TDownLoadBase {
 public:
  // Starts at once.
  TRtmpDownloader(std::string id, EngineStatusSink callback, std::string outputPath, const TRtmpStreamInfo& info);
  ~TRtmpDownloader() override;

  std::string GetTaskID() const override;
  // A task ID that is not a GUID, or a start Tidepull refuses, sends dscFailed.
  void Start() override;
  void Stop() override;

  // On each request until one picture was made; the wait runs on a helper
  // thread and at most one runs per task. dscThumbnail goes through the callback.
  void MakeThumbnail();

  bool Running() const { return running_; }
  // Why the download failed: a start Tidepull refused, or Tidepull's reason
  // for the session's failed status; empty when it has not failed.
  std::string Failure() const override;
  // The parameters a start hands to Tidepull; they point into `info`.
  static RtmpStreamParams BuildParams(const TRtmpStreamInfo& info);

 private:
  struct Thumb {
    std::atomic<bool> made{false};
    std::atomic<bool> pending{false};
  };
  TRtmpStreamInfo info_;
  std::string id_;
  std::string path_;
  EngineStatusSink callback_;
  bool running_ = false;
  std::string startFailure_;
  std::shared_ptr<Thumb> thumb_ = std::make_shared<Thumb>();
};
