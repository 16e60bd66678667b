// One conversion task per job element: its source, output name and
// parameters, the start of its encoder and the hand-over of the encoder's
// events to the sequencer (MediaTaskMgr.h). Main thread only.
#pragma once

#include "common/FourCC.h"
#include "common/Records.h"
#include "converter/Decoders.h"
#include "converter/MediaEncoder.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TMediaTaskMgr;

// Fills a zero video and audio codec from the format's lists (first non-zero
// code); both set, or an unknown format, leaves the record as it is.
void ResolveCodecs(TEncodeParam& param, const EncoderFormatTable& table);
// The record handed to the encoder: zoom 1, and a frame rate of 0.0 replaced
// by the source's. The task's own record keeps its 0.0.
TEncodeParam EncoderParam(const TEncodeParam& task, double sourceFrameRate);

class TMediaTask {
 public:
  // `outputFolder`: where the output goes (the list's one folder). `mgr`: the
  // sequencer the task's events go to, queued on the main thread; null for a
  // task on its own, whose events reach nobody.
  TMediaTask(std::string source, int decoderOption, int serial, std::string outputFolder, TMediaTaskMgr* mgr);
  ~TMediaTask();

  int Serial() const { return serial_; }
  int Id = 0;
  std::string SourcePath;
  std::string OutputName;  // file-name part, no folder
  TEncodeParam Param = MakeZeroed<TEncodeParam>();

  double Duration = 0.0;
  double FrameRate = 0.0;  // the source video's
  bool HasMediaInfo = false;
  int DecoderOption = 0;
  int Zoom = 1;
  std::array<std::int32_t, 4> PictureBlock{};
  OptionBlock VideoOptions{};
  OptionBlock AudioOptions{};
  int Contrast = 0, ExFilter = 0, Saturation = 0, Brightness = 0;
  bool Flip1 = false, Flip2 = false;
  int Volume = 100;
  int Deinterlace = 0;

  // `keepOpen`: the opened source is kept for this task's encoder (for the
  // task that starts next), so it is opened and probed once.
  void ReadMediaInfo(bool keepOpen = false);
  int Start(int option);
  bool CreateEncoder();
  void ResolveCodecs();
  bool IsCopy() const;
  std::string OutputPath() const;
  double Length() const { return Duration; }
  void StopEncoder();
  TMediaEncoder* Encoder() const { return encoder_.get(); }
  // Why the last start failed.
  const std::string& StartError() const { return startError_; }

 private:
  friend class TMediaTaskMgr;
  bool EncoderEvent(TMediaEncoder* sender, EncoderEventKind kind, int percent, int maximum,
                    const media::EncodeProgress* info);
  void FreeEncoderAndNotify(EncoderEventKind kind);
  bool Notify(EncoderEventKind kind, int percent, int maximum, const media::EncodeProgress* info);
  void ApplyVideoProcessing(TVideoMediaProcessor& p);
  void ApplyAudioProcessing(TAudioMediaProcessor& p);

  int serial_;
  const std::string outputFolder_;
  TMediaTaskMgr* mgr_;
  std::unique_ptr<TMediaEncoder> encoder_;
  std::shared_ptr<media::MediaFile> source_;  // opened by ReadMediaInfo, taken by the encoder
  std::string startError_;
  int handlerResult_ = 0;
};
