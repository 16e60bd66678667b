// Test helpers for sound: a file joined from clips whose sound changes rate
// and channels, as recorded streams often are, and what a file's sound
// decodes to, read with FFmpeg itself.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "tests/converter/ToolRun.h"
#include "tests/support/TestSupport.h"

namespace soundtest {

namespace fs = std::filesystem;

// Parts joined without re-encoding, as `ffmpeg -f concat -c copy` does.
inline bool JoinParts(const std::vector<fs::path>& parts, const fs::path& out) {
  const fs::path list = out.string() + ".txt";
  std::ofstream l(list);
  for (const fs::path& p : parts) l << "file '" << p.string() << "'\n";
  l.close();
  return testsupport::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i",
                               list.string(), "-c", "copy", out.string()})
             .code == 0;
}

// A stretch of sound of one rate and channel count.
struct SoundPart {
  int rate = 0;
  int channels = 0;
  double seconds = 0.0;
  double longestFrame = 0.0;  // seconds
};

// The sound of a file's first audio stream as FFmpeg decodes it, in parts of
// one shape each; empty when it has none or cannot be read.
inline std::vector<SoundPart> DecodeSound(const fs::path& file) {
  std::vector<SoundPart> parts;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) return parts;
  const AVCodec* codec = nullptr;
  AVCodecContext* dec = nullptr;
  const int index = avformat_find_stream_info(fmt, nullptr) < 0
                        ? -1
                        : av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (index >= 0 && (dec = avcodec_alloc_context3(codec)) &&
      avcodec_parameters_to_context(dec, fmt->streams[index]->codecpar) >= 0 &&
      avcodec_open2(dec, codec, nullptr) >= 0) {
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto take = [&] {
      while (avcodec_receive_frame(dec, frame) >= 0) {
        const int channels = frame->ch_layout.nb_channels;
        if (parts.empty() || parts.back().rate != frame->sample_rate || parts.back().channels != channels)
          parts.push_back({frame->sample_rate, channels, 0.0, 0.0});
        const double length = static_cast<double>(frame->nb_samples) / frame->sample_rate;
        parts.back().seconds += length;
        parts.back().longestFrame = std::max(parts.back().longestFrame, length);
        av_frame_unref(frame);
      }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == index) avcodec_send_packet(dec, pkt);
      av_packet_unref(pkt);
      take();
    }
    avcodec_send_packet(dec, nullptr);
    take();
    av_frame_free(&frame);
    av_packet_free(&pkt);
  }
  avcodec_free_context(&dec);
  avformat_close_input(&fmt);
  return parts;
}

// An FLV of four one-second clips (a picture and a tone each) joined without
// re-encoding: 44.1 kHz stereo, 22.05 kHz mono, 11.025 kHz stereo, 44.1 kHz
// mono, in MP3 as such recordings carry it. `parts` gets the sound of each
// clip decoded alone. What the joined file decodes to differs from their sum
// by less than a frame a part: FFmpeg's MP3 decoder labels the first frame
// after a change with the rate before it.
inline bool MakeJoinedSoundFlv(const fs::path& out, std::vector<SoundPart>& parts) {
  const std::pair<int, int> shapes[] = {{44100, 2}, {22050, 1}, {11025, 2}, {44100, 1}};
  std::vector<fs::path> clips;
  parts.clear();
  for (const auto& [rate, channels] : shapes) {
    clips.push_back(out.string() + "." + std::to_string(rate) + "x" + std::to_string(channels) + ".flv");
    if (!convtest::MakeClip(clips.back().string(), 1, "160x120", 25,
                            {"-c:v", "flv1", "-c:a", "libmp3lame", "-ac", std::to_string(channels)}, rate))
      return false;
    const std::vector<SoundPart> sound = DecodeSound(clips.back());
    if (sound.size() != 1) return false;
    parts.push_back(sound[0]);
  }
  return JoinParts(clips, out);
}

inline double TotalSeconds(const std::vector<SoundPart>& parts) {
  double total = 0.0;
  for (const SoundPart& p : parts) total += p.seconds;
  return total;
}

}  // namespace soundtest
