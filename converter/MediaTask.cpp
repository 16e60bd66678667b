/*
 * Turns one task's settings into a running encoder and passes that encoder's events to the
 * manager. A start checks the paths, builds either a pass-through encoder or a processing one,
 * applies the picture and sound settings, sets the parameters and then runs it. Progress goes
 * straight to the manager, while an end is queued first, so that the encoder is freed outside its
 * own callback. The task owns the encoder; the manager is only pointed to and may be null.
 */
#include "converter/MediaTask.h"

#include "converter/MediaTaskMgr.h"

#include "outside/log/PZLog.h"
#include "outside/media/EncoderFormats.h"
#include "platform/UiPost.h"

#include <QPointer>

#include <filesystem>

namespace {

const FourCC kFlv = PackFourCC("flv ");
const FourCC kCopy = PackFourCC("COPY");

// An empty list, or one holding only zero codes, gives 0, so the codec field being filled simply
// stays zero.
FourCC FirstNonZero(const std::vector<EncoderCodec>& list) {
  for (const EncoderCodec& c : list)
    if (c.fourCC != 0) return c.fourCC;
  return 0;
}

}  // namespace

void ResolveCodecs(TEncodeParam& param, const EncoderFormatTable& table) {
  if (param.VFourCC != 0 && param.AFourCC != 0) return;
  int i = IndexOfFourCC(table, param.OutputFourCC);
  if (i < 0) return;
  const EncoderFormat& f = table[static_cast<std::size_t>(i)];
  if (param.VFourCC == 0) param.VFourCC = FirstNonZero(f.video);
  if (param.AFourCC == 0) param.AFourCC = FirstNonZero(f.audio);
}

TEncodeParam EncoderParam(const TEncodeParam& task, double sourceFrameRate) {
  TEncodeParam p = task;
  p.Zoom = 1;
  if (p.FrameRate == 0.0) p.FrameRate = sourceFrameRate;
  return p;
}

// ---- TMediaTask --------------------------------------------------------------

TMediaTask::TMediaTask(std::string source, int decoderOption, int serial, std::string outputFolder, TMediaTaskMgr* mgr)
    : SourcePath(std::move(source)),
      DecoderOption(decoderOption),
      serial_(serial),
      outputFolder_(std::move(outputFolder)),
      mgr_(mgr) {}

// The encoder goes first, while the members its event handler reaches through `this` still exist.
TMediaTask::~TMediaTask() { encoder_.reset(); }

void TMediaTask::ReadMediaInfo(bool keepOpen) {
  std::string error;
  // A source kept by an earlier call is dropped before reading, so a failed read cannot leave that
  // one for the next encoder.
  source_.reset();
  auto info = ReadSourceInfo(SourcePath, &error, keepOpen ? &source_ : nullptr);
  if (!info) {
    PZLog("Tessaly: cannot read media information of " + SourcePath + ": " + error);
    return;
  }
  Duration = info->duration;
  FrameRate = info->hasVideo ? info->frameRate : 0.0;
  HasMediaInfo = true;
}

bool TMediaTask::IsCopy() const { return Param.OutputFourCC == kCopy; }

std::string TMediaTask::OutputPath() const {
  std::string folder = outputFolder_;
  // Adds the slash only when it is missing; an empty folder gives the bare output name, not a path
  // under the root.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + OutputName;
}

void TMediaTask::ResolveCodecs() {
  if (Param.VFourCC != 0 && Param.AFourCC != 0) return;
  // The result is not looked at here: with no matching format the codecs stay zero, and Start
  // makes the same call again and reports a failure.
  EncMgrStart();
  ::ResolveCodecs(Param, media::EncoderFormats());
}

bool TMediaTask::CreateEncoder() {
  encoder_.reset();
  ResolveCodecs();
  double videoRate = -1.0;
  int flvFlag = 0;
  if (Param.OutputFourCC == kFlv) {
    // With a task rate of 0.0 and a source rate of 25.0 this gives 25.0; for other formats the
    // rate passed on stays -1.0.
    videoRate = Param.FrameRate != 0.0 ? Param.FrameRate : FrameRate;
    flvFlag = -1;
  }
  if (IsCopy()) {
    // Pass-through is set on copies, so the task's own option blocks stay usable for a later start
    // with another format.
    OptionBlock v = VideoOptions, a = AudioOptions;
    SetPassThrough(v);
    SetPassThrough(a);
    encoder_ = std::make_unique<TMediaEncoder>(mgr_);
    // The move leaves source_ empty: the kept source serves one encoder, and a second one created
    // without a new ReadMediaInfo opens the file itself.
    encoder_->Create(SourcePath, 0, v, a, std::move(source_));
  } else {
    PictureSizeRecord size{Param.Width, Param.Height, Param.Interpolation, 1};
    encoder_ = std::make_unique<TMediaProcessEncoder>(mgr_, &size, videoRate, Param.SampleRate, Param.Channels,
                                                      Param.BitsPerSample, flvFlag);
    encoder_->Create(SourcePath, 0, VideoOptions, AudioOptions, std::move(source_));
  }
  encoder_->SetOutputFile(OutputPath());
  if (mgr_) {
    // Capturing `this` relies on the task owning the encoder. A task without a manager gets no
    // handler at all.
    encoder_->OnEvent = [this](TMediaEncoder* sender, EncoderEventKind kind, int percent, int maximum,
                               const media::EncodeProgress* info) {
      return EncoderEvent(sender, kind, percent, maximum, info);
    };
  }
  // Every new encoder is idle or created, never under way.
  const media::EncoderState s = encoder_->State();
  return s == media::EncoderState::Idle || s == media::EncoderState::Created;
}

void TMediaTask::ApplyVideoProcessing(TVideoMediaProcessor& p) {
  p.SetPictureBlock(PictureBlock);
  p.SetBrightness(Brightness);
  p.SetContrast(Contrast);
  p.SetSaturation(Saturation);
  p.SetExFilterFlag(ExFilter);
  p.SetFlipFlag((Flip1 ? 1 : 0) | (Flip2 ? 2 : 0));
  p.SetDeinterlace(Deinterlace);
}

void TMediaTask::ApplyAudioProcessing(TAudioMediaProcessor& p) { p.SetVolume(Volume); }

int TMediaTask::Start(int option) {
  startError_.clear();
  // Writing over the file being read would destroy it.
  std::error_code ec;
  const std::string out = OutputPath();
  // The first test finds the same file behind a link or another spelling, but needs both files to
  // exist. The second compares the normalized paths as text, which also covers an output that is
  // not there yet.
  if (std::filesystem::equivalent(SourcePath, out, ec) ||
      std::filesystem::absolute(SourcePath, ec).lexically_normal() ==
          std::filesystem::absolute(out, ec).lexically_normal()) {
    startError_ = "the output " + out + " is the source file itself";
    return -1;
  }
  if (!CreateEncoder()) return -1;
  // CreateEncoder makes this call only when a codec was zero, so it is made here for tasks that
  // came with both codecs set.
  if (!EncMgrStart()) {
    startError_ = "the encoder format table is empty";
    return -1;
  }
  if (!encoder_->HasHandle()) {
    startError_ = encoder_->LastError().empty() ? "no encoder for " + SourcePath : encoder_->LastError();
    return -1;
  }
  // In copy mode the encoder is the plain base type, the cast gives null and no picture or volume
  // setting is applied.
  if (auto* pe = dynamic_cast<TMediaProcessEncoder*>(encoder_.get())) {
    if (auto v = pe->VideoProcessor()) ApplyVideoProcessing(*v);
    if (auto a = pe->AudioProcessor()) ApplyAudioProcessing(*a);
  }
  // The zoom is kept in the task's record only; EncoderParam puts 1 in the copy that the encoder
  // gets.
  Param.Zoom = Zoom;
  encoder_->SetEncodeParam(EncoderParam(Param, FrameRate));
  int r = encoder_->Start(option, Length(), 0.0);
  if (r != 0) startError_ = encoder_->LastError();
  return r;
}

void TMediaTask::StopEncoder() {
  if (!encoder_) return;
  encoder_->Stop(0, 0);
  encoder_.reset();
}

bool TMediaTask::EncoderEvent(TMediaEncoder* /*sender*/, EncoderEventKind kind, int percent, int maximum,
                              const media::EncodeProgress* info) {
  // The media layer ends a run only as finished or failed; any other end
  // outside a stop counts as failed, so both sides move on.
  if (kind == EncoderEventKind::EndCode1 || kind == EncoderEventKind::EndCode2) kind = EncoderEventKind::Failed;
  if (IsEndKind(kind)) {
    // Freed later, never from inside its own event.
    QPointer<TMediaTaskMgr> mgr = mgr_;
    // The queued call finds the task again by serial, not by pointer, so it does nothing if the
    // task or the manager has gone by then.
    const int serial = serial_;
    platform::PostToObject(mgr.data(), [mgr, serial, kind] {
      if (!mgr) return;
      if (TMediaTask* t = mgr->Tasks().BySerial(serial)) t->FreeEncoderAndNotify(kind);
    });
    // The end has not reached the manager yet, so this is the answer to the last event that did,
    // or false if there was none.
    return handlerResult_ != 0;
  }
  Notify(kind, percent, maximum, info);
  return handlerResult_ != 0;
}

void TMediaTask::FreeEncoderAndNotify(EncoderEventKind kind) {
  if (kind == EncoderEventKind::Failed && encoder_) {
    // The cause lives in the encoder, so it has to be read before the reset below.
    const std::string why = encoder_->LastError();
    PZLog("Tessaly: job " + std::to_string(Id) + " failed: " + (why.empty() ? std::string("unknown cause") : why));
  }
  encoder_.reset();
  Notify(kind, kind == EncoderEventKind::Finished ? 100 : 0, 100, nullptr);
}

bool TMediaTask::Notify(EncoderEventKind kind, int percent, int maximum, const media::EncodeProgress* info) {
  // Kept as -1 or 0; having no manager counts as accepted.
  handlerResult_ = !mgr_ || mgr_->TaskEvent(this, kind, info, maximum, percent) ? -1 : 0;
  return handlerResult_ != 0;
}
