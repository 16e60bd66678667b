// The job sequencer's model: one task per job element, the owning task list
// and the task manager that runs them one after another. Main thread only.
#pragma once

#include "common/FourCC.h"
#include "common/Records.h"
#include "converter/CodecBindings.h"
#include "converter/MediaEncoder.h"

#include <QObject>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TMediaTaskMgr;
class TMediaTaskList;

// Fills a zero video and audio codec from the format's lists (first non-zero
// code); both set, or an unknown format, leaves the record as it is.
void ResolveCodecs(TEncodeParam& param, const EncoderFormatTable& table);
// The record handed to the encoder: zoom 1, and a frame rate of 0.0 replaced
// by the source's. The task's own record keeps its 0.0.
TEncodeParam EncoderParam(const TEncodeParam& task, double sourceFrameRate);

class TMediaTask {
 public:
  TMediaTask(TMediaTaskList* owner, std::string source, int decoderOption, int serial);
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

  TMediaTaskList* owner_;
  int serial_;
  std::unique_ptr<TMediaEncoder> encoder_;
  std::shared_ptr<media::MediaFile> source_;  // opened by ReadMediaInfo, taken by the encoder
  std::string startError_;
  int handlerResult_ = 0;
};

class TMediaTaskList {
 public:
  explicit TMediaTaskList(TMediaTaskMgr* mgr) : mgr_(mgr) {}
  TMediaTask* AddTask(const std::string& source, int decoderOption);
  void Clear() { tasks_.clear(); }
  int Count() const { return static_cast<int>(tasks_.size()); }
  TMediaTask* Item(int i) const { return tasks_[static_cast<std::size_t>(i)].get(); }
  TMediaTask* BySerial(int serial) const;
  TMediaTaskMgr* Manager() const { return mgr_; }
  auto begin() const { return tasks_.begin(); }
  auto end() const { return tasks_.end(); }

 private:
  TMediaTaskMgr* mgr_;
  std::vector<std::unique_ptr<TMediaTask>> tasks_;
};

class TMediaTaskMgr : public QObject {
 public:
  // task, kind, information (or null), maximum, percent
  using EventHandler = std::function<bool(TMediaTask*, EncoderEventKind, const media::EncodeProgress*, int, int)>;

  explicit TMediaTaskMgr(QObject* owner);
  ~TMediaTaskMgr() override;

  TMediaTaskList& Tasks() { return tasks_; }
  TMediaTask* Current() const { return current_; }
  std::string OutputFolder;  // with a trailing '/'

  int StartTask(int& index, int option);
  bool IsBusy() const;
  void AbortAll();
  int NextSerial();
  bool TaskEvent(TMediaTask* task, EncoderEventKind kind, const media::EncodeProgress* info, int maximum, int percent);
  void SetSerialForTesting(int value) { serial_ = value; }

  EventHandler OnEvent;

 private:
  TMediaTaskList tasks_;
  int serial_ = 0;
  TMediaTask* current_ = nullptr;
};
