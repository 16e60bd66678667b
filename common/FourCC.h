// Four-character codes and the encoder's table of output formats: the types
// and look-ups that Quarrow's conversion side and the converter program share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A four-character code: four bytes, lowest first ("YV12" is Y, V, 1, 2).
using FourCC = std::int32_t;

struct EncoderCodec {
  FourCC fourCC = 0;
  std::u16string name;  // display name, at most 64 characters
};

// One container with the audio and video codecs allowed for it, in the
// encoder's order.
struct EncoderFormat {
  FourCC fourCC = 0;                // container
  std::vector<EncoderCodec> audio;  // empty when the format carries no audio
  std::vector<EncoderCodec> video;  // empty when the format carries no video
};

using EncoderFormatTable = std::vector<EncoderFormat>;

// Exactly 4 characters, lowest byte first; a zero byte stays inside.
std::string FourCCToString(FourCC code);
// The first four bytes, the first in the lowest byte; shorter texts are zero-padded.
FourCC StringToFourCC(std::string_view text);
// Index of the first format whose container code equals `code`, or -1.
int IndexOfFourCC(const EncoderFormatTable& table, FourCC code);
// `wanted` when it is not negative and among the first n codecs of `list`
// (n = the format's audio codec count), else the list's first codec; a null
// or empty list gives 0.
FourCC PickFourCC(const EncoderFormat* format, const std::vector<EncoderCodec>* list, FourCC wanted);
