// The download engines' common face and the status callback they report through.
#pragma once

#include <functional>
#include <string>

#include "core/TaskRecord.h"

// Receives a status from any thread; the record lives only during the call.
// The result is not read.
using EngineStatusFn = int (*)(const TDownloadStatus*);

class TDownLoadBase {
 public:
  TDownLoadBase() = default;
  TDownLoadBase(const TDownLoadBase&) = delete;
  TDownLoadBase& operator=(const TDownLoadBase&) = delete;
  // Every engine's destructor stops it first.
  virtual ~TDownLoadBase() = default;

  virtual std::string GetTaskID() const = 0;
  // Starts the transfer; a second call does nothing.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Asks the transfer to end without waiting, so that many engines can be
  // stopped in parallel before each is waited for.
  virtual void RequestStop() {}
};

// Hands a status to the process-wide engine manager; dropped when none exists.
int EngineStatusCallback(const TDownloadStatus* status);

// Makes the picture `image` of `video`, waiting at most 3000 ms. True only
// when the picture was written in time; an existing picture is never replaced.
bool MakeEngineThumbnail(const std::string& video, const std::string& image);
// Replaces the maker (tests); an empty function restores the real one.
void SetEngineThumbnailMaker(std::function<bool(const std::string&, const std::string&)> fn);

// AppFolder + "Thumbnail/" + id + ".jpg".
std::string EngineThumbnailPath(const std::string& id);
