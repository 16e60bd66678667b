#include "core/DownloadEngine.h"

#include <mutex>

#include "platform/Paths.h"

#if __has_include("core/ThumbnailMaker.h")
#include "core/ThumbnailMaker.h"
#define QW_HAVE_THUMBNAIL_MAKER 1
#endif

namespace {
std::mutex gMakerMutex;
std::function<bool(const std::string&, const std::string&)> gMaker;
}  // namespace

bool MakeEngineThumbnail(const std::string& video, const std::string& image) {
  std::function<bool(const std::string&, const std::string&)> fn;
  {
    std::lock_guard lock(gMakerMutex);
    fn = gMaker;
  }
  if (fn) return fn(video, image);
#ifdef QW_HAVE_THUMBNAIL_MAKER
  return MakeThumbnail(video, image);
#else
  return false;
#endif
}

void SetEngineThumbnailMaker(std::function<bool(const std::string&, const std::string&)> fn) {
  std::lock_guard lock(gMakerMutex);
  gMaker = std::move(fn);
}

std::string EngineThumbnailPath(const std::string& id) {
  return platform::AppFolder() + "Thumbnail/" + id + ".jpg";
}
