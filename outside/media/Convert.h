// The conversion side of the media layer: one stream of a local file as
// decoded frames or as its packets, the processing applied between decoder
// and encoder (libavfilter), and an encoder that writes one output file on a
// thread of its own.
//
// Sources and encoders are made and driven from one thread (the caller's);
// the encoder's callback runs on the encoder's thread and must not block on
// the caller's thread.
#pragma once

#include "common/Records.h"
#include "outside/media/Media.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace media {

// Decoded audio in the layout the consumer asks for.
struct AudioFormat {
  int sampleRate = 0;  // Hz; 0 keeps the source's
  int channels = 0;    // 0 keeps the source's
  int bitsPerSample = 16;
};

// Applied to each video frame before it reaches the encoder; all zero means
// unchanged.
struct PictureSettings {
  int brightness = 0;  // -100..100
  int contrast = 0;    // -100..100
  int saturation = 0;  // -100..100
  bool flipHorizontal = false;
  bool flipVertical = false;
  bool deinterlace = false;
};

struct VolumeSettings {
  int percent = 100;
};

// Pixels cut from each edge before scaling; zeros cut nothing.
struct CropRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// Output picture size: 0 keeps the source's. interpolation 0 bilinear,
// 1 bicubic, 2 lanczos; zoom 1 keeps the aspect and pads with black.
struct PictureSize {
  int width = 0;
  int height = 0;
  int interpolation = 0;
  int zoom = 0;
};

struct VideoProcessing {
  PictureSize size;
  double rate = -1.0;  // frames per second; -1 keeps the source's
  CropRect crop;
  PictureSettings picture;
};

struct AudioProcessing {
  AudioFormat format;
  // The FLV muxer takes only 44100, 22050 and 11025 Hz for codecs but AAC.
  bool flvRates = false;
  VolumeSettings volume;
};

// The numbers are kept: the converter's encoder objects share them.
enum class EncoderState : int32_t { Idle = 0, Created = 1, Running = 2, Paused = 3, Finished = 4 };

// The duration to measure progress against: the larger of the container's
// and the streams' durations; 0 when none is known.
double SourceDuration(const MediaInfo& info);
// The video's frame rate, or a sane stand-in: captures often state 0 or 1000.
double SourceFrameRate(const MediaInfo& info);

// One stream of a local file, opened through the guarded local open with a
// demuxer of its own, or on a file already opened (`path` is its path), whose
// demuxer the file's other source may share: the encoder then reads the file
// once for both. Pass-through sources hand their packets on unchanged.
class StreamSource {
 public:
  virtual ~StreamSource();
  StreamSource(const StreamSource&) = delete;
  StreamSource& operator=(const StreamSource&) = delete;

  StreamKind Kind() const;
  bool PassThrough() const;
  const std::filesystem::path& Path() const;
  const MediaInfo& Info() const;
  const StreamInfo& Stream() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 protected:
  StreamSource(std::unique_ptr<Impl> impl);
  static std::unique_ptr<Impl> OpenImpl(const std::filesystem::path& path, StreamKind kind, bool passThrough,
                                        std::string* error);
  static std::unique_ptr<Impl> OpenImpl(std::shared_ptr<MediaFile> file, const std::filesystem::path& path,
                                        StreamKind kind, bool passThrough, std::string* error);

 private:
  std::unique_ptr<Impl> impl_;
};

class VideoStreamSource : public StreamSource {
 public:
  // Null when the file has no decodable video (reason in `error`).
  static std::shared_ptr<VideoStreamSource> Open(const std::filesystem::path& path, bool passThrough,
                                                 std::string* error = nullptr);
  static std::shared_ptr<VideoStreamSource> Open(std::shared_ptr<MediaFile> file, const std::filesystem::path& path,
                                                 bool passThrough, std::string* error = nullptr);
  VideoProcessing processing;  // set before the encoder starts

 private:
  using StreamSource::StreamSource;
};

// Decoded audio frames of a file, brought to an AudioFormat by the encoder's
// filter graph.
class AudioFrameSource : public StreamSource {
 public:
  static std::shared_ptr<AudioFrameSource> Open(const std::filesystem::path& path, bool passThrough,
                                                std::string* error = nullptr);
  static std::shared_ptr<AudioFrameSource> Open(std::shared_ptr<MediaFile> file, const std::filesystem::path& path,
                                                bool passThrough, std::string* error = nullptr);
  AudioProcessing processing;

 private:
  using StreamSource::StreamSource;
};

// What a progress event carries, by value.
struct EncodeProgress {
  double position = 0.0;  // seconds of the source done
  int64_t frames = 0;     // video frames written
  int64_t bytesWritten = 0;
};

// Channel 0: progress, code in hundredths of a percent (0..9999), with info.
// Channel 1: end, code 0 finished (output in place) or 3 failed (nothing
// left behind). Nothing is reported for a stop.
inline constexpr int kEncoderChannelProgress = 0;
inline constexpr int kEncoderChannelEnd = 1;
inline constexpr int kEncoderEndFinished = 0;
inline constexpr int kEncoderEndFailed = 3;
using EncoderCallback = std::function<void(int channel, int code, const EncodeProgress* info)>;

// Writes one output file from a video and an audio source (either may be
// null). The output is written as an unnamed file in its folder and linked
// into place, flushed, only when complete.
class Encoder {
 public:
  // Null when both sources are null.
  static std::unique_ptr<Encoder> Create(std::shared_ptr<VideoStreamSource> video,
                                         std::shared_ptr<AudioFrameSource> audio);
  ~Encoder();  // stops a run (no output left behind) and joins
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void SetOutputFile(const std::filesystem::path& path);
  // The codecs, sizes, rates and container; "COPY" copies the streams into
  // the container the output name's extension names.
  void SetEncodeParam(const TEncodeParam& param);
  // 0 when the run started; otherwise LastError() says why and nothing is
  // left on disk. `length` (seconds) only scales the progress; the whole
  // source is converted from `start`. `option` is unused.
  int Start(double start, double length, int option, EncoderCallback callback);
  int Pause();   // 1 when paused
  int Resume();  // 1 when resumed
  // Returns once the thread has ended; the temporary file is removed.
  int Stop();
  int EnablePreview(bool on);  // no preview in this build; stored only

  EncoderState State() const;
  std::string LastError() const;
  // The temporary file of the current run (an unnamed one by its
  // /proc/self/fd name); empty when none.
  std::filesystem::path TempFile() const;

  struct Impl;

 private:
  explicit Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace media
