// How a conversion job is built from a format profile: the encoding record
// a profile gives, the items' output paths, committing the batch (the
// dialog's questions behind CommitJobsUi) and the check before a job is sent.
// Plain functions, run on the caller's thread; the dialogs call them on the
// user-interface thread, and they are tested without a display.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/FourCC.h"
#include "common/Records.h"
#include "conversion/ConverterItem.h"
#include "conversion/ProfileStore.h"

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
