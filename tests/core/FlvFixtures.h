// FLV files made by ffmpeg, and browser cache entries built around them in
// the Firefox cache2 and Chromium simple-cache layouts.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "tests/outside/media/MediaTestUtil.h"

namespace flvfix {

namespace fs = std::filesystem;
using mediatest::RunTool;

enum class Kind { H264Aac, Flv1Mp3, AudioOnly };

inline bool MakeFlv(const fs::path& out, Kind kind, double seconds = 2.0) {
  const std::string d = std::to_string(seconds);
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  if (kind != Kind::AudioOnly) args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=s=160x120:r=25:d=" + d});
  args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + d});
  switch (kind) {
    case Kind::H264Aac:
      args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
      break;
    case Kind::Flv1Mp3:
      args.insert(args.end(), {"-c:v", "flv", "-c:a", "libmp3lame", "-ar", "44100"});
      break;
    case Kind::AudioOnly:
      args.insert(args.end(), {"-c:a", "libmp3lame", "-ar", "44100"});
      break;
  }
  args.insert(args.end(), {"-f", "flv", out.string()});
  return RunTool(args);
}

inline void PutBe32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xff));
}
inline void PutLe32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}
inline void PutLe64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

// A Firefox cache2 entry: the body, then the metadata (hash, chunk hashes,
// header, key, elements), then the metadata's offset in its last 4 bytes.
inline std::string FirefoxEntry(const std::string& body, const std::string& url) {
  std::string e = body;
  const std::string key = "a,:" + url;
  PutBe32(e, 0x12345678);  // metadata hash
  const size_t chunks = (body.size() + 262143) / 262144;
  for (size_t i = 0; i < chunks; ++i) e += std::string("\x01\x02", 2);
  for (std::uint32_t v : {3u, 1u, 1700000000u, 1700000000u, 1u, 0xffffffffu}) PutBe32(e, v);
  PutBe32(e, std::uint32_t(key.size()));
  PutBe32(e, 0);  // flags
  e += key;
  e.push_back('\0');
  e += std::string("response-head\0HTTP/1.1 200 OK\r\n\0", 33);
  PutBe32(e, std::uint32_t(body.size()));
  return e;
}

// A Chromium simple-cache "_0" file: header, key, stream 1 (the body), its
// end record, stream 0 (the response headers), the key's SHA-256, and
// stream 0's end record.
inline std::string ChromiumEntry(const std::string& body, const std::string& url) {
  std::string e;
  const std::string key = "1/0/_dk_http://site http://site " + url;
  PutLe64(e, 0xfcfb6d1ba7725c30ULL);
  PutLe32(e, 5);
  PutLe32(e, std::uint32_t(key.size()));
  PutLe32(e, 0xdeadbeef);
  PutLe32(e, 0);
  e += key;
  e += body;
  auto eof = [&](std::uint32_t flags, std::uint32_t size) {
    PutLe64(e, 0xf4fa6f45970d41d8ULL);
    PutLe32(e, flags);
    PutLe32(e, 0);
    PutLe32(e, size);
    PutLe32(e, 0);
  };
  eof(1, 0);
  const std::string headers("HTTP/1.1 200 OK\0Content-Type: video/x-flv\0\0", 43);
  e += headers;
  e += std::string(32, '\x5a');  // key SHA-256
  eof(1 | 2, std::uint32_t(headers.size()));
  return e;
}

// Fixtures made once for a whole test program: ffmpeg takes a while.
struct Clips {
  mediatest::ScratchDir dir;
  fs::path h264 = dir / "h264.flv";
  fs::path flv1 = dir / "flv1.flv";
  fs::path audio = dir / "audio.flv";
  bool ok = MakeFlv(h264, Kind::H264Aac) && MakeFlv(flv1, Kind::Flv1Mp3) && MakeFlv(audio, Kind::AudioOnly);
};
inline const Clips& SharedClips() {
  static Clips clips;
  return clips;
}

// The file names of a list of picker nodes.
template <class Nodes>
std::set<std::string> Names(const Nodes& nodes) {
  std::set<std::string> out;
  for (const auto& n : nodes) out.insert(n.FileName);
  return out;
}

}  // namespace flvfix
