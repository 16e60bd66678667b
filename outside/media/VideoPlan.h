// The video side of a conversion as decisions only: the output picture size,
// the shape of its pixels, frame rate and pixel format, and the filter text
// that gets a source picture there, from what the source holds, what the
// profile and the processing ask and what the codec takes. Pure functions,
// nothing allocated; any thread.
// The encoder (Encoder.cpp) builds its graph and codec from the plan.
#pragma once

#include "common/Records.h"
#include "outside/media/Convert.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace media {

// What a video encoder takes, read from its codec tables.
struct VideoCodecFacts {
  bool h263Sizes = false;                   // only the five H.263 picture sizes
  bool dvdShapes = false;                   // MPEG-2: a DVD-sized picture is shown 4:3 or 16:9
  std::vector<AVRational> frameRates;       // empty: any rate
  std::vector<AVPixelFormat> pixelFormats;  // empty: any format
};
VideoCodecFacts CodecFactsOf(const AVCodec& codec);

using DisplayMatrix = std::array<int32_t, 9>;  // FFmpeg's layout (libavutil/display.h)

// The source picture as decoded, its frame rate (SourceFrameRate's), the shape
// of its pixels and how it is turned to be shown.
struct VideoSourceFacts {
  int width = 0;
  int height = 0;
  double frameRate = 0.0;
  AVRational sampleAspect{1, 1};               // a pixel's width to its height; 0 or less: square
  std::optional<DisplayMatrix> displayMatrix;  // none: shown as stored
};

// How a stored picture is turned upright, as the ffmpeg command line turns
// it by default: as filter text for a conversion, and as plain moves of the
// pixels (sides swapped first, then mirrored) or a turn by another angle for
// where a picture is only shown, which needs no filter library.
struct UprightTurn {
  std::string filters;      // empty: stored upright
  bool swapsSides = false;  // a transpose: row y becomes column y
  bool mirrorX = false;     // then left and right swapped
  bool mirrorY = false;     // and top and bottom
  double clockwise = 0.0;   // any other angle, in degrees: turned about the centre, same size
};
UprightTurn UprightTurnOf(const std::optional<DisplayMatrix>& matrix);

// A stream's display matrix, when it has one.
std::optional<DisplayMatrix> DisplayMatrixOf(const AVStream& st);
// The shape of a stream's pixels: the container's before the codec's (or the
// frame's), as the ffmpeg command takes it.
AVRational PixelAspectOf(const AVStream& st, AVRational codec);

// How a stored picture is shown wherever one is shown (player, previews,
// thumbnails), as ffplay shows it: turned upright as the conversion turns it
// and drawn with square pixels, the upright picture's height kept and its
// width following its shape (within kMaxPictureSide a side).
struct ShownPicture {
  UprightTurn upright;
  int width = 0;
  int height = 0;
};
ShownPicture ShownPictureOf(const VideoSourceFacts& source);

// The largest picture of the shape shownW x shownH inside boxW x boxH, each
// side rounded to the nearest pixel and at least 1.
struct FittedSize {
  int width = 0;
  int height = 0;
};
FittedSize FitInside(int64_t shownW, int64_t shownH, int boxW, int boxH);

struct VideoPlan {
  std::string error;  // why there is no plan; empty when there is one
  int width = 0;      // the output picture
  int height = 0;
  AVRational sampleAspect{1, 1};  // the output's pixels
  AVRational rate{0, 1};
  AVPixelFormat pixelFormat = AV_PIX_FMT_NONE;
  UprightTurn upright;
  std::string filters;  // the filter chain for the source's own picture
};

// The picture is turned upright first; the crop, sizes and shapes are those
// of the upright picture. Size: the profile's, else the processing's, else
// the source's after cropping; H.263 codecs snap it to the nearest of their
// sizes; both sides even, at least 2. Pixels: a DVD-sized MPEG-2 picture is
// shown 16:9 when the source is nearer that than 4:3, else 4:3; a size kept
// from the source keeps its pixels; any other size has square ones. Rate: the
// profile's, else the processing's, else the source's, outside (0, 120] 25,
// then the codec's nearest. Pixel format: yuv420p where the codec takes it,
// else the codec's first.
VideoPlan PlanVideo(const VideoSourceFacts& source, const VideoProcessing& vp, const TEncodeParam& param,
                    const VideoCodecFacts& codec);

// The filters from a stored picture of inW x inH with pixels of `inAspect` to
// the plan's output: upright turn, crop, deinterlace, picture settings,
// flips, scale (fitted by the shape the picture is shown in), frame rate,
// format. Empty when the crop leaves no picture. A picture that changes size
// later in the file gets its own chain to the same output.
std::string VideoFilterChain(const VideoProcessing& vp, const TEncodeParam& param, int inW, int inH,
                             AVRational inAspect, const VideoPlan& plan);

// A rational as filter argument text: "num/den".
std::string RatioText(AVRational q);

}  // namespace media
