/*
 * Decides how a source picture becomes an encoded one: its size, pixel shape, rate, pixel format
 * and the FFmpeg filter text that produces them. PlanVideo turns the source upright, takes off the
 * crop, applies the requested size and then the codec's limits. It calls VideoFilterChain last,
 * because the chain is built from the finished plan fields. Both derive the upright, cropped size
 * from the unturned source in the same way, so a change to one must be made in the other.
 */
#include "outside/media/VideoPlan.h"

#include "outside/media/MediaImpl.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace media {

namespace {

// The five picture sizes H.263 allows; the nearest by area.
void SnapH263Size(int& w, int& h) {
  static const int sizes[][2] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
  long best = -1;
  int bw = 176, bh = 144;
  // The shape plays no part. 640x480 has 307200 pixels, which is 98304 short of 704x576 and 205824
  // more than 352x288, so 704x576 wins. On a tie the smaller size stays.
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
  // Written as a negation so that NaN also falls back to 25.
  if (!(fps > 0.0) || fps > 120.0) fps = 25.0;
  // 29.97 becomes 2997/100, and from a list holding 30000/1001 and 30/1 the first is then chosen.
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

AVRational Reduced(int64_t num, int64_t den) {
  AVRational q{1, 1};
  if (num > 0 && den > 0) av_reduce(&q.num, &q.den, num, den, 65535);
  return q;
}

// A picture as it stands once turned upright.
struct Upright {
  int width;
  int height;
  AVRational aspect;  // its pixels
};

Upright UprightOf(int width, int height, AVRational aspect, const UprightTurn& turn) {
  const AVRational a = Reduced(aspect.num, aspect.den);
  // Swapped sides invert the pixel shape as well: 720x576 with 16/15 pixels becomes 576x720 with
  // 15/16.
  if (turn.swapsSides) return {height, width, {a.den, a.num}};
  return {width, height, a};
}

// DVD pictures are 720 or 704 pixels wide, 576 (PAL) or 480 (NTSC) high.
bool DvdSize(int w, int h) { return (w == 720 || w == 704) && (h == 576 || h == 480); }

// The pixels of a w x h DVD picture shown 16:9 or 4:3, whichever of the two
// the source's shown shape is nearer (by ratio: the two letterboxes lose as
// much at sqrt(4/3 x 16/9)).
AVRational DvdAspect(int srcW, int srcH, AVRational srcAspect, int w, int h) {
  const double shown = srcW * av_q2d(srcAspect) / srcH;
  // 64/27 is 4/3 x 16/9, so comparing squares avoids the root. With square pixels, 1440x1080 gives
  // 48 and stays 4:3, while 1920x1080 gives about 85 and becomes 16:9. For a 720x576 output, 16:9
  // means a pixel shape of 64/45.
  const AVRational display = shown * shown * 27.0 >= 64.0 ? AVRational{16, 9} : AVRational{4, 3};
  return Reduced(static_cast<int64_t>(display.num) * h, static_cast<int64_t>(display.den) * w);
}

std::string AspectText(AVRational q) { return q.num == q.den ? "1" : RatioText(q); }

}  // namespace

UprightTurn UprightTurnOf(const std::optional<DisplayMatrix>& matrix) {
  if (!matrix) return {};
  const int32_t* m = matrix->data();
  // The command line's reading: clockwise degrees in [0, 360).
  double theta = -std::round(av_display_rotation_get(m));
  // A degenerate matrix gives NaN, which would fail the angle comparisons below and reach the last
  // flips.
  if (std::isnan(theta)) return {};
  // Brings the angle into range: a matrix turned 90 degrees anticlockwise gives -90 here and
  // becomes 270.
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  // transpose's directions: cclock_flip swaps the sides only, clock mirrors
  // left and right after it, cclock top and bottom, clock_flip both.
  auto transpose = [](bool mirrorX, bool mirrorY) {
    static const char* const names[2][2] = {{"cclock_flip", "cclock"}, {"clock", "clock_flip"}};
    return UprightTurn{std::string("transpose=") + names[mirrorX][mirrorY], true, mirrorX, mirrorY};
  };
  auto flips = [](bool mirrorX, bool mirrorY) {
    const char* text = mirrorX && mirrorY ? "hflip,vflip" : mirrorX ? "hflip" : mirrorY ? "vflip" : "";
    return UprightTurn{text, false, mirrorX, mirrorY};
  };
  // m[3] tells a plain quarter turn from a mirrored one. At 90 a plain turn has m[3] below zero
  // and becomes "clock"; above zero it is mirrored and becomes "cclock_flip". At 270 the signs are
  // the other way round.
  if (std::fabs(theta - 90) < 1.0) return m[3] > 0 ? transpose(false, false) : transpose(true, false);
  if (std::fabs(theta - 270) < 1.0) return m[3] < 0 ? transpose(true, true) : transpose(false, true);
  if (std::fabs(theta - 180) < 1.0) return flips(m[0] < 0, m[4] < 0);
  // Angles are whole degrees by now, so a turn of 1 is dropped and one of 2 goes to the rotate
  // filter.
  if (std::fabs(theta) > 1.0) {
    UprightTurn turn;
    turn.filters = "rotate=" + std::to_string(theta) + "*PI/180";
    turn.clockwise = theta;
    return turn;
  }
  return flips(false, m[4] < 0);
}

std::optional<DisplayMatrix> DisplayMatrixOf(const AVStream& st) {
  size_t size = 0;
  const uint8_t* data = av_stream_get_side_data(&st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!data || size < sizeof(DisplayMatrix)) return std::nullopt;
  DisplayMatrix m;
  std::memcpy(m.data(), data, sizeof m);
  return m;
}

AVRational PixelAspectOf(const AVStream& st, AVRational codec) {
  return st.sample_aspect_ratio.num > 0 && st.sample_aspect_ratio.den > 0 ? st.sample_aspect_ratio : codec;
}

FittedSize FitInside(int64_t shownW, int64_t shownH, int boxW, int boxH) {
  if (shownW <= 0 || shownH <= 0) return {std::max(1, boxW), std::max(1, boxH)};
  // At least one side reaches the box: 1920x1080 in 1280x1280 gives 1280x720. av_rescale rounds to
  // the nearest and keeps the product from overflowing; very thin shapes still get one pixel.
  const int64_t w = std::min<int64_t>(boxW, av_rescale(boxH, shownW, shownH));
  const int64_t h = std::min<int64_t>(boxH, av_rescale(boxW, shownH, shownW));
  return {static_cast<int>(std::max<int64_t>(1, w)), static_cast<int>(std::max<int64_t>(1, h))};
}

ShownPicture ShownPictureOf(const VideoSourceFacts& source) {
  ShownPicture shown;
  shown.upright = UprightTurnOf(source.displayMatrix);
  const Upright up = UprightOf(source.width, source.height, source.sampleAspect, shown.upright);
  const int64_t shapeW = static_cast<int64_t>(up.width) * up.aspect.num;
  const int64_t shapeH = static_cast<int64_t>(up.height) * up.aspect.den;
  // The width alone takes up the pixel shape: 720x576 with 16/15 pixels is shown as 768x576.
  const int64_t width = std::max<int64_t>(1, av_rescale(up.width, up.aspect.num, up.aspect.den));
  if (width <= kMaxPictureSide && up.height <= kMaxPictureSide) {
    shown.width = static_cast<int>(width);
    shown.height = std::max(1, up.height);
  } else {
    const FittedSize fit = FitInside(shapeW, shapeH, kMaxPictureSide, kMaxPictureSide);
    shown.width = fit.width;
    shown.height = fit.height;
  }
  return shown;
}

std::string RatioText(AVRational q) { return std::to_string(q.num) + "/" + std::to_string(q.den); }

VideoCodecFacts CodecFactsOf(const AVCodec& codec) {
  VideoCodecFacts facts;
  facts.h263Sizes = codec.id == AV_CODEC_ID_H263;
  facts.dvdShapes = codec.id == AV_CODEC_ID_MPEG2VIDEO;
  if (codec.supported_framerates)
    for (const AVRational* r = codec.supported_framerates; r->den; ++r) facts.frameRates.push_back(*r);
  if (codec.pix_fmts)
    for (const AVPixelFormat* p = codec.pix_fmts; *p != AV_PIX_FMT_NONE; ++p) facts.pixelFormats.push_back(*p);
  return facts;
}

VideoPlan PlanVideo(const VideoSourceFacts& source, const VideoProcessing& vp, const TEncodeParam& param,
                    const VideoCodecFacts& codec) {
  VideoPlan plan;
  plan.upright = UprightTurnOf(source.displayMatrix);
  const Upright up = UprightOf(source.width, source.height, source.sampleAspect, plan.upright);
  const int srcW = up.width - vp.crop.left - vp.crop.right;
  const int srcH = up.height - vp.crop.top - vp.crop.bottom;
  if (srcW <= 0 || srcH <= 0) {
    plan.error = "the crop leaves no picture";
    return plan;
  }
  // Each side is chosen on its own: the encode parameter first, then the profile, then the cropped
  // source.
  const int askedW = param.Width > 0 ? param.Width : vp.size.width;
  const int askedH = param.Height > 0 ? param.Height : vp.size.height;
  int w = askedW > 0 ? askedW : srcW;
  int h = askedH > 0 ? askedH : srcH;
  if (std::string tooLarge = PictureSizeError(w, h); !tooLarge.empty()) {
    plan.error = "the profile's " + tooLarge;
    return plan;
  }
  if (codec.h263Sizes) SnapH263Size(w, h);
  // Sides are rounded down to even numbers, 853 to 852, and 1 is raised to 2 so that none becomes
  // zero.
  plan.width = std::max(2, w & ~1);
  plan.height = std::max(2, h & ~1);
  // The source's pixel shape is carried over when no size was asked for and H.263 did not replace
  // it; in the remaining case sampleAspect keeps VideoPlan's default.
  if (codec.dvdShapes && DvdSize(plan.width, plan.height))
    plan.sampleAspect = DvdAspect(srcW, srcH, up.aspect, plan.width, plan.height);
  else if (askedW <= 0 && askedH <= 0 && !codec.h263Sizes)
    plan.sampleAspect = up.aspect;
  plan.rate = PlanRate(param.FrameRate > 0.0 ? param.FrameRate : vp.rate > 0.0 ? vp.rate : source.frameRate, codec);
  plan.pixelFormat = PlanPixelFormat(codec);
  plan.filters = VideoFilterChain(vp, param, source.width, source.height, source.sampleAspect, plan);
  return plan;
}

std::string VideoFilterChain(const VideoProcessing& vp, const TEncodeParam& param, int inW, int inH,
                             AVRational inAspect, const VideoPlan& plan) {
  const int w = plan.width;
  const int h = plan.height;
  const Upright up = UprightOf(inW, inH, inAspect, plan.upright);
  const int srcW = up.width - vp.crop.left - vp.crop.right;
  const int srcH = up.height - vp.crop.top - vp.crop.bottom;
  if (srcW <= 0 || srcH <= 0) return {};
  std::string chain;
  auto add = [&](const std::string& f) { chain += (chain.empty() ? "" : ",") + f; };
  // The turn comes first because the crop margins are counted on the upright picture.
  if (!plan.upright.filters.empty()) add(plan.upright.filters);
  if (vp.crop.left || vp.crop.top || vp.crop.right || vp.crop.bottom)
    add("crop=" + std::to_string(srcW) + ":" + std::to_string(srcH) + ":" + std::to_string(vp.crop.left) + ":" +
        std::to_string(vp.crop.top));
  if (vp.picture.deinterlace) add("yadif");
  const PictureSettings& ps = vp.picture;
  // The settings are hundredths away from neutral: contrast 20 becomes 1.2, brightness 20 becomes
  // 0.2. With all three at zero the filter is left out.
  if (ps.brightness || ps.contrast || ps.saturation)
    add("eq=brightness=" + std::to_string(ps.brightness / 100.0) + ":contrast=" +
        std::to_string(1.0 + ps.contrast / 100.0) + ":saturation=" + std::to_string(1.0 + ps.saturation / 100.0));
  if (ps.flipHorizontal) add("hflip");
  if (ps.flipVertical) add("vflip");
  const int interp = param.Interpolation ? param.Interpolation : vp.size.interpolation;
  const char* flags = interp == 2 ? "lanczos" : interp == 1 ? "bicubic" : "bilinear";
  // A source pixel's width in output pixels: the shapes compare as shown.
  const AVRational k = Reduced(static_cast<int64_t>(up.aspect.num) * plan.sampleAspect.den,
                               static_cast<int64_t>(up.aspect.den) * plan.sampleAspect.num);
  // k is reduced, so unequal terms mean that the pixel shape changes, which needs scaling even
  // when the size stays.
  if (w != srcW || h != srcH || k.num != k.den) {
    const bool keepAspect = (param.Zoom ? param.Zoom : vp.size.zoom) == 1;
    // Same shape: plain scale. Otherwise fit inside and pad with black.
    const int64_t shownW = static_cast<int64_t>(srcW) * k.num;  // in 1/k.den output pixels
    const int64_t shownH = static_cast<int64_t>(srcH) * k.den;
    // Allows for a rounding error of about one pixel. 1920x1080 to 854x480 differs by 720, below
    // 1920, and is scaled without bars.
    const bool sameShape = std::llabs(shownW * h - shownH * w) <= std::max(shownW, shownH);
    if (keepAspect && !sameShape) {
      // Rounded as the scale filter's force_original_aspect_ratio=decrease
      // with force_divisible_by=2 rounds a square-pixel fit.
      const FittedSize fit = FitInside(shownW, shownH, w, h);
      // 720x576 with 16/15 pixels going into 1280x720 square ones has shownW 11520 and shownH
      // 8640, so the fit is 960x720 and the rest is padding.
      const int64_t fitW = fit.width & ~1;
      const int64_t fitH = fit.height & ~1;
      add("scale=" + std::to_string(std::max<int64_t>(2, fitW)) + ":" + std::to_string(std::max<int64_t>(2, fitH)) +
          ":flags=" + flags);
      // Negative offsets make the pad filter centre the picture.
      add("pad=" + std::to_string(w) + ":" + std::to_string(h) + ":-1:-1:black");
    } else {
      add("scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=" + flags);
    }
    // The scale filter alters the sample aspect to keep the shown shape, so the planned one is set
    // again after it.
    add("setsar=" + AspectText(plan.sampleAspect));
  }
  add("fps=" + RatioText(plan.rate));
  add(std::string("format=") + av_get_pix_fmt_name(plan.pixelFormat));
  return chain;
}

}  // namespace media
