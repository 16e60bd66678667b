// Tessaly's thin classes over the media layer: the decoders of a source, the
// processors between decoder and encoder, the start of the encoder's format
// table, media information and the (empty) preview view. Main thread only.
#pragma once

#include "common/FourCC.h"
#include "outside/media/Convert.h"

#include <QPointer>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

class QWidget;

using OptionBlock = std::array<std::uint8_t, 36>;

// First four characters, lowest byte first, padded with blanks: "flv" == "flv ".
FourCC PackFourCC(std::string_view text);
// The extension, trimmed of blanks, is ".swf" in any case.
bool IsSwfSource(const std::string& path);
// int32 at offset 16 of an option block: -1 hands the packets on unchanged.
bool IsPassThrough(const OptionBlock& block);
void SetPassThrough(OptionBlock& block);

// The format table is ready (its start result); a false start is tried again
// at the next use.
bool EncMgrStart();

// What a task needs from the media information of its source.
struct TaskMediaInfo {
  double duration = 0.0;  // seconds, 0 when unknown
  bool hasVideo = false;
  bool hasAudio = false;
  double frameRate = 0.0;  // the video's; 0 without video
  int sampleRate = 0;
  int channels = 0;
};
// Null when the file cannot be opened as media (reason in `error`). With
// `opened`, the opened file is kept there for the decoders, so the source is
// opened and probed once.
std::unique_ptr<TaskMediaInfo> ReadSourceInfo(const std::string& path, std::string* error,
                                              std::shared_ptr<media::MediaFile>* opened = nullptr);

class IVideoDecoder {
 public:
  virtual ~IVideoDecoder() = default;
  virtual std::shared_ptr<media::VideoStreamSource> Handle() const = 0;
};

class IAudioDecoder {
 public:
  virtual ~IAudioDecoder() = default;
  virtual std::shared_ptr<media::AudioFrameSource> Handle() const = 0;
};

class TVideoDecoder : public IVideoDecoder {
 public:
  // `file` is the opened source, shared with the audio decoder; null opens it anew.
  TVideoDecoder(const std::string& path, const OptionBlock& block, int decoderOption,
                std::shared_ptr<media::MediaFile> file = nullptr);
  std::shared_ptr<media::VideoStreamSource> Handle() const override { return handle_; }
  bool Swf() const { return swf_; }
  const std::string& Error() const { return error_; }

 private:
  std::shared_ptr<media::VideoStreamSource> handle_;
  bool swf_ = false;
  std::string error_;
};

class TAudioDecoder : public IAudioDecoder {
 public:
  TAudioDecoder(const std::string& path, const OptionBlock& block, int decoderOption,
                std::shared_ptr<media::MediaFile> file = nullptr);
  std::shared_ptr<media::AudioFrameSource> Handle() const override { return handle_; }
  const std::string& Error() const { return error_; }

 private:
  std::shared_ptr<media::AudioFrameSource> handle_;
  std::string error_;
};

// Picture size record: width, height, interpolation, zoom.
struct PictureSizeRecord {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t interpolation = 0;
  std::int32_t zoom = 0;
};

class TVideoMediaProcessor : public IVideoDecoder {
 public:
  TVideoMediaProcessor(std::shared_ptr<IVideoDecoder> decoder, const PictureSizeRecord* size, double rate);
  std::shared_ptr<media::VideoStreamSource> Handle() const override { return decoder_->Handle(); }
  void SetPictureBlock(const std::array<std::int32_t, 4>& crop);  // left, top, right, bottom
  void SetBrightness(int v);
  void SetContrast(int v);
  void SetSaturation(int v);
  void SetExFilterFlag(int v);
  void SetFlipFlag(int v);  // bit 0 horizontal, bit 1 vertical
  void SetDeinterlace(int v);
  int Flip() const { return flip_; }

 private:
  media::VideoProcessing* processing() const;
  std::shared_ptr<IVideoDecoder> decoder_;
  int flip_ = 0;
};

class TAudioMediaProcessor : public IAudioDecoder {
 public:
  TAudioMediaProcessor(std::shared_ptr<IAudioDecoder> decoder, int sampleRate, int channels, int bits, int flvFlag);
  std::shared_ptr<media::AudioFrameSource> Handle() const override { return decoder_->Handle(); }
  void SetVolume(int percent);

 private:
  std::shared_ptr<IAudioDecoder> decoder_;
};

// The preview view: an empty stand-in. In windowless mode no frame is ever
// shown, and this build links no player.
class TMediaPreview {
 public:
  TMediaPreview(QWidget* window, int left, int top, int right, int bottom);
  ~TMediaPreview();

 private:
  QPointer<QWidget> view_;
};
