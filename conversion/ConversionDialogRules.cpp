/*
 * Turns stored profiles into list lines, and the texts of editor controls into encoding values and
 * back. Separators and profiles share one list, told apart by a zero id, which the lookups rely on
 * when a separator is chosen. Control texts are read in one direction: the resolution is checked
 * first, then ControlsToParam fills a parameter record, and ControlsToNodeData copies that record
 * into a profile and extends its choice lists. No state is kept between calls; results travel
 * through return values and reference arguments.
 */
#include "conversion/ConversionDialogRules.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/WideFileUtils.h"
#include "conversion/RuleHelpers.h"
#include "core/TextFormat.h"
#include "outside/log/PZLog.h"

using conversion_rules::CodeOf;
using conversion_rules::FormatOf;
using conversion_rules::IdOf;
using conversion_rules::Number;
using conversion_rules::Trimmed;

namespace {

// Six hyphens in a row anywhere in the description are enough; the profile's ID plays no part.
bool IsSeparator(const TXMlNodeData& p) { return p.Description.find(u"------") != std::u16string::npos; }

// Folds A to Z and leaves other characters as they are, so the result does not depend on the
// locale.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace

// ---- Profile lists ----------------------------------------------------------

std::vector<FormatLine> BuildFormatLines(const TXMLProductionFormat& store, const EncoderFormatTable& table,
                                         int userSeparatorHyphens, bool indexedSeparators, const ProfileTextFn& text) {
  std::vector<FormatLine> lines;
  // Hyphens in a user profile's description do not make it a separator, since that test is for
  // built-in entries.
  auto add = [&](const TXMlNodeData& p, bool builtin) {
    if (builtin && IsSeparator(p)) {
      std::u16string fallback = p.Description;
      // The index counts lines already added, not store entries, so profiles left out do not shift
      // it: after three lines "------" becomes "------3".
      if (indexedSeparators) fallback += Number(static_cast<long long>(lines.size()));
      lines.push_back({text ? text(p.ID, fallback) : fallback, 0});
      return;
    }
    if (!FormatOf(table, p)) {
      // An installation whose profiles name a container the encoder lacks
      // loses that profile, not the program.
      PZLog("Profile " + WideToUtf8(p.ID) + " left out: its format " + WideToUtf8(p.FourCC) + " is not available");
      return;
    }
    lines.push_back({text ? text(p.ID, p.Description) : p.Description, CodeOf(p.ID)});
  };
  TXMlNodeData p;
  for (int i = 0; i < store.BuiltinCount(); ++i) {
    store.GetBuiltin(i, p);
    add(p, true);
  }
  // This separator depends on the store's user count, so it appears even if each user profile is
  // then left out for its format.
  if (store.UserCount() > 0) {
    lines.push_back({std::u16string(static_cast<std::size_t>(userSeparatorHyphens), u'-'), 0});
    for (int i = 0; i < store.UserCount(); ++i) {
      store.GetUser(i, p);
      add(p, false);
    }
  }
  return lines;
}

int FindFormatLine(const std::vector<FormatLine>& lines, FourCC id) {
  // Separators carry id 0, so a search for 0 would otherwise stop at the first of them.
  if (id == 0) return -1;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].id == id) return static_cast<int>(i);
  return -1;
}

int SeparatorFallbackLine(const std::vector<FormatLine>& lines, int chosen, const TXMLProductionFormat& store,
                          FourCC stored) {
  if (chosen < 1) return -1;
  TXMlNodeData p;
  // A line built without a language text shows the Description itself, which this comparison
  // needs; the id test keeps a separator with the same text from matching.
  if (store.FindByID(IdOf(stored), p)) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].id != 0 && lines[i].text == p.Description) return static_cast<int>(i);
  }
  // The line may show a language text instead: the stored profile's line,
  // else the first profile.
  const int own = FindFormatLine(lines, stored);
  if (own >= 0) return own;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].id != 0) return static_cast<int>(i);
  return 0;
}

// ---- Profile editor ------------------------------------------------------------

std::string_view Resolution::messageKey() const {
  // Without a default case a compiler can warn when a new check value is not handled; Error leaves
  // the switch for the common return below.
  switch (check) {
    case ResolutionCheck::Ok:
      return {};
    case ResolutionCheck::Empty:
      return "INF_Reso_Empty";
    case ResolutionCheck::Error:
      break;
  }
  return "INF_Reso_Error";
}

namespace {
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// All digits, bounded so a long text cannot overflow.
std::optional<int> Digits(std::u16string_view s) {
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char16_t c : s) {
    if (!IsDigit(c)) return std::nullopt;
    // Clamping after each digit keeps the next step small: at most ten times 1,000,000,000 plus 9
    // fits a long long, and the clamped value fits an int.
    v = std::min<long long>(v * 10 + (c - u'0'), 1'000'000'000);
  }
  return static_cast<int>(v);
}
}  // namespace

// The result starts as Error, so each early return is a refusal. For "640*480" the leading digits
// end at 3, and "480" is read from position 4.
Resolution ValidateResolution(std::u16string_view text) {
  Resolution r;
  if (text.empty()) {
    r.check = ResolutionCheck::Empty;
    return r;
  }
  std::size_t lead = 0;
  while (lead < text.size() && IsDigit(text[lead])) ++lead;
  // A width needs two digits or more and something after it, so "8*480" and "640" both stop here
  // with width and height still 0.
  if (lead < 2 || lead == text.size()) return r;
  int marks = 0;
  for (char16_t c : text) marks += (c == u'*' || c == u'x' || c == u'X') ? 1 : 0;
  if (marks >= 2) return r;
  const auto w = Digits(text.substr(0, lead));
  // Digits accepts nothing but digits, so a trailing blank or unit after the height refuses the
  // text.
  const auto h = Digits(text.substr(lead + 1));
  if (!w || !h) return r;
  // Kept even when refused, so a message can name the size asked for.
  r.width = *w;
  r.height = *h;
  if (*w < 80 || *w > 2000 || *h < 80 || *h > 2000) return r;
  r.check = ResolutionCheck::Ok;
  return r;
}

std::vector<CodecLine> CodecLines(const std::vector<EncoderCodec>& codecs, std::u16string_view enclist, FourCC wanted,
                                  int* selected) {
  const std::vector<std::u16string> names = SplitChoices(enclist);
  std::vector<CodecLine> lines;
  int sel = -1;
  for (const EncoderCodec& c : codecs) {
    const bool offered = names.empty() || std::any_of(names.begin(), names.end(),
                                                      [&](const std::u16string& n) { return SameNoCase(n, c.name); });
    if (!offered) continue;
    // The index is taken from the lines built so far, not from `codecs`, because codecs not
    // offered are skipped. The first match wins if a code occurs twice.
    if (c.fourCC == wanted && sel < 0) sel = static_cast<int>(lines.size());
    lines.push_back({c.name, c.fourCC});
  }
  if (sel < 0 && !lines.empty()) sel = 0;
  if (selected) *selected = sel;
  return lines;
}

std::vector<std::u16string> SplitChoices(std::u16string_view list) {
  std::vector<std::u16string> out;
  // A blank list gives no entries rather than one empty entry; CodecLines reads that as no
  // restriction. Blank entries between commas are kept: "a,,b" gives three.
  if (Trimmed(list).empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(u',', start);
    out.push_back(Trimmed(list.substr(start, comma == std::u16string_view::npos ? list.npos : comma - start)));
    if (comma == std::u16string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void AppendChoice(std::u16string& list, std::u16string_view entry) {
  const std::vector<std::u16string> have = SplitChoices(list);
  const std::u16string e = Trimmed(entry);
  // Comparing whole entries keeps "80 kbps" from being taken for present in "180 kbps". Letter
  // case counts here, unlike in CodecLines.
  if (std::find(have.begin(), have.end(), e) != have.end()) return;
  if (!Trimmed(list).empty()) list += u',';
  list += e;
}

std::u16string ResolutionText(int width, int height) { return Number(width) + u"*" + Number(height); }
std::u16string FrameRateText(double fps) { return Utf8ToWide(FormatFloat2(fps)) + u" fps"; }
// Integer division drops the remainder: 128500 shows as "128 kbps".
std::u16string KbpsText(int bitsPerSecond) { return Number(bitsPerSecond / 1000) + u" kbps"; }
std::u16string SampleRateText(int hz) { return Number(hz) + u" Hz"; }
std::u16string ChannelsText(int channels) { return Number(channels) + u" Channels Stereo"; }

int LeadingNumber(std::u16string_view text) {
  std::size_t n = 0;
  while (n < text.size() && IsDigit(text[n])) ++n;
  // With no leading digit the part is empty, Digits gives nothing and the result is 0; "800 kbps"
  // gives 800.
  return Digits(text.substr(0, n)).value_or(0);
}

// The resolution is checked before the first write, so `param` is unchanged when this returns
// false. With `video` off, its picture fields keep what the caller had in them.
bool ControlsToParam(const EditorValues& v, TEncodeParam& param) {
  // An audio-only format has no picture, so no resolution to check or take.
  if (v.video) {
    const Resolution r = ValidateResolution(v.resolution);
    if (r.check != ResolutionCheck::Ok) return false;
    // 853 becomes 848. The lowest accepted side, 80, is itself a multiple of 16, so rounding
    // cannot go below the limit.
    param.Width = RoundDown16(r.width);
    param.Height = RoundDown16(r.height);
    param.VideoBitrate = LeadingNumber(v.videoBitrate) * 1000;
    param.VFourCC = v.vFourCC;
    param.FrameRate = ParseFrameRate(WideToUtf8(v.frameRate));
  }
  param.SampleRate = LeadingNumber(v.sampleRate);
  param.AudioBitrate = LeadingNumber(v.audioBitrate) * 1000;
  param.Channels = v.channels.empty() ? 0 : LeadingNumber(v.channels.substr(0, 1));
  param.AFourCC = v.aFourCC;
  return true;
}

bool ControlsToNodeData(const EditorValues& v, TXMlNodeData& data) {
  // Values go through a scratch record, so a refused resolution leaves `data` and its choice lists
  // untouched.
  TEncodeParam e = MakeZeroed<TEncodeParam>();
  if (!ControlsToParam(v, e)) return false;
  if (v.video) {
    data.Width = e.Width;
    data.Height = e.Height;
    // The list gets the rounded size, matching the stored Width and Height, not the text typed.
    AppendChoice(data.ResolutionList, ResolutionText(e.Width, e.Height));
    data.VideoBitrate = e.VideoBitrate;
    AppendChoice(data.VideoBitrateList, v.videoBitrate);
    // Profiles hold the frame rate in thousandths: 29.97 is stored as 29970. Rounding removes the
    // small error of the floating-point product.
    data.FrameRate = std::round(e.FrameRate * 1000.0);
    AppendChoice(data.FrameRateList, v.frameRate);
    data.VFourcc = e.VFourCC;
    // The named encoder says the same, so no reader of the file sees two codecs.
    data.VideoEncoder = e.VFourCC ? IdOf(e.VFourCC) : std::u16string();
  }
  data.SampleRate = e.SampleRate;
  data.AudioBitrate = e.AudioBitrate;
  AppendChoice(data.AudioBitrateList, v.audioBitrate);
  data.Channels = e.Channels;
  data.AFourcc = e.AFourCC;
  return true;
}

std::u16string SaveAsDescription(std::u16string_view name, std::u16string_view format) {
  std::u16string shown(name);
  // A shortened name is 25 + 3 + 12 = 40 characters, the same as the longest name left whole; at
  // 41 or more the two substrings cannot overlap.
  if (shown.size() > 40)
    shown = std::u16string(name.substr(0, 25)) + u"..." + std::u16string(name.substr(name.size() - 12));
  return shown + u" ( *" + std::u16string(format) + u")";
}
