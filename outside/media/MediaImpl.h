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

namespace media {

struct UprightTurn;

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

// Writes the srcW x srcH picture `src` (rows `srcStride` bytes apart, pixels
// of `bytesPerPixel` bytes) turned as `turn` says into `dst`: the sides
// swapped when the turn swaps them, rows `dstStride` bytes apart. A turn by
// another angle runs on up to `threads` threads (0: one a processor); the
// picture is the same on any number.
void TurnPixels(const uint8_t* src, int srcStride, int srcW, int srcH, int bytesPerPixel, const UprightTurn& turn,
                uint8_t* dst, int dstStride, int threads = 0);

// Brings decoded pictures to one size and layout (VideoFrameSource's frames).
class PictureConverter {
 public:
  PictureConverter() = default;
  ~PictureConverter();
  PictureConverter(const PictureConverter&) = delete;
  PictureConverter& operator=(const PictureConverter&) = delete;

  // Writes `src` as a width x height picture in `format` into `dst`: `height`
  // rows of width x its bytes per pixel, `dstStride` bytes apart, and not one
  // byte outside them. With `turn`, the picture is turned as it says, and
  // width x height is the turned picture's size.
  bool Convert(const AVFrame& src, int width, int height, PixelFormat format, uint8_t* dst, int dstStride,
               std::string* error, const UprightTurn* turn = nullptr);

 private:
  SwsContext* sws_ = nullptr;
  AVFrame* scratch_ = nullptr;  // what swscale writes into
};

}  // namespace media
