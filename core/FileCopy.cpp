/*
 * Copies a file, or one byte range of it, in two stages: CopyBody fills a hidden temporary file in
 * the target folder, then gives it its final name in one step, through PlaceExclusive or a
 * replacing rename. CopyTargetStem and DecideCopy do no file work; they settle the name and
 * whether to copy at all. TFileCopyJob runs CopyBody on its own thread, and the two sides share an
 * atomic cancel flag that is polled between chunks.
 */
#include "core/FileCopy.h"

#include <QLocale>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/TextFormat.h"
#include "platform/Fd.h"

namespace {

constexpr std::int64_t kChunk = 8 << 20;

// Reads errno at the moment of the call, so it must run before any cleanup that could overwrite
// errno.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A name may hold at most this many bytes on the file systems we write to.
constexpr std::size_t kNameMax = 255;
// What a free name adds to the stem at most: " (9999)".
constexpr std::size_t kCounterRoom = 7;
// What the temporary name adds to the stem: "." and ".XXXXXX.part".
constexpr std::size_t kTempRoom = 13;

// Moves the finished temporary file to the first free name; never replaces.
bool PlaceExclusive(const std::string& temp, const std::string& folder, const std::string& stem, const std::string& ext,
                    std::string& placed, std::string& error) {
  // The counter's room is reserved even for the first try, so the stem stays the same for every n.
  // With ".flv" the stem gets 255 - 7 - 4 = 244 bytes.
  const std::string base =
      folder + CutName(stem, kNameMax - kCounterRoom - std::min(ext.size(), kNameMax - kCounterRoom));
  // Tries "clip.flv", "clip (1).flv" and so on up to "clip (9999).flv". A higher limit would need
  // a larger kCounterRoom.
  for (int n = 0; n < 10000; ++n) {
    const std::string name = base + (n == 0 ? "" : " (" + std::to_string(n) + ")") + ext;
    // link fails with EEXIST when the name is taken, so test and claim are one step and no other
    // process can slip in between, as it could after a separate existence check.
    if (::link(temp.c_str(), name.c_str()) == 0) {
      ::unlink(temp.c_str());
      placed = name;
      return true;
    }
    if (errno == EEXIST) continue;
    // File systems without hard links: a rename that refuses to replace.
    if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) {
      if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
        placed = name;
        return true;
      }
      if (errno == EEXIST) continue;
    }
    error = Errno("placing the copy");
    return false;
  }
  error = "no free name for the copy";
  return false;
}

}  // namespace

TCopyResult CopyBody(const TFileInfoNode& source, const std::string& folder, const std::string& stem,
                     const std::string& ext, const std::atomic<bool>& cancel, const CopyProgressFn& progress,
                     bool replace) {
  TCopyResult result;
  if (cancel) {
    result.outcome = TCopyResult::Cancelled;
    return result;
  }
  std::string dir = folder;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file test
  // below then rejects it, and the flag is cleared for the copy.
  platform::UniqueFd in(::open(source.Path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (in.get() < 0 || fstat(in.get(), &st) != 0) {
    result.error = Errno("opening the source");
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.error = "the source is not a regular file";
    return result;
  }
  fcntl(in.get(), F_SETFL, 0);
  const std::int64_t total = source.WholeFile ? std::int64_t(st.st_size) : source.Size;
  // The temporary file sits in the target folder because neither link nor rename can cross file
  // systems.
  std::string temp = dir + "." + CutName(stem, kNameMax - kTempRoom) + ".XXXXXX.part";
  // The 5 is the length of ".part", which follows the six X's; mkostemps writes the name it chose
  // back into temp.
  platform::UniqueFd out(mkostemps(temp.data(), 5, O_CLOEXEC));
  if (out.get() < 0) {
    result.error = Errno("creating the copy");
    return result;
  }
  // mkostemps creates the file readable by its owner only, so it is given the mode of an ordinary
  // new file.
  fchmod(out.get(), platform::NewFileMode());
  posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Every failure once the temporary file exists must leave through here, or that file stays
  // behind. Errno(...) arguments are evaluated before the unlink, so they still report the
  // original error.
  auto fail = [&](TCopyResult::Outcome outcome, std::string error) {
    ::unlink(temp.c_str());
    result.outcome = outcome;
    result.error = std::move(error);
    return result;
  };

  off_t inOffset = source.WholeFile ? 0 : off_t(source.BodyOffset);
  std::int64_t copied = 0;
  bool useRange = true;
  std::vector<char> buffer;
  if (progress) progress(0, total);
  for (;;) {
    if (cancel) return fail(TCopyResult::Cancelled, "cancelled");
    std::int64_t want = kChunk;
    // A byte range stops after exactly Size bytes; a whole file has no such limit and runs until a
    // read returns 0.
    if (!source.WholeFile) want = std::min(want, source.Size - copied);
    if (want <= 0) break;
    ssize_t n = -1;
    if (useRange) {
      // The kernel advances inOffset and the output's own file position together. After a refusal
      // the loop below can therefore carry on from the same byte, even if some chunks were already
      // copied.
      n = copy_file_range(in.get(), &inOffset, out.get(), nullptr, size_t(want), 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        useRange = false;
        continue;
      }
    } else {
      buffer.resize(1 << 20);
      n = pread(in.get(), buffer.data(), size_t(std::min<std::int64_t>(want, std::int64_t(buffer.size()))), inOffset);
      if (n > 0) {
        for (ssize_t done = 0; done < n;) {
          // write may take only part of the buffer, so the rest is offered again until all n bytes
          // are out.
          const ssize_t w = write(out.get(), buffer.data() + done, size_t(n - done));
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) return fail(TCopyResult::Failed, Errno("writing the copy"));
          done += w;
        }
        inOffset += n;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(TCopyResult::Failed, Errno("copying"));
    if (n == 0) break;
    copied += n;
    if (progress) progress(copied, total);
  }
  // Catches a source that is shorter than its recorded range, which would otherwise pass as a
  // complete copy.
  if (!source.WholeFile && copied != source.Size) return fail(TCopyResult::Failed, "the source ended early");
  // Some file systems report a failed write only at close, so this is checked before the copy gets
  // its final name. release() keeps out from closing the descriptor a second time.
  if (::close(out.release()) != 0) return fail(TCopyResult::Failed, Errno("closing the copy"));
  // Keep the source's change time on the copy, as a file copy does.
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  // Done after the last write, which would set the time anew, and before the final name appears.
  // The access time is left alone.
  utimensat(AT_FDCWD, temp.c_str(), times, 0);
  std::string error;
  if (replace) {
    // The old file goes only once the new one is complete.
    result.target = dir + CutName(stem, kNameMax - std::min(ext.size(), kNameMax)) + ext;
    if (::rename(temp.c_str(), result.target.c_str()) != 0)
      return fail(TCopyResult::Failed, Errno("replacing the file"));
  } else if (!PlaceExclusive(temp, dir, stem, ext, result.target, error)) {
    return fail(TCopyResult::Failed, error);
  }
  result.outcome = TCopyResult::Copied;
  result.bytes = copied;
  return result;
}

// "clip.flv" gives "clip_" plus the stamp; a name whose only dot comes first, such as ".flv", is
// kept whole. With a 20-byte stamp the name may use 244 - 1 - 20 = 223 bytes.
std::string CopyTargetStem(const std::string& shownName, const QDateTime& now) {
  const std::string cleaned = CleanVideoTitle(shownName);
  const size_t dot = cleaned.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? cleaned : cleaned.substr(0, dot);
  const QLocale locale = QLocale::system();
  const std::string stamp = CleanVideoTitle(
      (locale.toString(now.date(), QLocale::ShortFormat) + " " + locale.toString(now.time(), QLocale::LongFormat))
          .toStdString());
  // The stamp tells copies of one name apart: the name is cut, not the stamp.
  const std::size_t room = stamp.size() < kCopyStemMax ? kCopyStemMax - 1 - stamp.size() : 0;
  return CutName(CutName(stem, room) + "_" + stamp, kCopyStemMax);
}

// `mode` carries an answer for all from one file to the next, so a batch must pass the same
// variable each time. Files without a clash are copied in every mode, and a missing `ask` counts
// as a no.
bool DecideCopy(ClashMode& mode, bool clash, const std::function<ClashAnswer()>& ask) {
  switch (mode) {
    case ClashMode::CopyAll:
      return true;
    case ClashMode::SkipExisting:
      return !clash;
    case ClashMode::Ask:
      break;
  }
  if (!clash) return true;
  switch (ask ? ask() : ClashAnswer::Other) {
    case ClashAnswer::Yes:
      return true;
    case ClashAnswer::NoToAll:
      mode = ClashMode::SkipExisting;
      return false;
    case ClashAnswer::YesToAll:
      mode = ClashMode::CopyAll;
      return true;
    case ClashAnswer::No:
    case ClashAnswer::Other:
      break;
  }
  return false;
}

TFileCopyJob::TFileCopyJob(TFileInfoNode source, std::string folder, std::string stem, std::string ext, bool replace,
                           QObject* parent)
    : QObject(parent),
      source_(std::move(source)),
      folder_(std::move(folder)),
      stem_(std::move(stem)),
      ext_(std::move(ext)),
      replace_(replace) {
  // Finished is emitted on the worker thread, and Qt can queue its argument to another thread only
  // if the type is registered.
  qRegisterMetaType<TCopyResult>();
}

// The thread uses this object's members, so it must end before they are destroyed. Cancelling
// first shortens the wait to roughly the chunk in progress.
TFileCopyJob::~TFileCopyJob() {
  Cancel();
  if (thread_.joinable()) thread_.join();
}

void TFileCopyJob::Start() {
  // The thread stays joinable after its work is done, so a job runs once and later calls do
  // nothing.
  if (thread_.joinable()) return;
  thread_ = std::thread([this, cancel = cancel_] {
    // Progress is sent when the KiB count moves, at most once per chunk.
    const TCopyResult r = CopyBody(
        source_, folder_, stem_, ext_, *cancel,
        [this](std::int64_t done, std::int64_t all) { emit Progress(done, all); }, replace_);
    // Sent for every outcome, cancelled and failed copies included; the receiver must look at
    // r.outcome.
    emit Finished(r);
  });
}

void TFileCopyJob::Cancel() { cancel_->store(true); }
