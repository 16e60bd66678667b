// The encoder's table of output formats: every container the converter can
// write, with its audio and video codecs in order (the first is the default).
// Built once, at first use, from what the linked FFmpeg really has. Any
// thread may call these once the table is built; building is thread-safe.
#pragma once

#include "common/FourCC.h"

#include <string>

namespace media {

// The table; codecs and formats the linked FFmpeg lacks are left out, and a
// format that lost every codec of a list it had is left out whole. "COPY"
// (plain copy into the container the output name's extension names) is
// always there.
const EncoderFormatTable& EncoderFormats();

// FFmpeg's encoder for a codec code, or null when there is none.
const char* FFmpegEncoderFor(FourCC codec);
// FFmpeg's muxer for a container code, or null (also for "COPY").
const char* FFmpegMuxerFor(FourCC container);

// The rows as they are written here, before the check against FFmpeg; for
// the test that guards the Debian build.
struct FormatRow {
  const char* container;
  const char* muxer;  // null: from the output name's extension
  bool hasAudio;
  bool hasVideo;
  const char* audio[4];  // codec codes, null-terminated
  const char* video[4];
};
const FormatRow* FormatRows(int* count);
struct CodecRow {
  const char* code;
  const char16_t* name;
  const char* encoder;
};
const CodecRow* CodecRows(int* count);

// The table from given rows, checked against FFmpeg (exposed for tests).
EncoderFormatTable BuildEncoderFormats(const FormatRow* rows, int count);

}  // namespace media
