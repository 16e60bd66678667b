#include "outside/media/VideoPlan.h"

#include "outside/media/MediaImpl.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdlib>

namespace media {

namespace {

// The five picture sizes H.263 allows; the nearest by area.
void SnapH263Size(int& w, int& h) {
  static const int sizes[][2] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
  long best = -1;
  int bw = 176, bh = 144;
  for (const auto& s : sizes) {
    long d = std::labs(static_cast<long>(s[0]) * s[1] - static_cast<long>(w) * h);
    if (best < 0 || d < best) {
      best = d;
      bw = s[0];
      bh = s[1];
    }
  }
  w = bw;
  h = bh;
}

AVRational PlanRate(double fps, const VideoCodecFacts& codec) {
  if (!(fps > 0.0) || fps > 120.0) fps = 25.0;
  AVRational rate = av_d2q(fps, 65535);
  if (!codec.frameRates.empty()) {
    // av_find_nearest_q_idx reads a list that ends in {0, 0}.
    std::vector<AVRational> list = codec.frameRates;
    list.push_back(AVRational{0, 0});
    rate = list[static_cast<std::size_t>(av_find_nearest_q_idx(rate, list.data()))];
  }
  return rate;
}

AVPixelFormat PlanPixelFormat(const VideoCodecFacts& codec) {
  if (codec.pixelFormats.empty()) return AV_PIX_FMT_YUV420P;
  for (AVPixelFormat p : codec.pixelFormats)
    if (p == AV_PIX_FMT_YUV420P) return p;
  return codec.pixelFormats.front();
}

}  // namespace

std::string RatioText(AVRational q) { return std::to_string(q.num) + "/" + std::to_string(q.den); }

VideoCodecFacts CodecFactsOf(const AVCodec& codec) {
  VideoCodecFacts facts;
  facts.h263Sizes = codec.id == AV_CODEC_ID_H263;
  if (codec.supported_framerates)
    for (const AVRational* r = codec.supported_framerates; r->den; ++r) facts.frameRates.push_back(*r);
  if (codec.pix_fmts)
    for (const AVPixelFormat* p = codec.pix_fmts; *p != AV_PIX_FMT_NONE; ++p) facts.pixelFormats.push_back(*p);
  return facts;
}

VideoPlan PlanVideo(const VideoSourceFacts& source, const VideoProcessing& vp, const TEncodeParam& param,
                    const VideoCodecFacts& codec) {
  VideoPlan plan;
  const int srcW = source.width - vp.crop.left - vp.crop.right;
  const int srcH = source.height - vp.crop.top - vp.crop.bottom;
  if (srcW <= 0 || srcH <= 0) {
    plan.error = "the crop leaves no picture";
    return plan;
  }
  int w = param.Width > 0 ? param.Width : vp.size.width > 0 ? vp.size.width : srcW;
  int h = param.Height > 0 ? param.Height : vp.size.height > 0 ? vp.size.height : srcH;
  if (std::string tooLarge = PictureSizeError(w, h); !tooLarge.empty()) {
    plan.error = "the profile's " + tooLarge;
    return plan;
  }
  if (codec.h263Sizes) SnapH263Size(w, h);
  plan.width = std::max(2, w & ~1);
  plan.height = std::max(2, h & ~1);
  plan.rate = PlanRate(param.FrameRate > 0.0 ? param.FrameRate : vp.rate > 0.0 ? vp.rate : source.frameRate, codec);
  plan.pixelFormat = PlanPixelFormat(codec);
  plan.filters = VideoFilterChain(vp, param, source.width, source.height, plan);
  return plan;
}

std::string VideoFilterChain(const VideoProcessing& vp, const TEncodeParam& param, int inW, int inH,
                             const VideoPlan& plan) {
  const int w = plan.width;
  const int h = plan.height;
  const int srcW = inW - vp.crop.left - vp.crop.right;
  const int srcH = inH - vp.crop.top - vp.crop.bottom;
  if (srcW <= 0 || srcH <= 0) return {};
  std::string chain;
  auto add = [&](const std::string& f) { chain += (chain.empty() ? "" : ",") + f; };
  if (vp.crop.left || vp.crop.top || vp.crop.right || vp.crop.bottom)
    add("crop=" + std::to_string(srcW) + ":" + std::to_string(srcH) + ":" + std::to_string(vp.crop.left) + ":" +
        std::to_string(vp.crop.top));
  if (vp.picture.deinterlace) add("yadif");
  const PictureSettings& ps = vp.picture;
  if (ps.brightness || ps.contrast || ps.saturation)
    add("eq=brightness=" + std::to_string(ps.brightness / 100.0) + ":contrast=" +
        std::to_string(1.0 + ps.contrast / 100.0) + ":saturation=" + std::to_string(1.0 + ps.saturation / 100.0));
  if (ps.flipHorizontal) add("hflip");
  if (ps.flipVertical) add("vflip");
  const int interp = param.Interpolation ? param.Interpolation : vp.size.interpolation;
  const char* flags = interp == 2 ? "lanczos" : interp == 1 ? "bicubic" : "bilinear";
  if (w != srcW || h != srcH) {
    const bool keepAspect = (param.Zoom ? param.Zoom : vp.size.zoom) == 1;
    // Same shape: plain scale. Otherwise fit inside and pad with black.
    const bool sameShape =
        std::llabs(static_cast<long long>(srcW) * h - static_cast<long long>(srcH) * w) <= std::max(srcW, srcH);
    if (keepAspect && !sameShape) {
      add("scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=" + flags +
          ":force_original_aspect_ratio=decrease:force_divisible_by=2");
      add("pad=" + std::to_string(w) + ":" + std::to_string(h) + ":-1:-1:black");
    } else {
      add("scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=" + flags);
    }
    add("setsar=1");
  }
  add("fps=" + RatioText(plan.rate));
  add(std::string("format=") + av_get_pix_fmt_name(plan.pixelFormat));
  return chain;
}

}  // namespace media
