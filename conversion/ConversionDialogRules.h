// The rules behind the conversion options dialog and the profile editor:
// the profile lists, the line a separator falls back to, and what the
// editor's controls allow and how they are read. Plain functions, run on the
// caller's thread (the dialogs' user-interface thread); tested without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/FourCC.h"
#include "common/Records.h"
#include "conversion/ProfileStore.h"

// ---- Profile lists ----------------------------------------------------------

// One line of a profile list; `id` 0 is a separator.
struct FormatLine {
  std::u16string text;
  FourCC id = 0;
};

inline constexpr int kDialogUserSeparator = 65;  // hyphens before the user profiles
inline constexpr int kEditorUserSeparator = 39;

// Display text of a profile: the language text keyed by its ID, else `fallback`.
using ProfileTextFn = std::function<std::u16string(std::u16string_view id, const std::u16string& fallback)>;

// Built-in profiles, then (when there are any) the separator and the user
// profiles. A profile whose container the table lacks is left out with a
// log line. `indexedSeparators`: the editor's built-in separators fall back
// to their Description followed by their line index.
std::vector<FormatLine> BuildFormatLines(const TXMLProductionFormat& store, const EncoderFormatTable& table,
                                         int userSeparatorHyphens, bool indexedSeparators, const ProfileTextFn& text);
// Index of the line whose id equals `id`, or -1 (never a separator).
int FindFormatLine(const std::vector<FormatLine>& lines, FourCC id);

// A separator was chosen: the line to go to instead (-1: store 0 and stop).
// `stored` is System.FormatID; lines are matched by the profile's Description.
int SeparatorFallbackLine(const std::vector<FormatLine>& lines, int chosen, const TXMLProductionFormat& store,
                          FourCC stored);

// ---- Profile editor ------------------------------------------------------------

enum class ResolutionCheck { Ok, Empty, Error };
struct Resolution {
  ResolutionCheck check = ResolutionCheck::Error;
  int width = 0;
  int height = 0;
  std::string_view messageKey() const;  // "INF_Reso_Empty", "INF_Reso_Error" or empty
  // Asked for more than a picture may have: the size is named in the message.
  bool tooLarge() const { return width > kMaxPictureSide || height > kMaxPictureSide; }
  static constexpr int kMaxPictureSide = 8192;
};
// Width "*" (or "x", "X") height, each 80..2000. The parsed width and
// height are given also when refused.
Resolution ValidateResolution(std::u16string_view text);
// Toward zero, to a multiple of 16.
inline int RoundDown16(int v) { return v / 16 * 16; }

// A codec line: display name and its code.
struct CodecLine {
  std::u16string name;
  FourCC code = 0;
};
// The codecs of a format the editor offers: all when `enclist` is empty,
// else those it names (comma-separated, blanks ignored, letter case ignored).
// `selected` is the line of `wanted`, else 0 (-1 for no lines).
std::vector<CodecLine> CodecLines(const std::vector<EncoderCodec>& codecs, std::u16string_view enclist, FourCC wanted,
                                  int* selected);

// The comma-separated choices of a list (blanks around an entry dropped).
std::vector<std::u16string> SplitChoices(std::u16string_view list);
// Appends `entry` after a comma unless an entry equals it whole.
void AppendChoice(std::u16string& list, std::u16string_view entry);

// The texts the editor selects for a record's values.
std::u16string ResolutionText(int width, int height);
std::u16string FrameRateText(double fps);    // FormatFloat2 + " fps"
std::u16string KbpsText(int bitsPerSecond);  // /1000 + " kbps"
std::u16string SampleRateText(int hz);       // + " Hz"
std::u16string ChannelsText(int channels);   // + " Channels Stereo"

// What the editor's controls hold, read the way OK and Save As read them.
struct EditorValues {
  std::u16string resolution;
  std::u16string videoBitrate;  // "800 kbps"
  std::u16string frameRate;     // "29.97 fps"
  std::u16string sampleRate;    // "44100 Hz"
  std::u16string audioBitrate;
  std::u16string channels;  // first character is the count
  FourCC vFourCC = 0;
  FourCC aFourCC = 0;
  bool video = true;  // false for an audio-only format: the video values are not read
};
// The leading digits of a text as a number (0 when none).
int LeadingNumber(std::u16string_view text);
// OK: the record's values from the controls; false when the resolution is invalid.
bool ControlsToParam(const EditorValues& v, TEncodeParam& param);
// Save As: the profile record from the controls, appending new choices whole.
bool ControlsToNodeData(const EditorValues& v, TXMlNodeData& data);
// The Save As description: the name (longer than 40 characters: its first
// 25, "..." and its last 12), " ( *", the format and ")".
std::u16string SaveAsDescription(std::u16string_view name, std::u16string_view format);
