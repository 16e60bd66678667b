// Where the player layer's sound goes: the default audio device through
// QAudioSink, or a null sink that drops the samples where no device exists.
// Made and driven on the user-interface thread, except write(), clear() and
// buffered(), which the decoding thread calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace player {

// Interleaved signed 16-bit samples.
struct AudioFormatSpec {
  int sampleRate = 44100;
  int channels = 2;
};

class AudioOutput {
 public:
  // Never null: the null sink when there is no device or it refuses the
  // format. `sampleRate` and `channels` are the source's, taken when the
  // device accepts them.
  static std::unique_ptr<AudioOutput> OpenDefault(int sampleRate, int channels);
  // The sink that takes sound and plays none, in the given format.
  static std::unique_ptr<AudioOutput> Silent(AudioFormatSpec spec);
  virtual ~AudioOutput() = default;

  virtual AudioFormatSpec format() const = 0;
  virtual bool isDevice() const = 0;
  virtual void start() = 0;
  virtual void suspend() = 0;
  virtual void resume() = 0;
  virtual void stop() = 0;
  virtual void setVolume(int percent) = 0;
  virtual void write(const uint8_t* data, size_t size) = 0;
  virtual void clear() = 0;
  virtual size_t buffered() const = 0;
};

}  // namespace player
