// Tessaly's encoder objects over the media layer's encoder. Main thread only:
// the media layer's events are copied on its thread and queued to the main
// thread, tagged so that events of a stopped or freed encoder are dropped.
#pragma once

#include "common/Records.h"
#include "converter/CodecBindings.h"

#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class QObject;

// Event kinds made from the media layer's (channel, code).
int EventKindOf(int channel, int code);
// code div 100, at most 100.
int EventPercentOf(int code);

class TMediaEncoder {
 public:
  // sender, kind, percent, maximum, information (null for end events)
  using EventHandler = std::function<bool(TMediaEncoder*, int, int, int, const media::EncodeProgress*)>;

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
  bool HandleEvent(int kind, int percent, int maximum, const media::EncodeProgress* info);

  int State() const { return state_.load(); }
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
  std::atomic<int> state_{0};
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
