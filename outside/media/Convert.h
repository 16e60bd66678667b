// Types the conversion side of the media layer is built around: decoded
// audio, picture and volume settings applied between decoder and encoder, and
// an encoder that writes one output file on a thread of its own.
//
// Only the types are declared here; the classes are defined by the converter
// once it is built, over the same MediaFile as the video source.
#pragma once

#include "outside/media/Media.h"

#include <cstdint>

namespace media {

// Decoded audio in the layout the consumer asks for (resampled with
// libswresample).
struct AudioFormat {
  int sampleRate = 0;     // Hz; 0 keeps the source's
  int channels = 0;       // 0 keeps the source's
  int bitsPerSample = 16;
};

// Applied to each video frame before it reaches the encoder; all zero means
// unchanged.
struct PictureSettings {
  int brightness = 0;
  int contrast = 0;
  int saturation = 0;
  bool flipHorizontal = false;
  bool flipVertical = false;
  bool deinterlace = false;
};

struct VolumeSettings {
  int percent = 100;
};

enum class EncoderState : int32_t { Idle = 0, Created = 1, Running = 2, Paused = 3, Finished = 4 };

// What an encoder reports from its own thread.
enum class EncoderEvent : int32_t {
  None = 0,
  Progress = 1,
  Finished = 2,
  Ended = 3,
  Failed = 5,
};

class AudioFrameSource;  // decoded audio frames of a MediaFile in an AudioFormat
class Encoder;           // output file, parameters, start, pause, resume, stop

}  // namespace media
