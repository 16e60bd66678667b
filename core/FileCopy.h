// The file copy of the import: an FLV body copied into the download folder
// with copy_file_range, written under a temporary name and linked to a name
// no other file holds (" (n)" added on a clash), or renamed over the file the
// user agreed to replace, so a cancelled or failed copy leaves nothing behind
// and loses nothing. The clash
// question's rule is here too. CopyBody runs on any thread; TFileCopyJob runs
// it on a thread of its own and reports to the thread that made the job.
#pragma once

#include <QDateTime>
#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/FlvScan.h"

struct TCopyResult {
  enum Outcome { Copied, Cancelled, Failed };
  Outcome outcome = Failed;
  std::int64_t bytes = 0;  // bytes actually copied
  std::string target;      // full path of the new file when copied
  std::string error;       // why it failed
};

// Progress: bytes copied so far and the total expected (may be 0 when unknown).
using CopyProgressFn = std::function<void(std::int64_t copied, std::int64_t total)>;

// Copies the body of `source` (read by its own name) to `folder` + `stem` +
// `ext`, or `stem (n)` + `ext` when that name is taken; the stem is cut (by
// CutName) so that every name fits a file name's 255 bytes with its `ext`.
// With `replace`, the complete copy takes the place of the file of that
// name, cut the same way, whether or not it exists.
// Cancel is checked between chunks.
TCopyResult CopyBody(const TFileInfoNode& source, const std::string& folder, const std::string& stem,
                     const std::string& ext, const std::atomic<bool>& cancel, const CopyProgressFn& progress = {},
                     bool replace = false);

// The longest stem CopyBody keeps whole with ".flv" and a " (9999)".
inline constexpr std::size_t kCopyStemMax = 255 - 7 - 4;
// The copy's target stem: the cleaned name's stem, "_", and the cleaned date
// and time in the system's short date and long time formats; at most
// kCopyStemMax bytes, the name's stem cut (by CutName) and the stamp whole.
std::string CopyTargetStem(const std::string& shownName, const QDateTime& now);

// The clash question's answers and the answer-for-all mode.
enum class ClashAnswer { Yes, No, NoToAll, YesToAll, Other };
enum class ClashMode { Ask, CopyAll, SkipExisting };
// Whether to copy a file; `ask` is called only in Ask mode with a clash, and
// its answer may change `mode`.
bool DecideCopy(ClashMode& mode, bool clash, const std::function<ClashAnswer()>& ask);

// One copy on a worker thread; progress and the end come back as queued
// signals on the thread that made the job.
class TFileCopyJob : public QObject {
  Q_OBJECT
 public:
  TFileCopyJob(TFileInfoNode source, std::string folder, std::string stem, std::string ext, bool replace = false,
               QObject* parent = nullptr);
  ~TFileCopyJob() override;  // cancels and joins
  void Start();
  void Cancel();

 signals:
  void Progress(qint64 copied, qint64 total);
  void Finished(const TCopyResult& result);

 private:
  TFileInfoNode source_;
  std::string folder_, stem_, ext_;
  bool replace_ = false;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

Q_DECLARE_METATYPE(TCopyResult)
