/*
 * Opens a media source, reports what a task needs to know about it, and lets settings be applied
 * to its decoding. ReadSourceInfo can hand its opened file to both decoders, which then share it.
 * Each decoder holds a stream handle, and the processor classes wrap a decoder and write their
 * settings straight into that handle's processing record instead of keeping their own. A setting
 * made where there is no handle is dropped silently.
 */
#include "converter/Decoders.h"

#include "outside/media/EncoderFormats.h"

#include <QWidget>

#include <algorithm>
#include <cctype>
#include <cstring>

FourCC PackFourCC(std::string_view text) {
  // Longer text is cut and shorter text padded: "mpeg4" becomes "mpeg", and an empty text becomes
  // four blanks.
  std::string four(text.substr(0, 4));
  four.resize(4, ' ');
  return StringToFourCC(four);
}

bool IsSwfSource(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  std::size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder name: "/a.b/clip" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = path.substr(dot);
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".swf";
}

bool IsPassThrough(const OptionBlock& block) {
  std::int32_t v = 0;
  // Copied bytewise because the block is a plain byte array with no alignment promise for an
  // int32. Bytes 16 to 19 lie well inside its 36.
  std::memcpy(&v, block.data() + 16, sizeof v);
  return v == -1;
}

void SetPassThrough(OptionBlock& block) {
  const std::int32_t v = -1;
  std::memcpy(block.data() + 16, &v, sizeof v);
}

bool EncMgrStart() { return !media::EncoderFormats().empty(); }

std::unique_ptr<TaskMediaInfo> ReadSourceInfo(const std::string& path, std::string* error,
                                              std::shared_ptr<media::MediaFile>* opened) {
  std::shared_ptr<media::MediaFile> file = media::OpenLocal(path, error);
  if (!file) return nullptr;
  // Set only on success, so after a null result the caller's pointer is unchanged.
  if (opened) *opened = file;
  const media::MediaInfo& mi = file->Info();
  auto info = std::make_unique<TaskMediaInfo>();
  info->duration = media::SourceDuration(mi);
  info->hasVideo = mi.HasVideo();
  info->hasAudio = mi.HasAudio();
  info->frameRate = media::SourceFrameRate(mi);
  // Without an audio stream the sample rate and channel count stay 0.
  if (const media::StreamInfo* a = mi.Audio()) {
    info->sampleRate = a->sampleRate;
    info->channels = a->channels;
  }
  return info;
}

// The ".swf" decoder is the same code: FFmpeg's swf demuxer reads the video
// and sound that such files embed.
TVideoDecoder::TVideoDecoder(const std::string& path, const OptionBlock& block, int /*decoderOption*/,
                             std::shared_ptr<media::MediaFile> file)
    : swf_(IsSwfSource(path)) {
  // Done in the body and not in the initializer list, because error_ is declared after handle_ and
  // would not be constructed yet when Open writes to it.
  handle_ = file ? media::VideoStreamSource::Open(std::move(file), path, IsPassThrough(block), &error_)
                 : media::VideoStreamSource::Open(path, IsPassThrough(block), &error_);
}

TAudioDecoder::TAudioDecoder(const std::string& path, const OptionBlock& block, int /*decoderOption*/,
                             std::shared_ptr<media::MediaFile> file) {
  handle_ = file ? media::AudioFrameSource::Open(std::move(file), path, IsPassThrough(block), &error_)
                 : media::AudioFrameSource::Open(path, IsPassThrough(block), &error_);
}

TVideoMediaProcessor::TVideoMediaProcessor(std::shared_ptr<IVideoDecoder> decoder, const PictureSizeRecord* size,
                                           double rate)
    : decoder_(std::move(decoder)) {
  if (media::VideoProcessing* p = processing()) {
    // A null size leaves the source's own size settings alone, while the rate is always set.
    if (size) p->size = {size->width, size->height, size->interpolation, size->zoom};
    p->rate = rate;
  }
}

// The pointer leads into the stream source and owns nothing, so it is good only while the decoder
// keeps that source alive. Callers fetch it anew for each setting.
media::VideoProcessing* TVideoMediaProcessor::processing() const {
  auto h = decoder_ ? decoder_->Handle() : nullptr;
  return h ? &h->processing : nullptr;
}

void TVideoMediaProcessor::SetPictureBlock(const std::array<std::int32_t, 4>& crop) {
  if (auto* p = processing()) p->crop = {crop[0], crop[1], crop[2], crop[3]};
}
void TVideoMediaProcessor::SetBrightness(int v) {
  if (auto* p = processing()) p->picture.brightness = v;
}
void TVideoMediaProcessor::SetContrast(int v) {
  if (auto* p = processing()) p->picture.contrast = v;
}
void TVideoMediaProcessor::SetSaturation(int v) {
  if (auto* p = processing()) p->picture.saturation = v;
}
void TVideoMediaProcessor::SetExFilterFlag(int) {}  // no extra filter is defined
void TVideoMediaProcessor::SetFlipFlag(int v) {
  // Remembered even without a handle, so Flip() returns the last value given. A value of 3 mirrors
  // both ways, 2 only vertically.
  flip_ = v;
  if (auto* p = processing()) {
    p->picture.flipHorizontal = (v & 1) != 0;
    p->picture.flipVertical = (v & 2) != 0;
  }
}
void TVideoMediaProcessor::SetDeinterlace(int v) {
  if (auto* p = processing()) p->picture.deinterlace = v != 0;
}

TAudioMediaProcessor::TAudioMediaProcessor(std::shared_ptr<IAudioDecoder> decoder, int sampleRate, int channels,
                                           int bits, int flvFlag)
    : decoder_(std::move(decoder)) {
  if (auto h = decoder_ ? decoder_->Handle() : nullptr) {
    h->processing.format = {sampleRate, channels, bits};
    h->processing.flvRates = flvFlag != 0;
  }
}

void TAudioMediaProcessor::SetVolume(int percent) {
  if (auto h = decoder_ ? decoder_->Handle() : nullptr) h->processing.volume.percent = percent;
}

TMediaPreview::TMediaPreview(QWidget* window, int left, int top, int right, int bottom) {
  if (!window) return;
  view_ = new QWidget(window);
  view_->setObjectName("previewView");
  // The arguments are edges, but setGeometry wants a size: left 10 and right 330 give a width of
  // 320.
  view_->setGeometry(left, top, right - left, bottom - top);
}

// The parent window may already have deleted the view as its child. The QPointer is null then, so
// nothing is deleted twice.
TMediaPreview::~TMediaPreview() { delete view_; }
