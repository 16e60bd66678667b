// Test helpers: clips made by the ffmpeg command, JPEG pictures read back
// with libjpeg, a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <jpeglib.h>
}

#include "tests/support/TestSupport.h"

extern char** environ;

namespace mediatest {

namespace fs = std::filesystem;

// Runs a program found on PATH; true on exit code 0.
inline bool RunTool(const std::vector<std::string>& args) { return testsupport::RunTool(args).code == 0; }

// A fresh folder, removed with everything in it.
struct ScratchDir : testsupport::ScratchDir {
  ScratchDir() : testsupport::ScratchDir("qw-media") {}
};

// A video that is red for its first `redSeconds` and blue afterwards.
inline bool MakeColourClip(const fs::path& out, double redSeconds, double blueSeconds,
                           const std::string& codec = "libx264", const std::string& size = "160x120") {
  std::vector<std::string> args = {
      "ffmpeg", "-nostdin", "-v",
      "error",  "-y",       "-f",
      "lavfi",  "-i",       "color=c=red:s=" + size + ":r=25:d=" + std::to_string(redSeconds)};
  if (blueSeconds > 0) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "color=c=blue:s=" + size + ":r=25:d=" + std::to_string(blueSeconds),
                             "-filter_complex", "[0][1]concat=n=2:v=1:a=0"});
  }
  args.insert(args.end(), {"-c:v", codec});
  if (codec == "libx264") args.insert(args.end(), {"-pix_fmt", "yuv420p"});
  args.push_back(out.string());
  return RunTool(args);
}

// A blue MP4 picture whose top-left corner is red (a quarter of each side),
// its pixels of shape `sar`, flagged to be shown turned by the rotate tag
// `rotate` (copied into the container without re-encoding, as a phone's
// video comes). Where the red corner is shown says how the picture was turned.
inline bool MakeCornerClip(const fs::path& out, int rotate, const std::string& sar = "1/1",
                           const std::string& size = "160x120", double seconds = 1) {
  const fs::path stored = out.string() + ".stored.mp4";
  const bool made =
      RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
               "color=c=blue:s=" + size + ":r=25:d=" + std::to_string(seconds) +
                   ",drawbox=x=0:y=0:w=iw/4:h=ih/4:color=red:t=fill,setsar=" + sar,
               "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", stored.string()}) &&
      RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", stored.string(), "-c", "copy", "-metadata:s:v:0",
               "rotate=" + std::to_string(rotate), "-movflags", "+faststart", out.string()});
  std::error_code ec;
  fs::remove(stored, ec);
  return made;
}

// The turned and wide-pixel pictures every place that shows a picture is
// checked with: a corner clip (MakeCornerClip's rotate, sar and size), the
// size it is shown in (upright, square pixels), that shape fitted inside
// kFitBox, and where its red corner is shown.
struct ShownShape {
  int rotate;
  const char* sar;
  const char* size;
  int width, height;
  int fitWidth, fitHeight;
  const char* corner;
};
inline constexpr int kFitBoxWidth = 125, kFitBoxHeight = 75;
inline constexpr ShownShape kShownShapes[] = {
    {0, "1/1", "160x120", 160, 120, 100, 75, "top-left"},       {90, "1/1", "160x120", 120, 160, 56, 75, "bottom-left"},
    {180, "1/1", "160x120", 160, 120, 100, 75, "bottom-right"}, {270, "1/1", "160x120", 120, 160, 56, 75, "top-right"},
    {0, "64/45", "720x576", 1024, 576, 125, 70, "top-left"},  // 16:9, not 5:4
    {90, "2/1", "160x120", 60, 160, 28, 75, "bottom-left"},   // shown 320x120, then turned
};
// The two a user meets most: a phone's quarter turn, a DVD's wide pixels.
inline constexpr const ShownShape& kQuarterTurn = kShownShapes[1];
inline constexpr const ShownShape& kWidePixels = kShownShapes[4];
inline std::string NameOf(const ShownShape& c) { return std::to_string(c.rotate) + " " + c.sar + " " + c.size; }

// Which corner of a picture is red: "top-left", "top-right", "bottom-left",
// "bottom-right"; "none" or "several" otherwise. Rows `stride` bytes apart,
// `bytesPerPixel` 3 (R, G, B) or 4 (B, G, R, A).
inline std::string RedCorner(const unsigned char* pixels, int width, int height, int stride, int bytesPerPixel) {
  auto red = [&](int x, int y) {
    const unsigned char* p = pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * bytesPerPixel;
    const int r = bytesPerPixel == 4 ? p[2] : p[0], b = bytesPerPixel == 4 ? p[0] : p[2];
    return r > 180 && b < 80;
  };
  const int left = width / 10, right = width - 1 - width / 10, top = height / 10, bottom = height - 1 - height / 10;
  const std::pair<const char*, bool> corners[] = {{"top-left", red(left, top)},
                                                  {"top-right", red(right, top)},
                                                  {"bottom-left", red(left, bottom)},
                                                  {"bottom-right", red(right, bottom)}};
  std::string found = "none";
  for (const auto& [name, isRed] : corners)
    if (isRed) found = found == "none" ? name : "several";
  return found;
}

inline bool MakeAudioClip(const fs::path& out) {
  return RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                  "-c:a", "aac", out.string()});
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

using testsupport::ReadFile;

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  // Colour at the centre.
  int R() const { return rgb[Centre()]; }
  int G() const { return rgb[Centre() + 1]; }
  int B() const { return rgb[Centre() + 2]; }
  size_t Centre() const { return (static_cast<size_t>(height / 2) * width + width / 2) * 3; }
  bool IsRed() const { return R() > 200 && G() < 60 && B() < 60; }
  bool IsBlue() const { return B() > 200 && R() < 60 && G() < 60; }
};

struct JpegReadError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

inline void OnReadError(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegReadError*>(cinfo->err)->jump, 1); }

// Decodes a JPEG file; false when it is not one.
inline bool ReadJpeg(const fs::path& path, Picture& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  jpeg_decompress_struct cinfo;
  JpegReadError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = &OnReadError;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.rgb.assign(static_cast<size_t>(out.width) * out.height * 3, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.rgb.data() + static_cast<size_t>(cinfo.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return true;
}

// Names in `dir` other than the given ones (temporary leftovers).
inline std::vector<std::string> OtherFiles(const fs::path& dir, const std::vector<std::string>& known) {
  std::vector<std::string> rest;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) rest.push_back(name);
  }
  return rest;
}

}  // namespace mediatest
