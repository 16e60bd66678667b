/*
 * Carries 16-bit samples from the writer to the default audio device, or drops them where no
 * usable device is found. Writes append to a byte queue behind a mutex, and the Qt sink pulls from
 * that queue at its own pace once start() has handed it over. OpenDefault settles the format
 * first, so the writer has to produce what format() reports, which can differ from what was asked
 * for.
 */
#include "outside/player/AudioOutput.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

namespace player {

namespace {

// Its buffered() stays 0 whatever is written, so a caller cannot pace itself or measure playback
// by it.
class NullOutput final : public AudioOutput {
 public:
  explicit NullOutput(AudioFormatSpec spec) : spec_(spec) {}
  AudioFormatSpec format() const override { return spec_; }
  bool isDevice() const override { return false; }
  void start() override {}
  void suspend() override {}
  void resume() override {}
  void stop() override {}
  void setVolume(int) override {}
  void write(const uint8_t*, size_t) override {}
  void clear() override {}
  size_t buffered() const override { return 0; }

 private:
  AudioFormatSpec spec_;
};

// The samples waiting for the device; the sink pulls from here and gets
// silence when the decoder is behind, so it never stops on its own.
class SampleQueue final : public QIODevice {
 public:
  explicit SampleQueue(size_t cap) : cap_(cap) {}
  // Does not wait for room: with a cap of 352800 bytes and 352000 queued, a push of 4096 discards
  // the oldest 3296. A writer that must not lose sound has to watch queued() first.
  void push(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(m_);
    bytes_.insert(bytes_.end(), data, data + size);
    // Never more than the cap: the oldest samples go first.
    if (bytes_.size() > cap_) bytes_.erase(bytes_.begin(), bytes_.begin() + (bytes_.size() - cap_));
  }
  void clearAll() {
    std::lock_guard<std::mutex> lock(m_);
    bytes_.clear();
  }
  size_t queued() const {
    std::lock_guard<std::mutex> lock(m_);
    return bytes_.size();
  }
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override { return static_cast<qint64>(queued()) + QIODevice::bytesAvailable(); }

 protected:
  // Hands over what is queued, up to maxSize, and removes it under the same lock, so a push or
  // clear cannot fall between the copy and the erase.
  qint64 readData(char* data, qint64 maxSize) override {
    std::lock_guard<std::mutex> lock(m_);
    size_t n = std::min(static_cast<size_t>(maxSize), bytes_.size());
    std::copy(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n), data);
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    // Keep whole sample frames: pad with silence to an even count.
    qint64 want = std::min<qint64>(maxSize, 4096) & ~qint64(3);
    // Silence only fills up to 4096 bytes: with 10 bytes queued and 1000 asked for, 990 zeros
    // follow; with 5000 queued and 8192 asked for, the 5000 go out unpadded.
    if (static_cast<qint64>(n) < want) {
      std::memset(data + n, 0, static_cast<size_t>(want) - n);
      n = static_cast<size_t>(want);
    }
    return static_cast<qint64>(n);
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  mutable std::mutex m_;
  std::deque<char> bytes_;
  size_t cap_;
};

class DeviceOutput final : public AudioOutput {
 public:
  // The cap is two seconds of sound at two bytes a sample: 44100 Hz stereo gives 352800 bytes.
  DeviceOutput(const QAudioDevice& device, const QAudioFormat& format, AudioFormatSpec spec)
      : spec_(spec),
        queue_(static_cast<size_t>(spec.sampleRate) * spec.channels * 2 * 2),
        sink_(std::make_unique<QAudioSink>(device, format)) {
    queue_.open(QIODevice::ReadOnly);
  }
  ~DeviceOutput() override { stop(); }
  AudioFormatSpec format() const override { return spec_; }
  bool isDevice() const override { return true; }
  void start() override { sink_->start(&queue_); }
  void suspend() override { sink_->suspend(); }
  void resume() override { sink_->resume(); }
  // Leaves the queued bytes in place; clear() is what discards them.
  void stop() override { sink_->stop(); }
  void setVolume(int percent) override { sink_->setVolume(std::clamp(percent, 0, 100) / 100.0); }
  void write(const uint8_t* data, size_t size) override { queue_.push(data, size); }
  void clear() override { queue_.clearAll(); }
  size_t buffered() const override { return queue_.queued(); }

 private:
  AudioFormatSpec spec_;
  SampleQueue queue_;
  // Declared after queue_ so that it is destroyed first, since the sink holds a pointer to the
  // queue.
  std::unique_ptr<QAudioSink> sink_;
};

}  // namespace

std::unique_ptr<AudioOutput> AudioOutput::Silent(AudioFormatSpec spec) { return std::make_unique<NullOutput>(spec); }

std::unique_ptr<AudioOutput> AudioOutput::OpenDefault(int sampleRate, int channels) {
  AudioFormatSpec spec;
  if (sampleRate > 0) spec.sampleRate = sampleRate;
  // A source with six channels is opened as stereo, so its samples must be mixed down before
  // write().
  if (channels > 0) spec.channels = std::min(channels, 2);
  QAudioDevice device = QMediaDevices::defaultAudioOutput();
  if (device.isNull()) return std::make_unique<NullOutput>(spec);
  QAudioFormat format;
  format.setSampleRate(spec.sampleRate);
  format.setChannelCount(spec.channels);
  format.setSampleFormat(QAudioFormat::Int16);
  if (!device.isFormatSupported(format)) {
    spec = {44100, 2};
    format.setSampleRate(spec.sampleRate);
    format.setChannelCount(spec.channels);
    if (!device.isFormatSupported(format)) return std::make_unique<NullOutput>(spec);
  }
  return std::make_unique<DeviceOutput>(device, format, spec);
}

}  // namespace player
