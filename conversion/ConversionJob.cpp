/*
 * Fills conversion jobs from a chosen profile, settles their output paths and decides which of
 * them go ahead. A profile is looked up together with its container's format, and SetProfileFields
 * turns the pair into encoding parameters for the job functions and the editor alike. CommitJobs
 * then asks about existing files, makes output names distinct and tests the folders, in that
 * order, clearing Include on jobs that drop out. CheckJobBeforeSend is a separate last check on
 * one item and changes nothing. Flags in the parameter record use -1 for true and 0 for false.
 */
#include "conversion/ConversionJob.h"

#include <algorithm>
#include <filesystem>

#include "common/WideFileUtils.h"
#include "conversion/RuleHelpers.h"
#include "outside/log/PZLog.h"
#include "outside/media/EncoderFormats.h"

using conversion_rules::CodeOf;
using conversion_rules::FormatOf;
using conversion_rules::IdOf;
using conversion_rules::Number;
using conversion_rules::Trimmed;

namespace {

constexpr char kReadFormatWrong[] = "function EncodeParam Read Format Wrong !";

void LogUnknownFourCC(const TXMlNodeData& p) { PZLog("Error! Fourcc(" + WideToUtf8(p.FourCC) + ") is not exists!"); }

// Looks a profile and its output format up; logs what is missing.
ProfileResult Resolve(const TXMLProductionFormat& store, const EncoderFormatTable& table, FourCC id, TXMlNodeData& p,
                      const EncoderFormat*& f) {
  // The profile must be found first, since its container code selects the format. `f` is set by
  // the second lookup, so callers may dereference it on Ok alone.
  if (!store.FindByID(IdOf(id), p)) {
    PZLog(std::string(kReadFormatWrong));
    return ProfileResult::ProfileMissing;
  }
  f = FormatOf(table, p);
  if (!f) {
    LogUnknownFourCC(p);
    return ProfileResult::UnknownFourCC;
  }
  return ProfileResult::Ok;
}

bool Offers(const std::vector<EncoderCodec>& list, FourCC code) {
  // Code 0 means no codec stored, so it does not count as offered and the callers go on to their
  // fallback.
  return code != 0 && std::any_of(list.begin(), list.end(), [&](const EncoderCodec& c) { return c.fourCC == code; });
}

// One rule for the job, the editor and the saved profile: the codec the
// profile stores (VFourcc, what the editor saves) when the format offers it,
// else the encoder it names, else the format's first.
FourCC VideoCodecFor(const EncoderFormat& f, const TXMlNodeData& p) {
  // An empty codec list marks a format without video; SetProfileFields sets NoVideo from the same
  // test, so code and flag agree.
  if (f.video.empty()) return 0;
  if (Offers(f.video, p.VFourcc)) return p.VFourcc;
  if (!p.VideoEncoder.empty()) return CodeOf(p.VideoEncoder);  // one this build lacks is refused before sending
  return f.video.front().fourCC;
}

FourCC AudioCodecFor(const EncoderFormat& f, const TXMlNodeData& p) {
  if (f.audio.empty()) return 0;
  // Unlike video there is no named encoder to try: a stored code the format does not offer gives
  // way to the format's first.
  return Offers(f.audio, p.AFourcc) ? p.AFourcc : f.audio.front().fourCC;
}

bool IsMpeg(const TXMlNodeData& p) { return p.FourCC == u"mpg2" || p.FourCC == u"mpg1"; }

void SetMpegFields(const TXMlNodeData& p, TEncodeParam& e) {
  // For other containers these four fields keep what the record already held.
  if (!IsMpeg(p)) return;
  e.Formate = p.Formate;
  e.Norm = p.Norm;
  e.Aspect = p.Aspect;
  e.FieldEnc = p.FieldEnc > 0 ? -1 : 0;
}

void ApplyCopyRules(TEncodeParam& e) {
  // A stream copy encodes nothing, so picture size, frame rate and audio codec are cleared. A
  // video code already chosen is kept, and "SCPY" fills in when there is none.
  if (e.OutputFourCC != StringToFourCC("COPY")) return;
  e.NoAudio = -1;
  e.AFourCC = 0;
  e.FrameRate = 0.0;
  if (e.VFourCC == 0) e.VFourCC = StringToFourCC("SCPY");
  e.Width = 0;
  e.Height = 0;
}

// The profile's values shared by every way of building a record.
void SetProfileFields(const TXMlNodeData& p, const EncoderFormat& f, TEncodeParam& e) {
  e.Width = p.Width;
  e.Height = p.Height;
  e.VideoBitrate = p.VideoBitrate;
  // Undoes the thousandths of the profile: 29970 becomes 29.97.
  e.FrameRate = p.FrameRate / 1000.0;
  e.Zoom = p.Zoom;
  e.Interpolation = p.Interpolation;
  e.VFourCC = VideoCodecFor(f, p);
  SetMpegFields(p, e);
  e.SampleRate = p.SampleRate;
  e.Channels = p.Channels;
  e.AudioBitrate = p.AudioBitrate;
  e.AFourCC = AudioCodecFor(f, p);
  e.NoVideo = f.video.empty() ? -1 : 0;
  e.NoAudio = f.audio.empty() ? -1 : 0;
  e.OutputFourCC = CodeOf(p.FourCC);
  // Has to come last: it tests OutputFourCC and overrides the size, frame rate, codec and NoAudio
  // values set above.
  ApplyCopyRules(e);
}

std::u16string FolderText(std::u16string_view folder) { return WideIncludeTrailingBackslash(Trimmed(folder)); }

std::u16string BaseName(std::u16string_view source) {
  // Drops the folder and the last extension alone: "/in/clip.part.avi" gives "clip.part".
  return WideChangeFileExt(WideExtractFileName(source), std::u16string_view());
}

void SetProfileTexts(const TXMlNodeData& p, TConverterItem& item) {
  SetOutputExt(item, p.Format);
  SetProfileName(item, p.Description);
}

bool DirExists(std::u16string_view dir) {
  std::error_code ec;
  // The error_code form reports failure as false instead of throwing, so a folder that cannot be
  // examined counts as absent.
  return std::filesystem::is_directory(WideToUtf8(dir), ec);
}

bool ValidUtf16(std::u16string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate needs a low one right after it, and the pair is then stepped over as a
      // unit. D83D DE00 passes; D83D at the end of the text, or DE00 by itself, fails.
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- Encoding parameters ----------------------------------------------------

ProfileResult BuildEncodeParam(const TXMLProductionFormat& store, const EncoderFormatTable& table, FourCC profileId,
                               TEncodeParam& out) {
  // The editor's load on a fresh record; `out` is left alone unless Ok.
  TEncodeParam e = MakeZeroed<TEncodeParam>();
  // LoadEncodeParam does not touch the pixel format or the sample size, so a fresh record gets
  // them here.
  e.PixelFourCC = StringToFourCC("YV12");
  e.BitsPerSample = 16;
  const ProfileResult r = LoadEncodeParam(store, table, profileId, e);
  if (r == ProfileResult::Ok) out = e;
  return r;
}

// Updates a record in place. Fields that SetProfileFields does not write keep their values, and a
// failed lookup leaves the whole record alone.
ProfileResult LoadEncodeParam(const TXMLProductionFormat& store, const EncoderFormatTable& table, FourCC profileId,
                              TEncodeParam& inout) {
  TXMlNodeData p;
  const EncoderFormat* f = nullptr;
  const ProfileResult r = Resolve(store, table, profileId, p, f);
  if (r != ProfileResult::Ok) return r;
  SetProfileFields(p, *f, inout);
  return ProfileResult::Ok;
}

// The profile is resolved once before the loop, so a failure changes no item. Each item keeps its
// own output folder and name: with Format ".mp4", "/out/clip.avi" becomes "/out/clip.mp4". Profile
// values are laid over the item's existing record, where ApplyFormatToItems replaces it.
ProfileResult ChangeFormat(const TXMLProductionFormat& store, const EncoderFormatTable& table, FourCC profileId,
                           TConverterArray& items) {
  TXMlNodeData p;
  const EncoderFormat* f = nullptr;
  const ProfileResult r = Resolve(store, table, profileId, p, f);
  if (r != ProfileResult::Ok) return r;
  for (TConverterItem& item : items) {
    const std::u16string output = WideChangeFileExt(item.OutputPath, p.Format);
    SetProfileTexts(p, item);
    SetJobOutput(item, output);
    SetProfileFields(p, *f, item.Job.EncodeParam);
  }
  return ProfileResult::Ok;
}

std::u16string OutputPathFor(std::u16string_view folder, std::u16string_view source, std::u16string_view ext) {
  // `ext` must bring its own dot, as it is joined on directly: folder "/out", source
  // "/in/clip.avi" and ".mp4" give "/out/clip.mp4".
  return FolderText(folder) + BaseName(source) + std::u16string(ext);
}

ProfileResult ApplyFormatToItems(const TXMLProductionFormat& store, const EncoderFormatTable& table, FourCC profileId,
                                 std::u16string_view folder, TConverterArray& items) {
  TEncodeParam e = MakeZeroed<TEncodeParam>();
  // Built before the folder is created, so an unknown profile or format leaves both the disk and
  // the items as they were.
  const ProfileResult r = BuildEncodeParam(store, table, profileId, e);
  if (r != ProfileResult::Ok) return r;
  TXMlNodeData p;
  // The result needs no test: BuildEncodeParam has just found the same ID in the same store.
  store.FindByID(IdOf(profileId), p);
  const std::u16string dir = FolderText(folder);
  if (!DirExists(dir)) WideCreateDir(dir);  // a failure is reported when the jobs are committed
  for (TConverterItem& item : items) {
    item.Job.EncodeParam = e;
    SetProfileTexts(p, item);
    const std::u16string source = SourceFileOf(item);
    // The output name is derived from the source again, so an earlier " (n)" or other change to
    // the name is replaced.
    SetJobPaths(item, source, OutputPathFor(dir, source, p.Format));
  }
  return ProfileResult::Ok;
}

// Moves the outputs and keeps each item's extension and encoding parameters. File names are
// rebuilt from the sources, as in ApplyFormatToItems.
void ApplyOutputFolder(std::u16string_view folder, TConverterArray& items) {
  const std::u16string dir = FolderText(folder);
  if (!DirExists(dir)) WideCreateDir(dir);
  for (TConverterItem& item : items)
    SetJobOutput(item, OutputPathFor(dir, SourceFileOf(item), Utf8ToWide(item.OutputExt)));
}

// The caller's parameters go to each item unchanged; the profile supplies just the extension and
// the texts. No format table is consulted, so UnknownFourCC cannot come from here.
ProfileResult ApplyEditorParam(const TXMLProductionFormat& store, FourCC profileId, const TEncodeParam& param,
                               TConverterArray& items) {
  TXMlNodeData p;
  if (!store.FindByID(IdOf(profileId), p)) return ProfileResult::ProfileMissing;
  for (TConverterItem& item : items) {
    const std::u16string output = WideChangeFileExt(item.OutputPath, p.Format);
    item.Job.EncodeParam = param;
    SetProfileTexts(p, item);
    SetJobOutput(item, output);
  }
  return ProfileResult::Ok;
}

// ---- Committing jobs ---------------------------------------------------------

std::u16string UniqueOutputPath(std::u16string_view path, const std::vector<std::u16string>& taken) {
  // Paths are compared character by character, so spellings that differ in letter case count as
  // different files.
  auto isTaken = [&](std::u16string_view p) { return std::find(taken.begin(), taken.end(), p) != taken.end(); };
  if (!isTaken(path)) return std::u16string(path);
  const std::u16string ext = WideExtractFileExt(path);
  const std::u16string stem(path.substr(0, path.size() - ext.size()));
  // The number goes before the extension: "/out/clip.mp4" becomes "/out/clip (1).mp4", then "(2)".
  // The loop ends because `taken` is finite while the candidates keep changing.
  for (int n = 1;; ++n) {
    std::u16string candidate = stem + u" (" + Number(n) + u")" + ext;
    if (!isTaken(candidate)) return candidate;
  }
}

// False means there was no row to handle. True does not promise a job to run: each item's Include
// tells that, and it may be 0 throughout. Nothing here sets Include, so items meant to run must
// arrive with it set.
bool CommitJobs(CommitJobsUi& ui, TConverterArray& items, std::u16string_view copyFileExist,
                const std::vector<std::u16string>& taken) {
  // The smaller count keeps both the row numbers and the item indexes in range when the list and
  // the array differ in length.
  const int rows = std::min(ui.rowCount(), static_cast<int>(items.size()));
  if (rows <= 0) return false;
  // Remembers a "to all" answer for the later rows: No drops them without asking, Yes lets them
  // through.
  enum class All { None, Yes, No } all = All::None;
  for (int row = 0; row < rows; ++row) {
    TConverterItem& item = items[static_cast<std::size_t>(row)];
    if (!ui.rowChecked(row)) {
      item.Include = 0;
      ui.setRowChecked(row, false);
      continue;
    }
    if (ui.fileExists(item.OutputPath)) {
      if (all == All::No) {
        item.Include = 0;
      } else if (all == All::None) {
        int checked = 0;
        // Rows already handled were unchecked at the end of their turn, so this counts the current
        // row and those still to come. On the last checked row it is 1, and no "to all" choice is
        // requested.
        for (int r = 0; r < rows; ++r) checked += ui.rowChecked(r) ? 1 : 0;
        std::u16string text(copyFileExist);
        const std::size_t at = text.find(u"%s");
        // The path is put in by plain replacement, not by a format call, so a percent sign in a
        // file name has no effect.
        if (at != std::u16string::npos) text.replace(at, 2, item.OutputPath);
        switch (ui.askOverwrite(text, checked > 1)) {
          case OverwriteAnswer::Yes:
            break;
          case OverwriteAnswer::No:
            item.Include = 0;
            break;
          case OverwriteAnswer::NoToAll:
            item.Include = 0;
            all = All::No;
            break;
          case OverwriteAnswer::YesToAll:
            all = All::Yes;
            break;
          case OverwriteAnswer::Closed:
            // Closing the question cancels the whole batch, including rows already answered with
            // Yes, and skips the renaming and folder steps below.
            for (TConverterItem& i : items) i.Include = 0;
            return true;
        }
      }
    }
    ui.setRowChecked(row, false);
  }
  // Items without a row were never offered for a choice, so they must not run.
  for (int row = rows; row < static_cast<int>(items.size()); ++row) items[static_cast<std::size_t>(row)].Include = 0;

  // Two jobs never write one file: a later one gets " (n)" before its extension.
  std::vector<std::u16string> used = taken;
  // Earlier items keep their names and later ones give way. Dropped items are passed over, so they
  // reserve no name. `used` begins with the caller's `taken` paths, which are avoided in the same
  // way.
  for (TConverterItem& item : items) {
    if (!item.Include) continue;
    const std::u16string unique = UniqueOutputPath(item.OutputPath, used);
    if (unique != item.OutputPath) SetJobOutput(item, unique);
    used.push_back(unique);
  }

  // A folder that cannot take the outputs is said now, not after a failed conversion.
  std::vector<std::u16string> checkedFolders, badFolders;
  for (TConverterItem& item : items) {
    if (!item.Include) continue;
    const std::u16string folder = WideExtractFilePath(item.OutputPath);
    // Each folder is tested once, so ten jobs for one bad folder bring a single message; the
    // lookup in badFolders then drops all ten.
    if (std::find(checkedFolders.begin(), checkedFolders.end(), folder) == checkedFolders.end()) {
      checkedFolders.push_back(folder);
      if (!ui.ensureWritableFolder(folder)) {
        badFolders.push_back(folder);
        ui.folderError("INF_Conv_FolderError", folder);
      }
    }
    if (std::find(badFolders.begin(), badFolders.end(), folder) != badFolders.end()) item.Include = 0;
  }
  return true;
}

ProfileResult CommitWithoutDialog(CommitJobsUi& ui, const TXMLProductionFormat& store, const EncoderFormatTable& table,
                                  FourCC profileId, std::u16string_view folder, TConverterArray& items,
                                  std::u16string_view copyFileExist, const std::vector<std::u16string>& taken) {
  const ProfileResult r = ApplyFormatToItems(store, table, profileId, folder, items);
  if (r != ProfileResult::Ok) {
    // Never jobs with another format's codecs.
    for (TConverterItem& item : items) item.Include = 0;
    return r;
  }
  // The return value can be ignored: false means no rows, and the caller learns the outcome from
  // the items' Include.
  CommitJobs(ui, items, copyFileExist, taken);
  return r;
}

// ---- Before a job is sent ---------------------------------------------------

JobRefusal CheckJobBeforeSend(const TConverterItem& item, const EncoderFormatTable& table) {
  // Returns the first refusal met, or an empty one when the job may go. The item's own paths take
  // precedence, and the job record's fields stand in when those are empty.
  const std::u16string source =
      item.SourcePath.empty() ? std::u16string(FieldView(item.Job.SourceFile)) : item.SourcePath;
  const std::u16string output =
      item.OutputPath.empty() ? std::u16string(FieldView(item.Job.OutputFile)) : item.OutputPath;
  for (const std::u16string* path : {&source, &output}) {
    // Encoding is checked before the paths are converted to UTF-8 below, since an unpaired
    // surrogate has no valid UTF-8 form and the converted name would not match.
    if (!ValidUtf16(*path)) return {"INF_Conv_PathInvalid", {}};
    if (path->empty()) return {"INF_Conv_PathInvalid", {}};
    // A path of exactly kConvertPathChars characters is refused as well.
    if (path->size() >= kConvertPathChars) return {"INF_Conv_PathTooLong", *path};
  }
  std::error_code ec;
  const std::filesystem::path s(WideToUtf8(source)), o(WideToUtf8(output));
  // The lexical test catches spellings such as "/a/./b" and "/a/b" even when the file does not
  // exist. equivalent() adds links that lead to one file, and with `ec` it gives false instead of
  // throwing when the output is not there yet.
  if (s.lexically_normal() == o.lexically_normal() || std::filesystem::equivalent(s, o, ec))
    return {"INF_Conv_SameFile", output};

  const TEncodeParam& e = item.Job.EncodeParam;
  const std::u16string container = Utf8ToWide(FourCCToString(e.OutputFourCC));
  if (IndexOfFourCC(table, e.OutputFourCC) < 0) return {"INF_Conv_NoFormat", container};
  // Copying needs no encoder and is let through ahead of the muxer test, but its container must
  // still be in the table.
  if (e.OutputFourCC == StringToFourCC("COPY")) return {};
  if (!media::FFmpegMuxerFor(e.OutputFourCC)) return {"INF_Conv_NoMuxer", container};
  // Skipped when the stream is switched off or has no codec code, so an audio-only job is not
  // refused for want of a video encoder.
  if (e.NoVideo == 0 && e.VFourCC != 0 && !media::FFmpegEncoderFor(e.VFourCC))
    return {"INF_Conv_NoEncoder", Utf8ToWide(FourCCToString(e.VFourCC))};
  if (e.NoAudio == 0 && e.AFourCC != 0 && !media::FFmpegEncoderFor(e.AFourCC))
    return {"INF_Conv_NoEncoder", Utf8ToWide(FourCCToString(e.AFourCC))};
  return {};
}
