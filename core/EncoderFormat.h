// The encoder's table of output formats: each container with the audio and
// video codecs allowed for it, in the encoder's order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A four-character code: four bytes, lowest first ("YV12" is Y, V, 1, 2).
using FourCC = std::int32_t;

struct EncoderCodec {
  FourCC fourCC = 0;
  std::u16string name;  // display name, at most 64 characters
};

struct EncoderFormat {
  FourCC fourCC = 0;  // container
  std::vector<EncoderCodec> audio;  // empty when the format carries no audio
  std::vector<EncoderCodec> video;  // empty when the format carries no video
};

using EncoderFormatTable = std::vector<EncoderFormat>;
