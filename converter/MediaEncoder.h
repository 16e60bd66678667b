// Tessaly's encoder objects over the media layer's encoder. Main thread only:
// the media layer's events are copied on its thread and queued to the main
// thread, tagged so that events of a stopped or freed encoder are dropped.
#pragma once

#include "common/Records.h"
#include "converter/Decoders.h"

#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class QObject;

// What an encoder event is to the converter, made from the media layer's
// (channel, code). The numbers are the converter's own and stay as they are.
enum class EncoderEventKind : int {
  None = 0,         // a channel or end code the converter does not know
  Progress = 1,     // channel 0
  Finished = 2,     // end code 0: the output is in place
  EndCode1 = 3,     // end code 1: ended, nothing reported
  EndCode2 = 4,     // end code 2: likewise
  Failed = 5,       // end code 3: nothing left behind
  Channel100 = 6,   // not acted on
  Progress101 = 7,  // shown as progress
  Channel110 = 8,   // not acted on
};

EncoderEventKind EventKindOf(int channel, int code);
// Finished, the two quiet ends and Failed: the run is over.
bool IsEndKind(EncoderEventKind kind);
// code div 100, at most 100.
int EventPercentOf(int code);

class TMediaEncoder {
 public:
  // sender, kind, percent, maximum, information (null for end events)
  using EventHandler = std::function<bool(TMediaEncoder*, EncoderEventKind, int, int, const media::EncodeProgress*)>;

  // `eventTarget` lives on the main thread; events are queued to it.
  explicit TMediaEncoder(QObject* eventTarget);
  virtual ~TMediaEncoder();
  TMediaEncoder(const TMediaEncoder&) = delete;
  TMediaEncoder& operator=(const TMediaEncoder&) = delete;

  // Makes the decoders and the library encoder over them. Both decoders read
  // one opened source: `source` when given, else the file opened here once.
  void Create(const std::string& path, int decoderOption, const OptionBlock& video, const OptionBlock& audio,
              std::shared_ptr<media::MediaFile> source = nullptr);

  void SetOutputFile(const std::string& path);
  void SetEncodeParam(const TEncodeParam& param);
  int Start(int option, double length, double start);
  int Pause();
  int Resume();
  int Stop(int a, int b);
  bool EnablePreview(bool on);
  bool HandleEvent(EncoderEventKind kind, int percent, int maximum, const media::EncodeProgress* info);

  media::EncoderState State() const { return state_.load(); }
  // Running or paused: a run is under way.
  bool IsActive() const;
  bool HasHandle() const { return handle_ != nullptr; }
  const TEncodeParam& Param() const { return param_; }
  // Why creating or starting failed.
  std::string LastError() const;
  media::Encoder* Library() const { return handle_.get(); }

  EventHandler OnEvent;

 protected:
  virtual void CreateOnSources(std::shared_ptr<IVideoDecoder> video, std::shared_ptr<IAudioDecoder> audio);

  std::string error_;

 private:
  QPointer<QObject> target_;
  std::unique_ptr<media::Encoder> handle_;
  TEncodeParam param_ = MakeZeroed<TEncodeParam>();
  std::shared_ptr<IVideoDecoder> video_;
  std::shared_ptr<IAudioDecoder> audio_;
  std::atomic<media::EncoderState> state_{media::EncoderState::Idle};
  std::atomic<bool> stopping_{false};
  // Cleared on the main thread when the run's events must no longer arrive.
  std::shared_ptr<std::atomic<bool>> live_;
};

class TMediaProcessEncoder : public TMediaEncoder {
 public:
  TMediaProcessEncoder(QObject* eventTarget, const PictureSizeRecord* size, double videoRate, int sampleRate,
                       int channels, int bits, int flvFlag);
  std::shared_ptr<TVideoMediaProcessor> VideoProcessor() const { return videoProcessor_; }
  std::shared_ptr<TAudioMediaProcessor> AudioProcessor() const { return audioProcessor_; }

 protected:
  void CreateOnSources(std::shared_ptr<IVideoDecoder> video, std::shared_ptr<IAudioDecoder> audio) override;

 private:
  std::shared_ptr<TAudioMediaProcessor> audioProcessor_;
  std::shared_ptr<TVideoMediaProcessor> videoProcessor_;
  PictureSizeRecord size_;
  bool hasSize_ = false;
  double videoRate_ = -1.0;
  int sampleRate_ = 0;
  int channels_ = 0;
  int bits_ = 16;
  int flvFlag_ = 0;
};
