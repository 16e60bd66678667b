// The rules behind the conversion options dialog and the profile editor,
// with their questions behind small interfaces, so they run and are tested
// without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/FourCC.h"
#include "common/Records.h"
#include "conversion/ConverterItem.h"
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

// ---- Encoding parameters ----------------------------------------------------

enum class ProfileResult {
  Ok,
  ProfileMissing,  // "function EncodeParam Read Format Wrong !"
  UnknownFourCC,   // "INF_UnKnw_Fourcc"; nothing changed
};

// The record a profile gives. Nothing changes unless Ok.
ProfileResult BuildEncodeParam(const TXMLProductionFormat& store, const EncoderFormatTable& table, FourCC profileId,
                               TEncodeParam& out);
// The editor's load: only the profile's fields change, the rest stay.
ProfileResult LoadEncodeParam(const TXMLProductionFormat& store, const EncoderFormatTable& table, FourCC profileId,
                              TEncodeParam& inout);
// A new profile for every item: extension, profile name and the profile's
// fields of each job (audio codec: the format's first).
ProfileResult ChangeFormat(const TXMLProductionFormat& store, const EncoderFormatTable& table, FourCC profileId,
                           TConverterArray& items);
// At creation: every job from the profile and the folder (a trailing "/" is added).
ProfileResult ApplyFormatToItems(const TXMLProductionFormat& store, const EncoderFormatTable& table, FourCC profileId,
                                 std::u16string_view folder, TConverterArray& items);
// At OK: every output path made anew from the folder and the extension of
// the profile the item was filled from, so it always matches the item's container.
void ApplyOutputFolder(std::u16string_view folder, TConverterArray& items);
// After the editor's OK: its whole record into every job, with the profile's
// extension and name.
ProfileResult ApplyEditorParam(const TXMLProductionFormat& store, FourCC profileId, const TEncodeParam& param,
                               TConverterArray& items);

// folder + the source's base name + ext.
std::u16string OutputPathFor(std::u16string_view folder, std::u16string_view source, std::u16string_view ext);

// ---- Committing jobs ---------------------------------------------------------

enum class OverwriteAnswer { Yes, No, NoToAll, YesToAll, Closed };

class CommitJobsUi {
 public:
  virtual ~CommitJobsUi() = default;
  virtual int rowCount() = 0;
  virtual bool rowChecked(int row) = 0;
  virtual void setRowChecked(int row, bool checked) = 0;
  virtual bool fileExists(std::u16string_view path) = 0;
  // `text` is "CopyFileExist" with the path; four buttons, else Yes and No.
  virtual OverwriteAnswer askOverwrite(std::u16string_view text, bool fourButtons) = 0;
  // The output folder cannot be created or written; `key` is a language key.
  virtual void folderError(std::string_view key, std::u16string_view folder) = 0;
  virtual bool ensureWritableFolder(std::u16string_view folder) = 0;
};

// The overwrite walk, then the same-output-path rule against `taken` (the
// outputs of rows already waiting or converting) and within the batch, then
// the output folders. Gives false when nothing is to be handed on (the
// accept event does not fire); the items' Include tells which go on.
// `copyFileExist` is the "CopyFileExist" text with one %s.
bool CommitJobs(CommitJobsUi& ui, TConverterArray& items, std::u16string_view copyFileExist,
                const std::vector<std::u16string>& taken);

// The batch without the dialog (System.ShowConverter 0): every item from
// the stored profile and folder, then committed. A profile that cannot be
// used commits nothing: every Include is cleared and its result given.
ProfileResult CommitWithoutDialog(CommitJobsUi& ui, const TXMLProductionFormat& store, const EncoderFormatTable& table,
                                  FourCC profileId, std::u16string_view folder, TConverterArray& items,
                                  std::u16string_view copyFileExist, const std::vector<std::u16string>& taken);

// "name.ext" -> "name (n).ext" with the lowest n >= 1 not in `taken`
// (compared whole); the path itself when it is free.
std::u16string UniqueOutputPath(std::u16string_view path, const std::vector<std::u16string>& taken);

// ---- Before a job is sent ---------------------------------------------------

// Why a job may not be sent: a language key (with at most one %s, filled
// by `detail`); an empty key lets the job go.
struct JobRefusal {
  std::string key;
  std::u16string detail;
  bool ok() const { return key.empty(); }
};
// The job's container, video and audio codes against the run-time format
// table and the linked FFmpeg, its paths (at most 259 characters, valid
// UTF-16) and an output equal to its source.
JobRefusal CheckJobBeforeSend(const TConverterItem& item, const EncoderFormatTable& table);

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
