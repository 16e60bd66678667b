// The download engines' common face and the status sink they report through.
#pragma once

#include <functional>
#include <string>

#include "core/TaskRecord.h"

// Where an engine reports its statuses, from any thread; the record lives
// only during the call. The engine manager hands each engine a sink that
// reaches the manager while it lives and drops statuses after, so a helper
// thread of an engine may safely outlive both.
using EngineStatusSink = std::function<void(const TDownloadStatus&)>;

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
  // Why the download failed, once it sent dscFailed; empty when it did not.
  virtual std::string Failure() const { return {}; }
};

// Makes the picture `image` of `video`, waiting at most 3000 ms. True only
// when the picture was written in time; an existing picture is never replaced.
bool MakeEngineThumbnail(const std::string& video, const std::string& image);
// Replaces the maker (tests); an empty function restores the real one.
void SetEngineThumbnailMaker(std::function<bool(const std::string&, const std::string&)> fn);

// AppFolder + "Thumbnail/" + id + ".jpg".
std::string EngineThumbnailPath(const std::string& id);
