// The video side of a conversion as decisions only: the output picture size,
// frame rate and pixel format, and the filter text that gets a source picture
// there, from what the source holds, what the profile and the processing ask
// and what the codec takes. Pure functions, nothing allocated; any thread.
// The encoder (Encoder.cpp) builds its graph and codec from the plan.
#pragma once

#include "common/Records.h"
#include "outside/media/Convert.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include <string>
#include <vector>

namespace media {

// What a video encoder takes, read from its codec tables.
struct VideoCodecFacts {
  bool h263Sizes = false;                   // only the five H.263 picture sizes
  std::vector<AVRational> frameRates;       // empty: any rate
  std::vector<AVPixelFormat> pixelFormats;  // empty: any format
};
VideoCodecFacts CodecFactsOf(const AVCodec& codec);

// The source picture as decoded, and its frame rate (SourceFrameRate's).
struct VideoSourceFacts {
  int width = 0;
  int height = 0;
  double frameRate = 0.0;
};

struct VideoPlan {
  std::string error;  // why there is no plan; empty when there is one
  int width = 0;      // the output picture
  int height = 0;
  AVRational rate{0, 1};
  AVPixelFormat pixelFormat = AV_PIX_FMT_NONE;
  std::string filters;  // the filter chain for the source's own picture
};

// Size: the profile's, else the processing's, else the source's after
// cropping; H.263 codecs snap it to the nearest of their sizes; both sides
// even, at least 2. Rate: the profile's, else the processing's, else the
// source's, outside (0, 120] 25, then the codec's nearest. Pixel format:
// yuv420p where the codec takes it, else the codec's first.
VideoPlan PlanVideo(const VideoSourceFacts& source, const VideoProcessing& vp, const TEncodeParam& param,
                    const VideoCodecFacts& codec);

// The filters from a picture of inW x inH to the plan's output: crop,
// deinterlace, picture settings, flips, scale, frame rate, format. Empty
// when the crop leaves no picture. A picture that changes size later in the
// file gets its own chain to the same output.
std::string VideoFilterChain(const VideoProcessing& vp, const TEncodeParam& param, int inW, int inH,
                             const VideoPlan& plan);

// A rational as filter argument text: "num/den".
std::string RatioText(AVRational q);

}  // namespace media
