// The FLV picker's check that a file's video can be decoded, and the media
// length the preview shows. Every open goes through the media layer's
// guarded local open with a deadline and an abort flag, so a probe that runs
// too long ends by itself; no thread is ever killed. ProbeFlv runs on any
// thread; TFlvProbeBatch runs a list of probes on a thread of its own and
// reports to the thread that made it.
#pragma once

#include <QObject>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/FlvScan.h"
#include "outside/media/Media.h"

struct TFlvProbeResult {
  enum Outcome { Decodable, NoVideo, Failed, TimedOut, Cancelled };
  Outcome outcome = Failed;
  bool hasVideo = false;
  bool hasAudio = false;
  double duration = 0.0;  // seconds from the media layer; 0 when unknown
  std::string error;
};

// How long one probe may take.
constexpr std::chrono::milliseconds kProbeTimeout{5000};

// Opens `path` and decodes its first video frame. An audio-only file is
// NoVideo and never asked for video information.
TFlvProbeResult ProbeFlv(const std::string& path, std::chrono::milliseconds timeout = kProbeTimeout,
                         media::AbortFlag abort = {});

// Probes the chosen files one by one; a file that fails or runs out of time
// is dropped alone and the rest go on.
class TFlvProbeBatch : public QObject {
  Q_OBJECT
 public:
  // `pathOf` gives the file to probe for a record (a cache body is probed
  // through a copy of its own); it runs on the worker thread.
  TFlvProbeBatch(TFileInfoNodeArray files, std::function<std::string(const TFileInfoNode&)> pathOf,
                 std::chrono::milliseconds timeout = kProbeTimeout, QObject* parent = nullptr);
  ~TFlvProbeBatch() override;  // cancels and joins
  void Start();
  void Cancel();
  // A file left out and the probe's answer; a body that could not be copied
  // out to be probed is Failed with an empty error.
  struct Refusal {
    TFileInfoNode node;
    TFlvProbeResult result;
  };
  // The decodable files and those left out, in order; read after Finished.
  const TFileInfoNodeArray& Kept() const { return kept_; }
  const std::vector<Refusal>& Refused() const { return refused_; }
  int Dropped() const { return int(refused_.size()); }

 signals:
  void Progress(int done, int total);
  void Finished(bool cancelled);

 private:
  TFileInfoNodeArray files_, kept_;
  std::function<std::string(const TFileInfoNode&)> pathOf_;
  std::chrono::milliseconds timeout_;
  media::AbortFlag abort_ = media::MakeAbortFlag();
  std::vector<Refusal> refused_;
  std::thread thread_;
};
