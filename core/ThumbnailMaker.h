// Thumbnails: one frame of a video file (at 3.0 s, else at 0.0 s) saved as a
// JPEG picture, taken on a thread of its own so that a damaged file cannot
// hold up the caller.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/WorkerThread.h"

class TGetThumbnailThd {
 public:
  // How long every caller waits for the picture.
  static constexpr int kWaitMs = 3000;

  // Starts at once.
  TGetThumbnailThd(std::filesystem::path videoFile, std::filesystem::path imageFile);
  // Joins a finished thread; an unfinished one is given up and left to end
  // on its own.
  ~TGetThumbnailThd();
  TGetThumbnailThd(const TGetThumbnailThd&) = delete;
  TGetThumbnailThd& operator=(const TGetThumbnailThd&) = delete;

  // Waits up to `ms` for the work to end; true when it has ended.
  bool wait(int ms);
  // Waits up to `ms`; when the work has not ended by then, gives it up.
  // True only when the picture was written in time.
  bool waitOrGiveUp(int ms);
  // Stops the work without waiting. From here on the picture is never
  // written; the thread still frees what it opened and ends by itself.
  void giveUp();
  // True once the picture is in place.
  bool written() const;

  struct State;  // shared with the worker thread

 private:
  std::shared_ptr<State> state_;
  platform::WorkerThread thread_;
};

// Makes `image` from `video`, waiting at most 3000 ms. True only when the
// picture was written in time. An existing picture is never replaced: false.
bool MakeThumbnail(const std::filesystem::path& video, const std::filesystem::path& image);
