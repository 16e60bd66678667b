// Internals shared by the media layer's sources; not for callers.
#pragma once

#include "outside/media/Media.h"
#include "platform/Fd.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <string>

struct SwsContext;
struct AVFilterGraph;
struct AVFilterContext;

namespace media {

struct MediaFile::Impl {
  AVFormatContext* ctx = nullptr;
  // A local file: read through our own I/O over the descriptor the guarded
  // open checked, so the name is never opened a second time.
  platform::UniqueFd fd;
  AVIOContext* io = nullptr;
  std::string address;
  MediaInfo info;
  AbortFlag abort;
  std::atomic<int64_t> deadlineNs{INT64_MAX};  // steady clock, ns since its epoch

  ~Impl();
  bool Interrupted() const;
};

// FFmpeg's text for an error code.
std::string AvError(int code);

// Empty when a decoded picture of this size may go on; otherwise why not.
std::string PictureSizeError(int width, int height);

// Joins the filter text `chain` between a source filter (`source`, fed with
// `args`) and a sink (`sink`) in `graph`, and configures it; the two ends come
// back in `in` and `out`. An FFmpeg result code.
int BuildFilterChain(AVFilterGraph* graph, const char* source, const char* sink, const std::string& args,
                     const std::string& chain, AVFilterContext** in, AVFilterContext** out);

// Brings decoded pictures to one size and layout (VideoFrameSource's frames).
class PictureConverter {
 public:
  PictureConverter() = default;
  ~PictureConverter();
  PictureConverter(const PictureConverter&) = delete;
  PictureConverter& operator=(const PictureConverter&) = delete;

  // Writes `src` as a width x height picture in `format` into `dst`: `height`
  // rows of width x its bytes per pixel, `dstStride` bytes apart, and not one
  // byte outside them.
  bool Convert(const AVFrame& src, int width, int height, PixelFormat format, uint8_t* dst, int dstStride,
               std::string* error);

 private:
  SwsContext* sws_ = nullptr;
  AVFrame* scratch_ = nullptr;  // what swscale writes into
};

}  // namespace media
