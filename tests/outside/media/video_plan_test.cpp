// The video plan as tables: the output size, frame rate, pixel format and
// filter text that a source, a profile, the processing and a codec give.
#include "outside/media/VideoPlan.h"

#include "outside/media/MediaImpl.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using media::VideoCodecFacts;
using media::VideoPlan;
using media::VideoProcessing;
using media::VideoSourceFacts;

// What the tables set of a TEncodeParam. Zero means not set: the size and rate then come from the
// processing or, failing that, from the source. Rows fill it in order, so {640, 480, 0, 0, 1} is a
// 640x480 box with zoom 1, and {0, 0, 29.97} sets the rate alone.
struct Profile {
  int width = 0;
  int height = 0;
  double frameRate = 0.0;
  int interpolation = 0;
  int zoom = 0;
};

// Starts from an all-zero parameter block, so every field that Profile lacks counts as zero in the
// plan.
TEncodeParam ParamOf(const Profile& p) {
  TEncodeParam param = MakeZeroed<TEncodeParam>();
  param.Width = p.width;
  param.Height = p.height;
  param.FrameRate = p.frameRate;
  param.Interpolation = p.interpolation;
  param.Zoom = p.zoom;
  return param;
}

// What a plan comes to, as text: "error", or "WxH rate pixfmt | filters",
// with " sar N/D" after the size where the output's pixels are not square.
std::string Describe(const VideoPlan& plan) {
  // A plan with an error is described by the error alone; its size, rate and filters are not
  // looked at.
  if (!plan.error.empty()) return plan.error;
  const AVRational sar = plan.sampleAspect;
  return std::to_string(plan.width) + "x" + std::to_string(plan.height) +
         (sar.num == sar.den ? "" : " sar " + media::RatioText(sar)) + " " + media::RatioText(plan.rate) + " " +
         av_get_pix_fmt_name(plan.pixelFormat) + " | " + plan.filters;
}

// A source whose pixels are `sar` wide.
VideoSourceFacts Pixels(int w, int h, AVRational sar) { return {w, h, 25.0, sar, std::nullopt}; }
// A source stored turned: shown after `clockwise` degrees, mirrored as asked.
VideoSourceFacts Turned(int w, int h, double clockwise, bool hflip = false, bool vflip = false,
                        AVRational sar = {1, 1}) {
  // Setting the rotation writes the whole matrix, so it must come before the flip, which changes
  // the matrix already there. The mirroring thus applies to the turned picture: after a quarter
  // turn clockwise, hflip mirrors the upright picture side to side.
  media::DisplayMatrix m;
  av_display_rotation_set(m.data(), clockwise);
  av_display_matrix_flip(m.data(), hflip, vflip);
  return {w, h, 25.0, sar, m};
}

// `in` through the filter text `chain`, in its own pixel format; null when
// the filters refuse it.
AVFrame* Filtered(const AVFrame* in, const std::string& chain) {
  // Builds a graph of a buffer source, the chain and a buffer sink, and pushes one frame through
  // it. The caller owns the frame returned and must free it; `in` stays the caller's.
  AVFilterGraph* graph = avfilter_graph_alloc();
  AVFilterContext *src = nullptr, *sink = nullptr;
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  const char* format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(in->format));
  const std::string args = "video_size=" + std::to_string(in->width) + "x" + std::to_string(in->height) +
                           ":pix_fmt=" + format + ":time_base=1/25:pixel_aspect=1/1";
  AVFrame* out = av_frame_alloc();
  // The steps are joined with && so that the first failure skips the rest, and all of them end at
  // the same clean-up below.
  bool ok =
      graph && outputs && inputs && out &&
      avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr, graph) >= 0 &&
      avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph) >= 0;
  if (ok) {
    // The names are seen from the chain's side: `outputs` is the source's open end, which feeds
    // the chain's input, and `inputs` is the sink's, which takes the chain's result.
    outputs->name = av_strdup("in");
    outputs->filter_ctx = src;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink;
    // The closing format filter brings the result back to the input's pixel format, so that
    // callers can compare bytes directly.
    const std::string text = chain + ",format=" + format;
    // Parsing takes both lists by address and leaves in them what it did not link, which is why
    // they are freed afterwards in either case. KEEP_REF leaves the caller's reference to `in`
    // alone, so the same frame can go through further chains.
    ok = avfilter_graph_parse_ptr(graph, text.c_str(), &inputs, &outputs, nullptr) >= 0 &&
         avfilter_graph_config(graph, nullptr) >= 0 &&
         av_buffersrc_add_frame_flags(src, const_cast<AVFrame*>(in), AV_BUFFERSRC_FLAG_KEEP_REF) >= 0 &&
         av_buffersink_get_frame(sink, out) >= 0;
  }
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  // The contexts src and sink belong to the graph and go with it. The frame in `out` holds its own
  // reference to the picture and outlives it.
  avfilter_graph_free(&graph);
  // av_frame_free also sets `out` to null, which is the refusal that callers test for.
  if (!ok) av_frame_free(&out);
  return out;
}

// Processing that asks for nothing, so the profile and the source decide.
VideoProcessing Keep() { return VideoProcessing{}; }
// A width and height of 0 ask for no size and pass on only the interpolation and the zoom.
VideoProcessing Size(int w, int h, int interpolation, int zoom) {
  VideoProcessing vp;
  vp.size = {w, h, interpolation, zoom};
  return vp;
}
VideoProcessing Rate(double fps) {
  VideoProcessing vp;
  vp.rate = fps;
  return vp;
}
// The four numbers are pixels to cut from each side, not a rectangle to keep.
VideoProcessing Crop(int left, int top, int right, int bottom) {
  VideoProcessing vp;
  vp.crop = {left, top, right, bottom};
  return vp;
}

// A codec without limits: with empty lists the plan keeps the rate it arrived at and uses yuv420p.
VideoCodecFacts Any() { return VideoCodecFacts{}; }
VideoCodecFacts H263() {
  VideoCodecFacts c;
  c.h263Sizes = true;
  return c;
}
// Says only that the codec knows the DVD picture shapes. They come into play when the output also
// has a DVD size.
VideoCodecFacts Mpeg2() {
  VideoCodecFacts c;
  c.dvdShapes = true;
  return c;
}
VideoCodecFacts Rates(std::vector<AVRational> rates) {
  VideoCodecFacts c;
  c.frameRates = std::move(rates);
  return c;
}
VideoCodecFacts Formats(std::vector<AVPixelFormat> formats) {
  VideoCodecFacts c;
  c.pixelFormats = std::move(formats);
  return c;
}

// Each row runs one whole plan and compares it as a single line of text, so size, pixel shape,
// rate, format and filter order are checked together.
TEST(VideoPlan, SizeRateFormatAndFilters) {
  // The usual source, 16:9 at 25 frames a second. The fields left out keep their defaults, which
  // stand for square pixels and no turn.
  const VideoSourceFacts hd{640, 360, 25.0};
  // In this list 29.97 finds 30000/1001 as its nearest rate, while 24 is present exactly and stays
  // 24/1. Without a list 29.97 is written as 2997/100.
  const std::vector<AVRational> mpeg = {{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}};
  struct Case {
    const char* what;
    // A source's pixel shape counts when it is fitted: 720x576 with pixels of 64/45 is shown 720 *
    // 64 / 45 = 1024 wide, which is 16:9, and fits a 640x480 box as 640x360. A display matrix is
    // applied first and swaps both sides and pixels, so 720x576 at 64/45 turned a quarter becomes
    // 576x720 at 45/64. A ratio of 0/1 means unknown and is taken as square.
    VideoSourceFacts source;
    // The profile's size and rate win over the processing's. Sizes are brought down to even
    // numbers, 321x181 to 320x180, and never below 2. Zoom 1 keeps the picture's shape and pads to
    // the box, where pad's -1:-1 centres it; zoom 0 stretches. Asking for a size also asks for
    // square pixels: 720x576 at 64/45 asked for as 720x576 is fitted 720 wide and 405 high, made
    // even as 404, while a kept size keeps its pixels.
    Profile profile;
    // The crop is taken from the upright picture and before scaling. Cutting 10, 20, 30 and 40
    // from 640x480 leaves 640 - 10 - 30 = 600 by 480 - 20 - 40 = 420 at 10:20. On 320x180 turned a
    // quarter, the picture is 180x320 first, so 10 from the left and 20 from the bottom leave
    // 170x300. Cutting 400 and 240 from 640 columns leaves none, and that is an error.
    VideoProcessing vp;
    // H.263 has fixed sizes, and the nearest by area is taken: 640x480 is 307200 pixels, which is
    // 98304 away from 704x576 but 205824 from 352x288. For a DVD size the picture is declared 16:9
    // or 4:3. A 5:4 source is nearer 4:3, so 720x576 gets pixels of 16/15, and the picture takes
    // 720 * 15 / 16 = 675 columns, made even as 674, with bars at the sides.
    VideoCodecFacts codec;
    // The filters stand in the order they run: turn, crop, scale, pad, setsar, fps, format. In
    // these rows setsar appears only along with a scale, since an unscaled picture already has the
    // pixel shape the plan names.
    std::string expected;
  } cases[] = {
      {"kept size and rate", hd, {}, Keep(), Any(), "640x360 25/1 yuv420p | fps=25/1,format=yuv420p"},
      {"same shape: plain scale",
       hd,
       {320, 180},
       Keep(),
       Any(),
       "320x180 25/1 yuv420p | scale=320:180:flags=bilinear,setsar=1,fps=25/1,format=yuv420p"},
      {"other shape, zoom 1: fit and pad",
       hd,
       {640, 480, 0, 0, 1},
       Keep(),
       Any(),
       "640x480 25/1 yuv420p | scale=640:360:flags=bilinear,pad=640:480:-1:-1:black,setsar=1,fps=25/1,format=yuv420p"},
      {"other shape, zoom 0: stretched",
       hd,
       {640, 480},
       Keep(),
       Any(),
       "640x480 25/1 yuv420p | scale=640:480:flags=bilinear,setsar=1,fps=25/1,format=yuv420p"},
      {"the processing's zoom when the profile has none",
       hd,
       {640, 480},
       Size(0, 0, 0, 1),
       Any(),
       "640x480 25/1 yuv420p | scale=640:360:flags=bilinear,pad=640:480:-1:-1:black,setsar=1,fps=25/1,format=yuv420p"},
      {"the processing's size when the profile has none",
       hd,
       {},
       Size(400, 300, 0, 0),
       Any(),
       "400x300 25/1 yuv420p | scale=400:300:flags=bilinear,setsar=1,fps=25/1,format=yuv420p"},
      {"the profile's size before the processing's",
       hd,
       {320, 180},
       Size(400, 300, 0, 0),
       Any(),
       "320x180 25/1 yuv420p | scale=320:180:flags=bilinear,setsar=1,fps=25/1,format=yuv420p"},
      {"odd sizes rounded down to even",
       hd,
       {321, 181},
       Keep(),
       Any(),
       "320x180 25/1 yuv420p | scale=320:180:flags=bilinear,setsar=1,fps=25/1,format=yuv420p"},
      {"sizes under 2 become 2",
       hd,
       {1, 1},
       Keep(),
       Any(),
       "2x2 25/1 yuv420p | scale=2:2:flags=bilinear,setsar=1,fps=25/1,format=yuv420p"},
      {"an odd source is scaled to even",
       {641, 361, 25.0},
       {},
       Keep(),
       Any(),
       "640x360 25/1 yuv420p | scale=640:360:flags=bilinear,setsar=1,fps=25/1,format=yuv420p"},
      {"interpolation 2 is lanczos",
       hd,
       {320, 180, 0, 2},
       Keep(),
       Any(),
       "320x180 25/1 yuv420p | scale=320:180:flags=lanczos,setsar=1,fps=25/1,format=yuv420p"},
      {"the processing's interpolation 1 is bicubic",
       hd,
       {},
       Size(320, 180, 1, 0),
       Any(),
       "320x180 25/1 yuv420p | scale=320:180:flags=bicubic,setsar=1,fps=25/1,format=yuv420p"},
      {"crop keeps what is left",
       {640, 480, 25.0},
       {},
       Crop(10, 20, 30, 40),
       Any(),
       "600x420 25/1 yuv420p | crop=600:420:10:20,fps=25/1,format=yuv420p"},
      {"a crop that leaves nothing", hd, {}, Crop(400, 0, 240, 0), Any(), "the crop leaves no picture"},
      {"a size over the bound",
       hd,
       {9000, 100},
       Keep(),
       Any(),
       "the profile's the picture size 9000x100 is larger than 8192 pixels a side"},
      {"H.263 takes the nearest of its sizes by area",
       {640, 480, 25.0},
       {},
       Keep(),
       H263(),
       "704x576 25/1 yuv420p | scale=704:576:flags=bilinear,setsar=1,fps=25/1,format=yuv420p"},
      {"H.263 from a small picture",
       {160, 120, 25.0},
       {},
       Keep(),
       H263(),
       "176x144 25/1 yuv420p | scale=176:144:flags=bilinear,setsar=1,fps=25/1,format=yuv420p"},
      {"the profile's rate",
       hd,
       {0, 0, 29.97},
       Keep(),
       Any(),
       "640x360 2997/100 yuv420p | fps=2997/100,format=yuv420p"},
      {"the processing's rate when the profile has none",
       hd,
       {},
       Rate(15.0),
       Any(),
       "640x360 15/1 yuv420p | fps=15/1,format=yuv420p"},
      {"the profile's rate before the processing's",
       hd,
       {0, 0, 10.0},
       Rate(15.0),
       Any(),
       "640x360 10/1 yuv420p | fps=10/1,format=yuv420p"},
      {"no rate known is 25", {640, 360, 0.0}, {}, Keep(), Any(), "640x360 25/1 yuv420p | fps=25/1,format=yuv420p"},
      {"a rate over 120 is 25", hd, {0, 0, 240.0}, Keep(), Any(), "640x360 25/1 yuv420p | fps=25/1,format=yuv420p"},
      {"the codec's nearest rate",
       hd,
       {0, 0, 29.97},
       Keep(),
       Rates(mpeg),
       "640x360 30000/1001 yuv420p | fps=30000/1001,format=yuv420p"},
      {"a rate the codec has is kept",
       hd,
       {0, 0, 24.0},
       Keep(),
       Rates(mpeg),
       "640x360 24/1 yuv420p | fps=24/1,format=yuv420p"},
      {"yuv420p where the codec takes it",
       hd,
       {},
       Keep(),
       Formats({AV_PIX_FMT_RGB24, AV_PIX_FMT_YUV420P}),
       "640x360 25/1 yuv420p | fps=25/1,format=yuv420p"},
      {"else the codec's first format",
       hd,
       {},
       Keep(),
       Formats({AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P}),
       "640x360 25/1 yuvj420p | fps=25/1,format=yuvj420p"},
      // Pixels that are not square: the picture is fitted as it is shown.
      {"16:9 stored as 720x576 fills the width of a 4:3 box",
       Pixels(720, 576, {64, 45}),
       {640, 480, 0, 0, 1},
       Keep(),
       Any(),
       "640x480 25/1 yuv420p | scale=640:360:flags=bilinear,pad=640:480:-1:-1:black,setsar=1,fps=25/1,format=yuv420p"},
      {"16:9 stored as 720x576 into 16:9: plain scale",
       Pixels(720, 576, {64, 45}),
       {640, 360, 0, 0, 1},
       Keep(),
       Any(),
       "640x360 25/1 yuv420p | scale=640:360:flags=bilinear,setsar=1,fps=25/1,format=yuv420p"},
      {"a kept size keeps its pixels",
       Pixels(720, 576, {64, 45}),
       {},
       Keep(),
       Any(),
       "720x576 sar 64/45 25/1 yuv420p | fps=25/1,format=yuv420p"},
      {"a kept odd size keeps its pixels",
       Pixels(721, 577, {64, 45}),
       {},
       Keep(),
       Any(),
       "720x576 sar 64/45 25/1 yuv420p | scale=720:576:flags=bilinear,setsar=64/45,fps=25/1,format=yuv420p"},
      {"the same size asked has square pixels",
       Pixels(720, 576, {64, 45}),
       {720, 576, 0, 0, 1},
       Keep(),
       Any(),
       "720x576 25/1 yuv420p | scale=720:404:flags=bilinear,pad=720:576:-1:-1:black,setsar=1,fps=25/1,"
       "format=yuv420p"},
      {"unknown pixels are square",
       Pixels(640, 360, {0, 1}),
       {640, 480, 0, 0, 1},
       Keep(),
       Any(),
       "640x480 25/1 yuv420p | scale=640:360:flags=bilinear,pad=640:480:-1:-1:black,setsar=1,fps=25/1,format=yuv420p"},
      // A DVD picture is shown 16:9 or 4:3, whichever the source is nearer.
      {"DVD from 16:9 square pixels",
       Pixels(1280, 720, {1, 1}),
       {720, 576, 0, 0, 1},
       Keep(),
       Mpeg2(),
       "720x576 sar 64/45 25/1 yuv420p | scale=720:576:flags=bilinear,setsar=64/45,fps=25/1,format=yuv420p"},
      {"DVD from 4:3 square pixels",
       Pixels(640, 480, {1, 1}),
       {720, 576, 0, 0, 1},
       Keep(),
       Mpeg2(),
       "720x576 sar 16/15 25/1 yuv420p | scale=720:576:flags=bilinear,setsar=16/15,fps=25/1,format=yuv420p"},
      {"DVD from DVD 16:9: untouched",
       Pixels(720, 576, {64, 45}),
       {720, 576, 0, 0, 1},
       Keep(),
       Mpeg2(),
       "720x576 sar 64/45 25/1 yuv420p | fps=25/1,format=yuv420p"},
      {"DVD from 5:4 is 4:3 with bars at the sides",
       Pixels(720, 576, {1, 1}),
       {720, 576, 0, 0, 1},
       Keep(),
       Mpeg2(),
       "720x576 sar 16/15 25/1 yuv420p | scale=674:576:flags=bilinear,pad=720:576:-1:-1:black,setsar=16/15,"
       "fps=25/1,format=yuv420p"},
      {"DVD from 2.35:1 is 16:9 with bars above and below",
       Pixels(1880, 800, {1, 1}),
       {720, 576, 0, 0, 1},
       Keep(),
       Mpeg2(),
       "720x576 sar 64/45 25/1 yuv420p | scale=720:436:flags=bilinear,pad=720:576:-1:-1:black,setsar=64/45,"
       "fps=25/1,format=yuv420p"},
      {"NTSC DVD from 16:9",
       Pixels(1280, 720, {1, 1}),
       {720, 480, 0, 0, 1},
       Keep(),
       Mpeg2(),
       "720x480 sar 32/27 25/1 yuv420p | scale=720:480:flags=bilinear,setsar=32/27,fps=25/1,format=yuv420p"},
      {"MPEG-2 at a size no DVD has: square pixels",
       Pixels(1280, 720, {1, 1}),
       {640, 480, 0, 0, 1},
       Keep(),
       Mpeg2(),
       "640x480 25/1 yuv420p | scale=640:360:flags=bilinear,pad=640:480:-1:-1:black,setsar=1,fps=25/1,format=yuv420p"},
      // A picture stored turned is turned upright first.
      {"turned a quarter clockwise",
       Turned(320, 180, 90),
       {},
       Keep(),
       Any(),
       "180x320 25/1 yuv420p | transpose=clock,fps=25/1,format=yuv420p"},
      {"turned a quarter anticlockwise",
       Turned(320, 180, -90),
       {},
       Keep(),
       Any(),
       "180x320 25/1 yuv420p | transpose=cclock,fps=25/1,format=yuv420p"},
      {"turned a quarter and mirrored",
       Turned(320, 180, 90, true),
       {},
       Keep(),
       Any(),
       "180x320 25/1 yuv420p | transpose=cclock_flip,fps=25/1,format=yuv420p"},
      {"upside down",
       Turned(320, 180, 180),
       {},
       Keep(),
       Any(),
       "320x180 25/1 yuv420p | hflip,vflip,fps=25/1,format=yuv420p"},
      {"mirrored top to bottom",
       Turned(320, 180, 0, false, true),
       {},
       Keep(),
       Any(),
       "320x180 25/1 yuv420p | vflip,fps=25/1,format=yuv420p"},
      {"mirrored side to side",
       Turned(320, 180, 0, true),
       {},
       Keep(),
       Any(),
       "320x180 25/1 yuv420p | hflip,fps=25/1,format=yuv420p"},
      {"turned by another angle",
       Turned(320, 180, 30),
       {},
       Keep(),
       Any(),
       "320x180 25/1 yuv420p | rotate=30.000000*PI/180,fps=25/1,format=yuv420p"},
      {"an upright portrait fitted into a landscape box",
       Turned(320, 180, 90),
       {640, 480, 0, 0, 1},
       Keep(),
       Any(),
       "640x480 25/1 yuv420p | transpose=clock,scale=270:480:flags=bilinear,pad=640:480:-1:-1:black,setsar=1,"
       "fps=25/1,format=yuv420p"},
      {"turning swaps the pixels' sides",
       Turned(720, 576, 90, false, false, {64, 45}),
       {},
       Keep(),
       Any(),
       "576x720 sar 45/64 25/1 yuv420p | transpose=clock,fps=25/1,format=yuv420p"},
      {"the crop is of the upright picture",
       Turned(320, 180, 90),
       {},
       Crop(10, 0, 0, 20),
       Any(),
       "170x300 25/1 yuv420p | transpose=clock,crop=170:300:10:0,fps=25/1,format=yuv420p"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and c.what names the
  // row that failed.
  for (const Case& c : cases)
    EXPECT_EQ(Describe(media::PlanVideo(c.source, c.vp, ParamOf(c.profile), c.codec)), c.expected) << c.what;
}

// Where a picture is shown (player, previews, thumbnails) it is turned as the
// conversion turns it and drawn with square pixels, its upright height kept.
TEST(VideoPlan, ShownPictureTurnsAsTheConversionAndSquaresThePixels) {
  // The height stays and the width takes up the pixel shape: 720x480 at 8/9 becomes 640x480. For a
  // turned source that is the upright height, so 576x720 at 45/64 becomes 405x720, and the odd
  // width is kept because nothing is encoded. 8000x100 at 2/1 would be 16000 wide; held to 8192,
  // its height shrinks along to 51.
  struct Case {
    const char* what;
    VideoSourceFacts source;
    std::string expected;  // "WxH"
    std::string turn;      // the conversion's filter text for the turn
  } cases[] = {
      {"as stored", Pixels(320, 180, {1, 1}), "320x180", ""},
      {"unknown pixels are square", Pixels(320, 180, {0, 1}), "320x180", ""},
      {"wide pixels", Pixels(720, 576, {64, 45}), "1024x576", ""},
      {"narrow pixels", Pixels(720, 480, {8, 9}), "640x480", ""},
      {"turned a quarter", Turned(320, 180, 90), "180x320", "transpose=clock"},
      {"upside down", Turned(320, 180, 180), "320x180", "hflip,vflip"},
      {"turning swaps the pixels' sides", Turned(720, 576, 90, false, false, {64, 45}), "405x720", "transpose=clock"},
      {"within the size bound", Pixels(8000, 100, {2, 1}), "8192x51", ""},
  };
  for (const Case& c : cases) {
    const media::ShownPicture shown = media::ShownPictureOf(c.source);
    EXPECT_EQ(std::to_string(shown.width) + "x" + std::to_string(shown.height), c.expected) << c.what;
    EXPECT_EQ(shown.upright.filters, c.turn) << c.what;
    // The conversion's plan must name the same turn for the same source, otherwise a preview and
    // the converted file would differ.
    EXPECT_EQ(media::PlanVideo(c.source, Keep(), ParamOf({}), VideoCodecFacts{}).upright.filters, c.turn) << c.what;
  }
}

// Where a picture is only shown it is turned without the filter library, by
// moving its pixels: every turn a display matrix can ask for comes out as
// the conversion's filters make it, pixel for pixel; another angle as the
// rotate filter's, within the rounding of its sampling.
TEST(VideoPlan, ShownPicturesTurnAsTheFiltersTurnThem) {
  constexpr int kW = 13, kH = 7;  // odd sides: a turn that is off by one shows
  AVFrame* in = av_frame_alloc();
  ASSERT_TRUE(in);
  in->width = kW;
  in->height = kH;
  in->format = AV_PIX_FMT_RGB24;
  ASSERT_GE(av_frame_get_buffer(in, 0), 0);
  // Red grows with x up to 12 * 19 = 228 and green with y up to 6 * 37 = 222. Neither passes 255,
  // so no two pixels share a colour and one that lands in the wrong place is seen.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int i = 0; i < 3; ++i)
        in->data[0][y * in->linesize[0] + x * 3 + i] = static_cast<uint8_t>(i == 0 ? x * 19 : i == 1 ? y * 37 : 99);
  // The rows hold the mirrorings, the quarter turns with and without one, the half turn and one
  // free angle. A quarter turn clockwise followed by hflip sends the pixel at (x, y) to (y, x),
  // which the transpose filter calls cclock_flip.
  struct Case {
    double clockwise;
    bool hflip, vflip;
    const char* filters;
    int tolerance;  // largest difference of a colour value
  } cases[] = {
      {0, false, true, "vflip", 0},
      {0, true, false, "hflip", 0},
      {180, false, false, "hflip,vflip", 0},
      {90, false, false, "transpose=clock", 0},
      {270, false, false, "transpose=cclock", 0},
      {90, true, false, "transpose=cclock_flip", 0},
      {90, false, true, "transpose=clock_flip", 0},
      {30, false, false, "rotate=30.000000*PI/180", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    const media::UprightTurn turn = media::ShownPictureOf(Turned(kW, kH, c.clockwise, c.hflip, c.vflip)).upright;
    // Checked before the text is run, as a wrong name here would make the comparison below one
    // between two other turns.
    ASSERT_EQ(turn.filters, c.filters);
    // The filters' picture.
    AVFrame* theirs = Filtered(in, turn.filters);
    ASSERT_TRUE(theirs);
    // The pixel moves' picture.
    const int w = turn.swapsSides ? kH : kW, h = turn.swapsSides ? kW : kH;
    // The loops below read the filtered frame by w and h, so its size has to be right first. A
    // quarter turn makes 7x13 of 13x7.
    ASSERT_EQ(theirs->width, w);
    ASSERT_EQ(theirs->height, h);
    std::vector<uint8_t> ours(static_cast<size_t>(w) * h * 3);
    // The width and height passed are those before the turn. The output rows are packed at w * 3
    // bytes, whereas both frames are read through their own linesize, which may include padding.
    media::TurnPixels(in->data[0], in->linesize[0], kW, kH, 3, turn, ours.data(), w * 3);
    int worst = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w * 3; ++x)
        worst = std::max(worst, std::abs(ours[y * w * 3 + x] - theirs->data[0][y * theirs->linesize[0] + x]));
    // Moving whole pixels allows no difference. Only the free angle mixes neighbouring pixels, and
    // there each colour value may be off by 1.
    EXPECT_LE(worst, c.tolerance);
    av_frame_free(&theirs);
  }
  av_frame_free(&in);
}

// A picture big enough to be split over threads, turned by other angles in
// the player's pixels (BGRA) and the snapshots' (RGB24), on one thread or
// several: the rotate filter's values, pixel for pixel, whatever the split.
TEST(VideoPlan, OtherAnglesTurnAsTheRotateFilterOnAnyThreads) {
  constexpr int kW = 401, kH = 233;  // enough pixels to be split over threads
  for (const AVPixelFormat format : {AV_PIX_FMT_BGRA, AV_PIX_FMT_RGB24}) {
    const int bytes = format == AV_PIX_FMT_BGRA ? 4 : 3;
    AVFrame* in = av_frame_alloc();
    ASSERT_TRUE(in);
    in->width = kW;
    in->height = kH;
    in->format = format;
    ASSERT_GE(av_frame_get_buffer(in, 0), 0);
    // The values depend on both x and y and wrap round at 256 on purpose of the cast, so
    // neighbouring rows and columns differ and a row taken from the wrong place does not match.
    // The fourth byte, present in BGRA only, is 255.
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int i = 0; i < bytes; ++i)
          in->data[0][y * in->linesize[0] + x * bytes + i] = static_cast<uint8_t>(i == 3   ? 255
                                                                                  : i == 0 ? x * 7 + y
                                                                                  : i == 1 ? (x ^ y) * 3
                                                                                           : y * 5 - x);
    // None of these is a multiple of 90, so each needs sampling between pixels. Together they
    // reach into all four quarters of the circle.
    for (const double clockwise : {30.0, 45.0, 137.0, 200.0, 333.0}) {
      const media::UprightTurn turn = media::ShownPictureOf(Turned(kW, kH, clockwise)).upright;
      // Makes sure that the turn carries an angle, so that the test cannot pass on a picture that
      // was merely copied or moved.
      ASSERT_NE(turn.clockwise, 0.0);
      AVFrame* theirs = Filtered(in, turn.filters);
      ASSERT_TRUE(theirs);
      // Under the rotate filter a free angle keeps the picture's size, so the corners are cut off
      // and the sides are not swapped. The output buffer can therefore use the input's width and
      // height.
      ASSERT_EQ(theirs->width, kW);
      ASSERT_EQ(theirs->height, kH);
      // The filtered picture is made once for each angle and serves as the measure for every
      // thread count.
      for (const int threads : {1, 3, 0}) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(format)) + " " + turn.filters + " on " + std::to_string(threads) +
                     " threads");
        // A fresh zeroed buffer for each count, so rows left unwritten cannot pass on the strength
        // of an earlier run.
        std::vector<uint8_t> ours(static_cast<size_t>(kW) * kH * bytes);
        media::TurnPixels(in->data[0], in->linesize[0], kW, kH, bytes, turn, ours.data(), kW * bytes, threads);
        // Counting rows gives one message for each run instead of one for every byte. Only kW *
        // bytes of a row are compared, which leaves out the padding of the filter's frame.
        int differing = 0;
        for (int y = 0; y < kH; ++y)
          differing += std::memcmp(&ours[static_cast<size_t>(y) * kW * bytes],
                                   theirs->data[0] + y * theirs->linesize[0], static_cast<size_t>(kW) * bytes) != 0;
        EXPECT_EQ(differing, 0) << "rows differ";
      }
      av_frame_free(&theirs);
    }
    av_frame_free(&in);
  }
}

TEST(VideoPlan, PictureSettingsComeBeforeTheScale) {
  VideoProcessing vp;
  // The first three are percentages around the neutral picture: brightness 10 becomes 0.1,
  // contrast -20 becomes 1 - 0.2 = 0.8, and saturation 0 becomes 1. The three flags switch on
  // deinterlacing and the two mirrorings.
  vp.picture = {10, -20, 0, true, true, true};
  const VideoPlan plan = media::PlanVideo({640, 360, 25.0}, vp, ParamOf({320, 180}), VideoCodecFacts{});
  // Deinterlacing has to come before the scale, because scaling would blend the lines of the two
  // fields and they could no longer be told apart.
  EXPECT_EQ(plan.filters,
            "yadif,eq=brightness=0.100000:contrast=0.800000:saturation=1.000000,hflip,vflip,"
            "scale=320:180:flags=bilinear,setsar=1,fps=25/1,format=yuv420p");
}

// A picture that changes inside the file is brought to the plan's output.
TEST(VideoPlan, ChainForAnotherPictureKeepsTheOutput) {
  const TEncodeParam param = ParamOf({});
  // Fixes the output at 640x360, 25/1 and yuv420p. The chains below must end there whatever
  // picture comes in.
  const VideoPlan plan = media::PlanVideo({640, 360, 25.0}, VideoProcessing{}, param, VideoCodecFacts{});
  // A later picture with its own size and pixel shape, fitted into 640x360. With zoom 1, 320x240
  // is 4:3 and becomes 360 * 4 / 3 = 480 wide with bars. 720x576 with 64/45 pixels is already 16:9
  // and needs no bars, while with square pixels it is 5:4 and becomes 450x360. In the crop row, 60
  // from either side is 120 of only 100 columns, so no picture is left.
  struct Case {
    int width, height;
    VideoProcessing vp;
    std::string expected;
    // Last and with a default, so that only the rows about pixel shape have to give it.
    AVRational aspect{1, 1};
  } cases[] = {
      {640, 360, Keep(), "fps=25/1,format=yuv420p"},
      {320, 240, Keep(), "scale=640:360:flags=bilinear,setsar=1,fps=25/1,format=yuv420p"},
      {320, 180, Size(0, 0, 0, 1), "scale=640:360:flags=bilinear,setsar=1,fps=25/1,format=yuv420p"},
      {320, 240, Size(0, 0, 0, 1),
       "scale=480:360:flags=bilinear,pad=640:360:-1:-1:black,setsar=1,fps=25/1,format=yuv420p"},
      {100, 100, Crop(60, 0, 60, 0), ""},
      {720, 576, Size(0, 0, 0, 1), "scale=640:360:flags=bilinear,setsar=1,fps=25/1,format=yuv420p", {64, 45}},
      {720,
       576,
       Size(0, 0, 0, 1),
       "scale=450:360:flags=bilinear,pad=640:360:-1:-1:black,setsar=1,fps=25/1,format=yuv420p",
       {1, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(media::VideoFilterChain(c.vp, param, c.width, c.height, c.aspect, plan), c.expected)
        << c.width << "x" << c.height;

  // A turned source's later pictures are turned the same way.
  const VideoPlan turned = media::PlanVideo(Turned(320, 180, 90), VideoProcessing{}, param, VideoCodecFacts{});
  // The size passed is the stored one and the call names no turn, so the turn comes from the plan.
  // 640x360 becomes 360x640 and then fits the turned output of 180x320 without bars.
  EXPECT_EQ(media::VideoFilterChain(Size(0, 0, 0, 1), param, 640, 360, {1, 1}, turned),
            "transpose=clock,scale=180:320:flags=bilinear,setsar=1,fps=25/1,format=yuv420p");
}

// Square pixels are fitted to the very size the scale filter's own fit gives,
// so the output stays the one the ffmpeg command makes.
TEST(VideoPlan, SquarePixelFitIsTheScaleFiltersOwn) {
  // Besides the common shapes there are an odd size and a very narrow one, where rounding to even
  // sizes matters most.
  const std::pair<int, int> sources[] = {{640, 360}, {320, 240}, {1920, 1080}, {426, 240}, {177, 101}, {16, 240}};
  const std::pair<int, int> boxes[] = {{640, 480}, {176, 144}, {352, 288}, {720, 404}, {320, 180}};
  for (const auto& [sw, sh] : sources) {
    for (const auto& [bw, bh] : boxes) {
      SCOPED_TRACE(std::to_string(sw) + "x" + std::to_string(sh) + " into " + std::to_string(bw) + "x" +
                   std::to_string(bh));
      AVFilterGraph* graph = avfilter_graph_alloc();
      AVFilterContext *src = nullptr, *scale = nullptr, *sink = nullptr;
      const std::string args = "video_size=" + std::to_string(sw) + "x" + std::to_string(sh) +
                               ":pix_fmt=yuv420p:time_base=1/25:pixel_aspect=1/1";
      // These options make the scale filter shrink one side until the source's shape fits inside
      // the box, and then bring both sides to even numbers, as the plan has to.
      const std::string fit = "w=" + std::to_string(bw) + ":h=" + std::to_string(bh) +
                              ":force_original_aspect_ratio=decrease:force_divisible_by=2";
      ASSERT_GE(avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr, graph),
                0);
      ASSERT_GE(avfilter_graph_create_filter(&scale, avfilter_get_by_name("scale"), "fit", fit.c_str(), nullptr, graph),
                0);
      ASSERT_GE(avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph),
                0);
      ASSERT_GE(avfilter_link(src, 0, scale, 0), 0);
      ASSERT_GE(avfilter_link(scale, 0, sink, 0), 0);
      // Configuring the graph is enough to settle the sizes; no frame has to pass through it.
      ASSERT_GE(avfilter_graph_config(graph, nullptr), 0);
      // Read before the graph is freed, because the sink belongs to it.
      const int fitW = av_buffersink_get_w(sink), fitH = av_buffersink_get_h(sink);
      avfilter_graph_free(&graph);
      const std::string theirs = "scale=" + std::to_string(fitW) + ":" + std::to_string(fitH) + ":flags=bilinear";

      // The fit is asked for with zoom 1. Interpolation 0 gives the bilinear flag that the
      // expected text ends with.
      const VideoPlan plan = media::PlanVideo({sw, sh, 25.0}, VideoProcessing{}, ParamOf({bw, bh, 0, 0, 1}), Any());
      // Bars show that the plan fitted the picture, and its text must then begin with the filter's
      // own size. Without bars the plan fills the box, and the filter's fit may fall short by 2
      // pixels in total: for 640x360 into 720x404 the filter gives 718x404.
      if (plan.filters.find("pad=") != std::string::npos) {
        EXPECT_EQ(plan.filters.substr(0, theirs.size()), theirs) << plan.filters;
      } else {
        // Same shape: the whole box, where the filter's fit is within a pixel of it.
        EXPECT_LE(std::abs(fitW - bw) + std::abs(fitH - bh), 2);
      }
    }
  }
}

TEST(VideoPlan, CodecFactsComeFromTheCodecTables) {
  const AVCodec* h263 = avcodec_find_encoder(AV_CODEC_ID_H263);
  const AVCodec* mpeg1 = avcodec_find_encoder(AV_CODEC_ID_MPEG1VIDEO);
  // The encoders are dereferenced below, so an FFmpeg built without one of them stops the test
  // here.
  ASSERT_NE(h263, nullptr);
  ASSERT_NE(mpeg1, nullptr);
  EXPECT_TRUE(media::CodecFactsOf(*h263).h263Sizes);
  const VideoCodecFacts m = media::CodecFactsOf(*mpeg1);
  // MPEG-1 is checked against both flags, so the DVD shapes must come from MPEG-2 itself and not
  // from any MPEG encoder.
  EXPECT_FALSE(m.h263Sizes);
  EXPECT_FALSE(m.dvdShapes);
  const AVCodec* mpeg2 = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
  ASSERT_NE(mpeg2, nullptr);
  EXPECT_TRUE(media::CodecFactsOf(*mpeg2).dvdShapes);
  EXPECT_FALSE(m.frameRates.empty());
  // The rate 29.97 by itself would be planned as 2997/100. A numerator of 30000 shows that the
  // encoder's own rate list was read and its nearest entry, 30000/1001, was used.
  EXPECT_EQ(media::PlanVideo({640, 360, 29.97}, VideoProcessing{}, ParamOf({}), m).rate.num, 30000);
  EXPECT_EQ(m.pixelFormats, std::vector<AVPixelFormat>{AV_PIX_FMT_YUV420P});
}

}  // namespace
