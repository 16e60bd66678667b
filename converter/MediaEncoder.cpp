/*
 * Drives one media-library encoder and brings its events from the library's thread to the target
 * object's thread. Create opens the source and builds decoders, CreateOnSources joins them to an
 * encoder handle, and Start runs it; output file and parameters need that handle, so they are set
 * between the two. Events are queued and reach OnEvent through HandleEvent. Each run has its own
 * live_ flag, cleared by Stop, the destructor or the next Start, so late events are dropped.
 * TMediaProcessEncoder puts processors between the decoders and the encoder.
 */
#include "converter/MediaEncoder.h"

#include "platform/UiPost.h"

#include <algorithm>
#include <optional>

namespace {

using Kind = EncoderEventKind;
using media::EncoderState;

// Channels the media layer may add; they are named for the converter only.
constexpr int kChannel100 = 100;
constexpr int kChannel101 = 101;
constexpr int kChannel110 = 110;

}  // namespace

EncoderEventKind EventKindOf(int channel, int code) {
  switch (channel) {
    case media::kEncoderChannelProgress:
      return Kind::Progress;
    case media::kEncoderChannelEnd:
      switch (code) {
        case media::kEncoderEndFinished:
          return Kind::Finished;
        case 1:
          return Kind::EndCode1;
        case 2:
          return Kind::EndCode2;
        case media::kEncoderEndFailed:
          return Kind::Failed;
        default:
          return Kind::None;
      }
    case kChannel100:
      return Kind::Channel100;
    case kChannel101:
      return Kind::Progress101;
    case kChannel110:
      return Kind::Channel110;
    default:
      return Kind::None;
  }
}

// Kinds after which the run is over. HandleEvent tests Finished first, so there this stands for
// the three other endings.
bool IsEndKind(EncoderEventKind kind) {
  return kind == Kind::Finished || kind == Kind::EndCode1 || kind == Kind::EndCode2 || kind == Kind::Failed;
}

// Codes count hundredths of a percent: 4567 gives 45 and 10250 is capped to 100. There is no lower
// limit.
int EventPercentOf(int code) { return std::min(code / 100, 100); }

TMediaEncoder::TMediaEncoder(QObject* eventTarget) : target_(eventTarget) {}

TMediaEncoder::~TMediaEncoder() {
  // Queued events hold a plain pointer to this object, so they must be disowned before anything is
  // torn down.
  if (live_) *live_ = false;
  if (IsActive()) Stop(0, 0);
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
    // Still called with no sources, so that decoders from an earlier Create are let go.
    CreateOnSources(nullptr, nullptr);
    return;
  }
  auto v = std::make_shared<TVideoDecoder>(path, video, decoderOption, source);
  auto a = std::make_shared<TAudioDecoder>(path, audio, decoderOption, source);
  // One usable stream is enough; the error is set when both fail. Below, a decoder without a
  // handle is passed as null, so a sound-only file is encoded without video.
  if (!v->Handle() && !a->Handle())
    error_ = "no decodable stream in " + path + " (video: " + v->Error() + "; audio: " + a->Error() + ")";
  CreateOnSources(v->Handle() ? v : nullptr, a->Handle() ? a : nullptr);
}

void TMediaEncoder::CreateOnSources(std::shared_ptr<IVideoDecoder> video, std::shared_ptr<IAudioDecoder> audio) {
  handle_ = media::Encoder::Create(video ? video->Handle() : nullptr, audio ? audio->Handle() : nullptr);
  if (handle_) state_ = EncoderState::Created;
  video_ = std::move(video);
  audio_ = std::move(audio);
}

void TMediaEncoder::SetOutputFile(const std::string& path) {
  if (handle_) handle_->SetOutputFile(path);
}

void TMediaEncoder::SetEncodeParam(const TEncodeParam& param) {
  // Kept even without a handle, but handed to the encoder only when one exists, so call this after
  // Create.
  param_ = param;
  if (handle_) handle_->SetEncodeParam(param);
}

std::string TMediaEncoder::LastError() const {
  // The library's own error comes first; error_ holds what went wrong in Create.
  if (handle_ && !handle_->LastError().empty()) return handle_->LastError();
  return error_;
}

bool TMediaEncoder::IsActive() const {
  const EncoderState s = state_.load();
  return s == EncoderState::Running || s == EncoderState::Paused;
}

int TMediaEncoder::Start(int option, double length, double start) {
  // Running, paused or finished: a run was started already.
  const EncoderState s = state_.load();
  // That leaves a newly created encoder, or one that is idle after Stop or an unsuccessful end, as
  // able to start.
  if (s == EncoderState::Running || s == EncoderState::Paused || s == EncoderState::Finished) return -1;
  stopping_ = false;
  if (!handle_) return -1;
  if (live_) *live_ = false;
  // A new flag per run: resetting the old one to true would let events still queued from the
  // previous run through.
  live_ = std::make_shared<std::atomic<bool>>(true);
  auto live = live_;
  QPointer<QObject> target = target_;
  TMediaEncoder* self = this;
  // Runs on the library's thread: copy, queue, never wait for the main thread.
  auto callback = [live, target, self](int channel, int code, const media::EncodeProgress* info) {
    const EncoderEventKind kind = EventKindOf(channel, code);
    // On the end channel the code is a reason, not a position, so no percent is worked out from
    // it.
    const int percent = channel == media::kEncoderChannelEnd ? 0 : EventPercentOf(code);
    std::optional<media::EncodeProgress> copy;
    if (info) copy = *info;
    if (!target) return;
    platform::PostToObject(target.data(), [live, self, kind, percent, copy] {
      // Tested before `self` is touched, since the encoder may be gone by the time this runs.
      if (!live->load()) return;
      self->HandleEvent(kind, percent, 100, copy ? &*copy : nullptr);
    });
  };
  int r = handle_->Start(start, length, option, callback);
  // The run may already have ended, but with Start called on the target's thread its queued end
  // event is handled after this line and is not overwritten.
  if (r == 0) state_ = EncoderState::Running;
  return r;
}

int TMediaEncoder::Pause() {
  if (state_.load() != EncoderState::Running || !handle_) return 0;
  int r = handle_->Pause();
  state_ = EncoderState::Paused;
  return r;
}

int TMediaEncoder::Resume() {
  if (state_.load() != EncoderState::Paused || !handle_) return 0;
  int r = handle_->Resume();
  state_ = EncoderState::Running;
  return r;
}

int TMediaEncoder::Stop(int /*a*/, int /*b*/) {
  if (!IsActive()) return 0;
  // Makes HandleEvent ignore anything delivered while the library stops. A stopped run therefore
  // reports no end event; the caller has to act on the return itself.
  stopping_ = true;
  if (live_) *live_ = false;  // nothing of this run reaches a handler any more
  int r = handle_ ? handle_->Stop() : 0;
  state_ = EncoderState::Idle;
  stopping_ = false;
  return r;
}

bool TMediaEncoder::EnablePreview(bool on) { return handle_ && handle_->EnablePreview(on) != 0; }

bool TMediaEncoder::HandleEvent(EncoderEventKind kind, int percent, int maximum, const media::EncodeProgress* info) {
  if (stopping_) return true;
  if (kind == Kind::Finished) {
    state_ = EncoderState::Finished;
    stopping_ = false;
  } else if (IsEndKind(kind)) {
    state_ = EncoderState::Idle;
    stopping_ = false;
  }
  // Called after the state change, so a handler may Start again after an unsuccessful end, while
  // Finished makes Start return -1.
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
  // The size is copied, so the caller's record need not outlive the constructor; hasSize_
  // remembers whether one was given.
  if (size) {
    size_ = *size;
    hasSize_ = true;
  }
}

void TMediaProcessEncoder::CreateOnSources(std::shared_ptr<IVideoDecoder> video, std::shared_ptr<IAudioDecoder> audio) {
  if (video) videoProcessor_ = std::make_shared<TVideoMediaProcessor>(video, hasSize_ ? &size_ : nullptr, videoRate_);
  if (audio) audioProcessor_ = std::make_shared<TAudioMediaProcessor>(audio, sampleRate_, channels_, bits_, flvFlag_);
  // The processors take the decoders' place as sources. A missing stream leaves its processor null
  // and is passed on as such.
  TMediaEncoder::CreateOnSources(videoProcessor_, audioProcessor_);
}
