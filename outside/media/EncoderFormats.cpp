/*
 * Links two constant tables, codecs and container formats, by four-character code and reduces them
 * to what the linked FFmpeg can produce. BuildEncoderFormats skips rows whose muxer is absent, and
 * FillList keeps the codecs whose encoder is present; EncoderFormats caches the result. The two
 * FFmpeg name lookups read the constant tables and ask FFmpeg again on each call, so they do not
 * depend on the cached table.
 */
#include "outside/media/EncoderFormats.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstring>

namespace media {

namespace {

// Every FourCC text is exactly four characters, so a padded "flv " and a
// packed "flv" can never disagree.
constexpr CodecRow kCodecs[] = {
    {"FLV1", u"Sorenson H.263 (FLV1)", "flv"},
    {"H264", u"H.264 / AVC", "libx264"},
    {"FMP4", u"MPEG-4 Part 2", "mpeg4"},
    {"XVID", u"Xvid MPEG-4", "libxvid"},
    {"DIV3", u"MS MPEG-4 v3 (DivX 3)", "msmpeg4"},
    {"MJPG", u"Motion JPEG", "mjpeg"},
    {"H263", u"H.263", "h263"},
    {"MPG1", u"MPEG-1 Video", "mpeg1video"},
    {"MPG2", u"MPEG-2 Video", "mpeg2video"},
    {"WMV1", u"Windows Media Video 7", "wmv1"},
    {"WMV2", u"Windows Media Video 8", "wmv2"},
    {"VP80", u"VP8", "libvpx"},
    {"VP90", u"VP9", "libvpx-vp9"},
    {"THEO", u"Theora", "libtheora"},
    {"MP3 ", u"MP3", "libmp3lame"},
    {"AAC ", u"AAC", "aac"},
    {"MP2 ", u"MPEG Audio Layer 2", "mp2"},
    {"AC3 ", u"Dolby Digital (AC-3)", "ac3"},
    {"WMA2", u"Windows Media Audio 2", "wmav2"},
    {"PCM ", u"PCM 16-bit", "pcm_s16le"},
    {"VRBS", u"Vorbis", "libvorbis"},
    {"OPUS", u"Opus", "libopus"},
};

// Each audio or video code needs a row in kCodecs, because FillList silently drops a code it
// cannot find. Slots left out become null, but a full list such as the four video codecs of "avi "
// has no null at its end, so readers must also stop at four.
constexpr FormatRow kFormats[] = {
    {"flv ", "flv", true, true, {"MP3 ", "AAC "}, {"FLV1", "H264"}},
    {"mp4 ", "mp4", true, true, {"AAC "}, {"H264", "FMP4"}},
    {"avi ", "avi", true, true, {"MP3 ", "PCM "}, {"FMP4", "XVID", "DIV3", "MJPG"}},
    {"3gp ", "3gp", true, true, {"AAC "}, {"H263", "H264"}},
    {"mpg1", "mpeg", true, true, {"MP2 "}, {"MPG1"}},
    {"mpg2", "vob", true, true, {"MP2 ", "AC3 "}, {"MPG2"}},
    {"wmv ", "asf", true, true, {"WMA2"}, {"WMV2", "WMV1"}},
    {"mov ", "mov", true, true, {"AAC "}, {"H264", "FMP4"}},
    {"mkv ", "matroska", true, true, {"AAC ", "MP3 ", "VRBS"}, {"H264", "FMP4", "VP80"}},
    {"webm", "webm", true, true, {"VRBS", "OPUS"}, {"VP80", "VP90"}},
    {"ogg ", "ogg", true, true, {"VRBS"}, {"THEO"}},
    {"mp3 ", "mp3", true, false, {"MP3 "}, {}},
    {"wav ", "wav", true, false, {"PCM "}, {}},
    {"m4a ", "ipod", true, false, {"AAC "}, {}},
    {"COPY", nullptr, false, false, {}, {}},
};

const CodecRow* FindCodec(FourCC code) {
  for (const CodecRow& c : kCodecs)
    if (StringToFourCC(c.code) == code) return &c;
  return nullptr;
}

bool EncoderPresent(const CodecRow& c) { return avcodec_find_encoder_by_name(c.encoder) != nullptr; }

// Keeps the codecs FFmpeg has; false when a list that had codecs lost all.
bool FillList(const char* const* codes, bool has, std::vector<EncoderCodec>& out) {
  // A kind the container does not carry passes with an empty list, which is how "mp3 " survives
  // without video.
  if (!has) return true;
  int listed = 0;
  for (int i = 0; i < 4 && codes[i]; ++i) {
    ++listed;
    const CodecRow* c = FindCodec(StringToFourCC(codes[i]));
    if (c && EncoderPresent(*c)) out.push_back({StringToFourCC(c->code), c->name});
  }
  // For "webm" audio with only libopus present, two codes are listed and one is kept, so the row
  // stays; with neither encoder the output is empty and the row is rejected.
  return listed == 0 || !out.empty();
}

}  // namespace

const FormatRow* FormatRows(int* count) {
  *count = static_cast<int>(std::size(kFormats));
  return kFormats;
}

const CodecRow* CodecRows(int* count) {
  *count = static_cast<int>(std::size(kCodecs));
  return kCodecs;
}

EncoderFormatTable BuildEncoderFormats(const FormatRow* rows, int count) {
  EncoderFormatTable table;
  for (int i = 0; i < count; ++i) {
    const FormatRow& row = rows[i];
    // The null muxer of "COPY" skips this check, and with both flags false its lists pass too, so
    // the row stays whatever FFmpeg offers.
    if (row.muxer && !av_guess_format(row.muxer, nullptr, nullptr)) continue;
    EncoderFormat format;
    format.fourCC = StringToFourCC(row.container);
    // The format is local until both lists pass, so a half-filled one never reaches the table.
    if (!FillList(row.audio, row.hasAudio, format.audio)) continue;
    if (!FillList(row.video, row.hasVideo, format.video)) continue;
    table.push_back(std::move(format));
  }
  return table;
}

const EncoderFormatTable& EncoderFormats() {
  static const EncoderFormatTable table = BuildEncoderFormats(kFormats, static_cast<int>(std::size(kFormats)));
  return table;
}

const char* FFmpegEncoderFor(FourCC codec) {
  const CodecRow* c = FindCodec(codec);
  // Null means either an unknown code or a known one whose encoder FFmpeg lacks.
  return c && EncoderPresent(*c) ? c->encoder : nullptr;
}

const char* FFmpegMuxerFor(FourCC container) {
  for (const FormatRow& row : kFormats)
    if (StringToFourCC(row.container) == container)
      return row.muxer && av_guess_format(row.muxer, nullptr, nullptr) ? row.muxer : nullptr;
  return nullptr;
}

}  // namespace media
