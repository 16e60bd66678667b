/*
 * Lets a replaceable maker stand in for MakeThumbnail, with one mutex guarding the choice between
 * threads.
 */
#include "core/DownloadEngine.h"

#include <mutex>

#include "core/Folders.h"
#include "core/ThumbnailMaker.h"

namespace {
std::mutex gMakerMutex;
std::function<bool(const std::string&, const std::string&)> gMaker;
}  // namespace

bool MakeEngineThumbnail(const std::string& video, const std::string& image) {
  std::function<bool(const std::string&, const std::string&)> fn;
  {
    std::lock_guard lock(gMakerMutex);
    // Copied under the lock but called after it is released, so a slow maker holds up neither
    // other engines nor SetEngineThumbnailMaker.
    fn = gMaker;
  }
  if (fn) return fn(video, image);
  return MakeThumbnail(video, image);
}

void SetEngineThumbnailMaker(std::function<bool(const std::string&, const std::string&)> fn) {
  std::lock_guard lock(gMakerMutex);
  gMaker = std::move(fn);
}

std::string EngineThumbnailPath(const std::string& id) { return DefaultThumbnailFile(id); }
