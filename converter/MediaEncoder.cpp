#include "converter/MediaEncoder.h"

#include "platform/UiPost.h"

#include <algorithm>
#include <optional>

int EventKindOf(int channel, int code) {
  switch (channel) {
    case 0:
      return 1;
    case 1:
      switch (code) {
        case 0:
          return 2;
        case 1:
          return 3;
        case 2:
          return 4;
        case 3:
          return 5;
        default:
          return 0;
      }
    case 100:
      return 6;
    case 101:
      return 7;
    case 110:
      return 8;
    default:
      return 0;
  }
}

int EventPercentOf(int code) { return std::min(code / 100, 100); }

TMediaEncoder::TMediaEncoder(QObject* eventTarget) : target_(eventTarget) {}

TMediaEncoder::~TMediaEncoder() {
  if (live_) *live_ = false;
  int s = state_.load();
  if (s == 2 || s == 3) Stop(0, 0);
  handle_.reset();  // joins a thread that has already ended
  video_.reset();
  audio_.reset();
}

void TMediaEncoder::Create(const std::string& path, int decoderOption, const OptionBlock& video,
                           const OptionBlock& audio, std::shared_ptr<media::MediaFile> source) {
  std::string openError;
  if (!source) source = media::OpenLocal(path, &openError);
  if (!source) {
    error_ = "cannot open " + path + ": " + openError;
    CreateOnSources(nullptr, nullptr);
    return;
  }
  auto v = std::make_shared<TVideoDecoder>(path, video, decoderOption, source);
  auto a = std::make_shared<TAudioDecoder>(path, audio, decoderOption, source);
  if (!v->Handle() && !a->Handle())
    error_ = "no decodable stream in " + path + " (video: " + v->Error() + "; audio: " + a->Error() + ")";
  CreateOnSources(v->Handle() ? v : nullptr, a->Handle() ? a : nullptr);
}

void TMediaEncoder::CreateOnSources(std::shared_ptr<IVideoDecoder> video, std::shared_ptr<IAudioDecoder> audio) {
  handle_ = media::Encoder::Create(video ? video->Handle() : nullptr, audio ? audio->Handle() : nullptr);
  if (handle_) state_ = 1;
  video_ = std::move(video);
  audio_ = std::move(audio);
}

void TMediaEncoder::SetOutputFile(const std::string& path) {
  if (handle_) handle_->SetOutputFile(path);
}

void TMediaEncoder::SetEncodeParam(const TEncodeParam& param) {
  param_ = param;
  if (handle_) handle_->SetEncodeParam(param);
}

std::string TMediaEncoder::LastError() const {
  if (handle_ && !handle_->LastError().empty()) return handle_->LastError();
  return error_;
}

int TMediaEncoder::Start(int option, double length, double start) {
  if (state_.load() >= 2) return -1;
  stopping_ = false;
  if (!handle_) return -1;
  if (live_) *live_ = false;
  live_ = std::make_shared<std::atomic<bool>>(true);
  auto live = live_;
  QPointer<QObject> target = target_;
  TMediaEncoder* self = this;
  // Runs on the library's thread: copy, queue, never wait for the main thread.
  auto callback = [live, target, self](int channel, int code, const media::EncodeProgress* info) {
    const int kind = EventKindOf(channel, code);
    const int percent = channel == 1 ? 0 : EventPercentOf(code);
    std::optional<media::EncodeProgress> copy;
    if (info) copy = *info;
    if (!target) return;
    platform::PostToObject(target.data(), [live, self, kind, percent, copy] {
      if (!live->load()) return;
      self->HandleEvent(kind, percent, 100, copy ? &*copy : nullptr);
    });
  };
  int r = handle_->Start(start, length, option, callback);
  if (r == 0) state_ = 2;
  return r;
}

int TMediaEncoder::Pause() {
  if (state_.load() != 2 || !handle_) return 0;
  int r = handle_->Pause();
  state_ = 3;
  return r;
}

int TMediaEncoder::Resume() {
  if (state_.load() != 3 || !handle_) return 0;
  int r = handle_->Resume();
  state_ = 2;
  return r;
}

int TMediaEncoder::Stop(int /*a*/, int /*b*/) {
  int s = state_.load();
  if (s != 2 && s != 3) return 0;
  stopping_ = true;
  if (live_) *live_ = false;  // nothing of this run reaches a handler any more
  int r = handle_ ? handle_->Stop() : 0;
  state_ = 0;
  stopping_ = false;
  return r;
}

bool TMediaEncoder::EnablePreview(bool on) { return handle_ && handle_->EnablePreview(on) != 0; }

bool TMediaEncoder::HandleEvent(int kind, int percent, int maximum, const media::EncodeProgress* info) {
  if (stopping_) return true;
  if (kind == 2) {
    state_ = 4;
    stopping_ = false;
  } else if (kind >= 3 && kind <= 5) {
    state_ = 0;
    stopping_ = false;
  }
  if (OnEvent) return OnEvent(this, kind, percent, maximum, info);
  return true;
}

TMediaProcessEncoder::TMediaProcessEncoder(QObject* eventTarget, const PictureSizeRecord* size, double videoRate,
                                           int sampleRate, int channels, int bits, int flvFlag)
    : TMediaEncoder(eventTarget),
      videoRate_(videoRate),
      sampleRate_(sampleRate),
      channels_(channels),
      bits_(bits),
      flvFlag_(flvFlag) {
  if (size) {
    size_ = *size;
    hasSize_ = true;
  }
}

void TMediaProcessEncoder::CreateOnSources(std::shared_ptr<IVideoDecoder> video, std::shared_ptr<IAudioDecoder> audio) {
  if (video) videoProcessor_ = std::make_shared<TVideoMediaProcessor>(video, hasSize_ ? &size_ : nullptr, videoRate_);
  if (audio) audioProcessor_ = std::make_shared<TAudioMediaProcessor>(audio, sampleRate_, channels_, bits_, flvFlag_);
  TMediaEncoder::CreateOnSources(videoProcessor_, audioProcessor_);
}
