#include "repair/FlvRepair.h"

#include "platform/Fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace repair {
namespace {

constexpr uint32_t kFlvSignature = 0x564C46;  // "FLV" read as 24-bit little-endian
constexpr uint32_t kMinHeaderSize = 9;
constexpr uint8_t kTagAudio = 8;
constexpr uint8_t kTagVideo = 9;
constexpr uint8_t kTagScript = 18;
constexpr uint32_t kTagHeaderSize = 11;
// The part of an old metadata tag that is read; its first values are the
// ones kept, and a huge tag (key-frame tables) needs no more.
constexpr uint32_t kMaxOldMetaDataRead = 1024 * 1024;
constexpr int kMaxAmfDepth = 16;

// A bounded reader of AMF0 values.
class AmfCursor {
 public:
  AmfCursor(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}
  bool ok() const { return ok_; }
  bool AtEnd() const { return at_ >= end_; }
  uint8_t U8() { return Need(1) ? *at_++ : 0; }
  uint16_t U16() {
    if (!Need(2)) return 0;
    const uint16_t v = static_cast<uint16_t>(at_[0] << 8 | at_[1]);
    at_ += 2;
    return v;
  }
  uint32_t U32() {
    if (!Need(4)) return 0;
    const uint32_t v = static_cast<uint32_t>(at_[0]) << 24 | static_cast<uint32_t>(at_[1]) << 16 |
                       static_cast<uint32_t>(at_[2]) << 8 | at_[3];
    at_ += 4;
    return v;
  }
  double Number() {
    uint64_t bits = 0;
    for (int i = 0; i < 8 && Need(1); ++i) bits = bits << 8 | *at_++;
    return std::bit_cast<double>(bits);
  }
  std::string_view Text(size_t n) {
    if (!Need(n)) return {};
    const std::string_view t(reinterpret_cast<const char*>(at_), n);
    at_ += n;
    return t;
  }
  bool Skip(size_t n) {
    if (!Need(n)) return false;
    at_ += n;
    return true;
  }
  // Skips one value of the given type.
  bool SkipValue(uint8_t type, int depth) {
    if (depth > kMaxAmfDepth) return ok_ = false;
    switch (type) {
      case 0x00:  // number
        return Skip(8);
      case 0x01:  // boolean
        return Skip(1);
      case 0x02:  // string
        return Skip(U16());
      case 0x03:  // object
        return SkipProperties(depth);
      case 0x05:  // null
      case 0x06:  // undefined
        return ok_;
      case 0x07:  // reference
        return Skip(2);
      case 0x08:  // ECMA array
        return Skip(4) && SkipProperties(depth);
      case 0x0A: {  // strict array
        for (uint32_t n = U32(); ok_ && n > 0; --n) SkipValue(U8(), depth + 1);
        return ok_;
      }
      case 0x0B:  // date
        return Skip(10);
      case 0x0C:  // long string
      case 0x0F:  // XML document
        return Skip(U32());
      default:
        return ok_ = false;
    }
  }
  // Name and value pairs up to the end marker (or the end of the data).
  bool SkipProperties(int depth) {
    while (ok_ && !AtEnd()) {
      const uint16_t length = U16();
      if (length == 0) return U8() == 0x09 && ok_;
      Skip(length);
      SkipValue(U8(), depth + 1);
    }
    return ok_;
  }

 private:
  bool Need(size_t n) {
    if (static_cast<size_t>(end_ - at_) < n) ok_ = false;
    return ok_;
  }
  const uint8_t* at_;
  const uint8_t* end_;
  bool ok_ = true;
};

ClockSource g_clock = &SystemClock;

void Say(const std::string& text) { fwrite(text.data(), 1, text.size(), stdout); }

std::string ProductText() { return std::string(kProductName) + " " + kProductVersion; }

// The output is built in an unnamed file in the target's folder (O_TMPFILE)
// and gets its name only once it is complete and on disk, so a failed or
// killed run never leaves a partial file, a hidden copy or an emptied target
// behind. Where the file system has no unnamed files, a hidden named one is
// used and removed on the usual termination signals.
class TempOutput {
 public:
  // An existing link is written through, as opening it for writing would.
  explicit TempOutput(const std::string& target) : target_(FollowLink(target)) {}
  ~TempOutput() { Discard(); }
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;

  // Returns a stream for writing, or nullptr (errno set).
  FILE* Create() {
    const size_t slash = target_.rfind('/');
    folder_ = slash == std::string::npos ? std::string(".") : target_.substr(0, slash + 1);
    if (folder_.empty()) folder_.assign(1, '/');
    int fd = open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, TargetMode());
    if (fd < 0 && !UnnamedUnsupported(errno)) return nullptr;
    if (fd < 0) {
      std::string name = folder_ + (folder_.ends_with('/') ? "" : "/") + ".mendwell-XXXXXX";
      fd = mkostemp(name.data(), O_CLOEXEC);
      if (fd < 0) return nullptr;
      path_ = name;
      RemoveOnSignal(path_);
    }
    fchmod(fd, TargetMode());
    stream_ = fdopen(fd, "wb");
    if (!stream_) {
      const int err = errno;
      close(fd);
      Discard();
      errno = err;
    }
    return stream_;
  }

  // Flushes the data to disk and only then gives it the target's name.
  bool Commit() {
    if (!stream_) return false;
    bool ok = fflush(stream_) == 0 && fsync(fileno(stream_)) == 0;
    if (ok && path_.empty()) ok = LinkUnnamed(fileno(stream_));
    ok = fclose(stream_) == 0 && ok;
    stream_ = nullptr;
    if (ok && !path_.empty()) {
      ok = rename(path_.c_str(), target_.c_str()) == 0;
      if (ok) {
        ForgetOnSignal();
        path_.clear();
      }
    }
    if (ok) SyncFolder();
    return ok;
  }

  void Discard() {
    if (stream_) {
      fclose(stream_);
      stream_ = nullptr;
    }
    if (!path_.empty()) {
      ForgetOnSignal();
      unlink(path_.c_str());
      path_.clear();
    }
  }

 private:
  static bool UnnamedUnsupported(int err) {
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS;
  }

  // A new target gets the file directly; an existing one is replaced in one
  // rename from a name that lives only for that instant.
  bool LinkUnnamed(int fd) { return platform::LinkUnnamedFile(fd, folder_, target_, ".mendwell-"); }

  void SyncFolder() const {
    const int dir = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
  }

  // The named fallback: a termination signal removes the half-written file
  // before the process ends. Only one output is open at a time.
  static void RemoveOnSignal(const std::string& path) {
    if (path.size() >= sizeof g_pendingPath) return;
    memcpy(g_pendingPath, path.c_str(), path.size() + 1);
    struct sigaction sa {};
    sa.sa_handler = &OnTerminate;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE}) sigaction(sig, &sa, nullptr);
  }

  static void ForgetOnSignal() { g_pendingPath[0] = 0; }

  static void OnTerminate(int sig) {
    if (g_pendingPath[0]) unlink(g_pendingPath);
    signal(sig, SIG_DFL);
    raise(sig);
  }

  static std::string FollowLink(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
      if (real) return real.get();
    }
    return path;
  }

  // An existing target keeps its permissions; a new one gets the usual
  // ones of a created file.
  mode_t TargetMode() const {
    struct stat st {};
    if (stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
  }

  static inline char g_pendingPath[4096] = {};

  std::string target_;
  std::string folder_;
  std::string path_;  // the named fallback only
  FILE* stream_ = nullptr;
};

// Whether the output could be written: a read-only file is refused as a
// plain open for writing would, and the folder must allow a new file. Only a
// regular file may be replaced: a folder, device or pipe never is.
bool CanCreateOutput(const std::string& output) {
  if (output.empty()) return false;
  struct stat st {};
  if (stat(output.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || access(output.c_str(), W_OK) != 0) return false;
  }
  TempOutput probe(output);
  return probe.Create() != nullptr;
}

// Copies count bytes from the reader's position; false on a short input, a
// read or a write error.
bool CopyBlocks(mmWriter& writer, mmReader& reader, uint8_t* buffer, int64_t count) {
  int64_t left = count;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kCopyBufferSize)));
    const size_t got = reader.Read(buffer, want);
    if (got > 0 && writer.Write(buffer, got) != got) return false;
    left -= static_cast<int64_t>(got);
    if (got < want) break;
  }
  if (reader.error()) {
    Say("Read error in the input file.\r\n");
    return false;
  }
  return left == 0;
}

}  // namespace

ClockReading SystemClock() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  return {static_cast<int64_t>(now), static_cast<int32_t>(-local.tm_gmtoff / 60)};
}

ClockSource SetClockSource(ClockSource source) {
  ClockSource previous = g_clock;
  g_clock = source ? source : &SystemClock;
  return previous;
}

uint64_t DoubleToBits(double number) { return std::bit_cast<uint64_t>(number); }

std::string FormatMessageText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<size_t>(length) + 1);
    vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(length));
  }
  va_end(again);
  return text;
}

std::string DefaultOutputPath(std::string_view input) {
  const size_t slash = input.rfind('/');
  const size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = input.rfind('.');
  std::string output(input);
  if (dot != std::string_view::npos && dot >= nameStart) output.resize(dot);
  return output + "_repaired.flv";
}

bool IsSameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)
    return true;
  std::unique_ptr<char, decltype(&free)> ra(realpath(a.c_str(), nullptr), &free);
  std::unique_ptr<char, decltype(&free)> rb(realpath(b.c_str(), nullptr), &free);
  return ra && rb && std::string_view(ra.get()) == std::string_view(rb.get());
}

void CountTagStatistics(uint32_t /*dataSize*/, uint32_t timestamp, FlvScanResult& scan, uint8_t tagType,
                        uint64_t tagPosition) {
  FlvTagStatistics& stats = scan.statistics;
  if (timestamp > stats.maxTimestamp) stats.maxTimestamp = timestamp;
  if ((tagType == kTagAudio || tagType == kTagVideo) && scan.firstAvPosition == 0) scan.firstAvPosition = tagPosition;
}

bool ReadFlvTag(FlvScanResult& scan, mmReader& reader) {
  const int64_t position = reader.Tell();
  // The header in one read (bytes past the end read as zero, as single reads give them).
  uint8_t h[kTagHeaderSize] = {};
  reader.Read(h, kTagHeaderSize);
  const uint8_t type = h[0];
  const uint32_t dataSize = static_cast<uint32_t>(h[1]) << 16 | static_cast<uint32_t>(h[2]) << 8 | h[3];
  const uint32_t timestamp =
      static_cast<uint32_t>(h[7]) << 24 | static_cast<uint32_t>(h[4]) << 16 | static_cast<uint32_t>(h[5]) << 8 | h[6];
  const int64_t next = position + kTagHeaderSize + dataSize;
  // A tag cut off by the end of the file is neither kept nor counted; the
  // scan ends with it.
  if (next > scan.fileSize) {
    reader.Seek(scan.fileSize);
    return true;
  }
  scan.keptEnd = static_cast<uint64_t>(next);
  scan.lastTagSize = kTagHeaderSize + dataSize;
  // Past a tag of another type only the tags' sizes are followed, so that
  // the copy keeps them as it always did.
  if (scan.unknownTypeSeen) {
    reader.Seek(next);
    return true;
  }
  CountTagStatistics(dataSize, timestamp, scan, type, static_cast<uint64_t>(position));

  FlvTagStatistics& stats = scan.statistics;
  switch (type) {
    case kTagAudio:
      // An empty tag has no codec byte: the next byte belongs to the next field.
      if (stats.audioCodecId < 0 && dataSize > 0) stats.audioCodecId = reader.ReadU8() >> 4;
      reader.Seek(next);
      break;
    case kTagVideo:
      if (stats.videoCodecId < 0 && dataSize > 0) stats.videoCodecId = reader.ReadU8() & 0x0F;
      reader.Seek(next);
      break;
    case kTagScript:
      if (!scan.oldMetaData.seen && dataSize > 0) {
        std::string data(std::min(dataSize, kMaxOldMetaDataRead), '\0');
        data.resize(reader.Read(data.data(), data.size()));
        ReadOldMetaData(reinterpret_cast<const uint8_t*>(data.data()), data.size(), scan.oldMetaData);
      }
      reader.Seek(next);
      break;
    default:
      scan.unknownTypeSeen = true;
      reader.Seek(next);
      break;
  }
  return true;
}

bool ScanFlvTags(mmReader& reader, FlvScanResult& scan) {
  reader.Seek(0);
  const uint32_t signature = reader.ReadU24LE();
  reader.ReadU8();  // version
  reader.ReadU8();  // flags
  const uint32_t headerSize = reader.ReadU32BE();
  if (reader.error()) {
    Say("Read error in the input file.\r\n");
    return false;
  }
  const int64_t fileSize = reader.Size();
  // A header shorter than its fixed fields, or longer than the file, is no
  // FLV header either.
  if (signature != kFlvSignature || headerSize < kMinHeaderSize || headerSize > fileSize) {
    Say("It isn't a FLV file.\r\n");
    return false;
  }
  reader.Seek(headerSize);
  reader.ReadU32BE();  // first previous-tag size
  scan.headerSize = headerSize;
  scan.fileSize = fileSize;

  do {
    ReadFlvTag(scan, reader);
    reader.ReadU32BE();  // previous-tag size
    if (reader.error()) {
      Say("Read error in the input file.\r\n");
      return false;
    }
    // Past the end counts as the end too: a file that still grows (a
    // recording in progress) must not keep the scan going for ever.
  } while (reader.Tell() < fileSize);

  // Copying from offset 0 would put a second file header after the new tag.
  if (scan.firstAvPosition == 0) {
    Say("No audio or video tag in the file.\r\n");
    return false;
  }
  return true;
}

bool ReadOldMetaData(const uint8_t* data, size_t size, FlvOldMetaData& meta) {
  AmfCursor amf(data, size);
  if (amf.U8() != 0x02 || amf.Text(amf.U16()) != "onMetaData") return false;
  const uint8_t type = amf.U8();
  if (type == 0x08)
    amf.U32();  // the count is only a hint
  else if (type != 0x03)
    return false;
  meta.seen = true;
  const struct {
    std::string_view name;
    std::optional<double> FlvOldMetaData::*value;
  } kept[] = {{"width", &FlvOldMetaData::width},
              {"height", &FlvOldMetaData::height},
              {"framerate", &FlvOldMetaData::framerate},
              {"videocodecid", &FlvOldMetaData::videoCodecId},
              {"audiocodecid", &FlvOldMetaData::audioCodecId}};
  while (amf.ok() && !amf.AtEnd()) {
    const uint16_t length = amf.U16();
    if (length == 0) break;  // the end marker
    const std::string_view name = amf.Text(length);
    const uint8_t valueType = amf.U8();
    if (!amf.ok()) break;
    const auto* k = std::find_if(std::begin(kept), std::end(kept), [&](const auto& e) { return e.name == name; });
    if (valueType == 0x00 && k != std::end(kept)) {
      const double v = amf.Number();
      if (amf.ok() && !(meta.*(k->value))) meta.*(k->value) = v;
    } else {
      amf.SkipValue(valueType, 0);
    }
  }
  return true;
}

size_t RebuildMetaData(mmWriter& writer, const FlvTagStatistics& statistics, const FlvOldMetaData& old) {
  bool ok = true;
  auto put = [&ok](size_t written, size_t wanted) { ok = ok && written == wanted; };
  auto putName = [&](std::string_view name) {
    put(writer.WriteU16BE(static_cast<uint16_t>(name.size())), 2);
    put(writer.Write(name.data(), name.size()), name.size());
  };
  auto putNumber = [&](double number) {
    const uint64_t bits = DoubleToBits(number);
    put(writer.WriteU64BE(static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)), 8);
  };
  auto putNumberProperty = [&](std::string_view name, double number) {
    putName(name);
    put(writer.WriteU8(0x00), 1);
    putNumber(number);
  };

  const int64_t tagStart = writer.Tell();
  put(writer.WriteU8(kTagScript), 1);
  put(writer.WriteU24BE(0), 3);  // data size, patched below
  put(writer.WriteU24BE(0), 3);  // timestamp
  put(writer.WriteU8(0), 1);     // timestamp extension
  put(writer.WriteU24BE(0), 3);  // stream id
  const int64_t dataStart = writer.Tell();

  put(writer.WriteU8(0x02), 1);
  putName("onMetaData");
  put(writer.WriteU8(0x08), 1);
  const int64_t countPosition = writer.Tell();
  put(writer.WriteU32BE(0), 4);  // property count, patched below

  uint32_t count = 0;
  auto putKept = [&](std::string_view name, const std::optional<double>& value) {
    if (!value) return;
    putNumberProperty(name, *value);
    ++count;
  };
  putNumberProperty("duration", statistics.maxTimestamp / 1000.0);
  ++count;
  // The picture's size and rate come only from the old tag: the tags do not
  // tell them.
  putKept("width", old.width);
  putKept("height", old.height);
  putKept("framerate", old.framerate);
  if (statistics.videoCodecId >= 0) {
    putNumberProperty("videocodecid", statistics.videoCodecId);
    ++count;
  } else {
    putKept("videocodecid", old.videoCodecId);
  }
  if (statistics.audioCodecId >= 0) {
    putNumberProperty("audiocodecid", statistics.audioCodecId);
    ++count;
  } else {
    putKept("audiocodecid", old.audioCodecId);
  }
  const std::string creator = ProductText();
  putName("metadatacreator");
  put(writer.WriteU8(0x02), 1);
  putName(creator);
  ++count;

  const ClockReading clock = g_clock();
  putName("metadatadate");
  put(writer.WriteU8(0x0B), 1);
  putNumber(static_cast<double>(clock.seconds - static_cast<int64_t>(clock.biasMinutes) * 60) * 1000.0);
  put(writer.WriteU16BE(static_cast<uint16_t>(static_cast<int16_t>(clock.biasMinutes))), 2);
  ++count;

  put(writer.WriteU24BE(0x000009), 3);  // object end
  const int64_t dataEnd = writer.Tell();
  const uint32_t dataSize = static_cast<uint32_t>(dataEnd - dataStart);

  put(writer.Seek(countPosition) == 0, true);
  put(writer.WriteU32BE(count), 4);
  put(writer.Seek(tagStart + 1) == 0, true);
  put(writer.WriteU24BE(dataSize), 3);
  put(writer.Seek(dataEnd) == 0, true);
  return ok ? kTagHeaderSize + dataSize : 0;
}

bool CopyWithNewMetaData(mmWriter& writer, mmReader& reader, const FlvScanResult& scan) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCopyBufferSize]);

  reader.Seek(0);
  if (!CopyBlocks(writer, reader, buffer.get(), scan.headerSize)) return false;
  if (writer.WriteU32BE(0) != 4) return false;
  const size_t metaLength = RebuildMetaData(writer, scan.statistics, scan.oldMetaData);
  if (metaLength == 0) {
    Say("Write MetaData error!");
    return false;
  }
  if (writer.WriteU32BE(static_cast<uint32_t>(metaLength)) != 4) return false;
  auto from = static_cast<int64_t>(scan.firstAvPosition);
  const auto end = static_cast<int64_t>(scan.keptEnd);
  // Between two files the kernel copies the bulk without passing it through
  // this process; what it cannot copy goes the usual way.
  auto* file = dynamic_cast<FileWriter*>(&writer);
  auto* source = dynamic_cast<FileReader*>(&reader);
  if (file && source) from += file->CopyFrom(source->Descriptor(), from, end - from);
  if (reader.Seek(from) != 0) return false;
  // The last previous-tag size is written, not copied: the input may end inside it.
  return CopyBlocks(writer, reader, buffer.get(), end - from) && writer.WriteU32BE(scan.lastTagSize) == 4;
}

bool RepairFlvFile(const std::string& input, const std::string& output) {
  FlvScanResult scan;
  int code = 0;
  std::string message;

  FILE* in = fopen(input.c_str(), "rb");
  if (!in) {
    code = 1;
    message = FormatMessageText("Can't open file: %s", input.c_str());
  } else {
    FileReader reader(in);
    TempOutput temp(output);
    FILE* out = temp.Create();
    if (!out) {
      code = 2;
      message = FormatMessageText("Can't create file: %s", output.c_str());
    } else {
      FileWriter writer(out);
      writer.SetWriteBehind(true);
      if (!ScanFlvTags(reader, scan))
        code = -1;
      else if (!CopyWithNewMetaData(writer, reader, scan))
        code = -2;
      // The temp file closes the stream: only it knows whether to keep it.
      writer.Detach();
      if (code == 0 && !temp.Commit()) code = -2;
    }
  }
  if (code > 0) Say(FormatMessageText("Error %d: %s\r\n", code, message.c_str()));
  return code == 0;
}

int RepairToolMain(int argc, char** argv) {
  Say(FormatMessageText("%s %s\r\n", kProductName, kProductVersion));
  Say("\r\n");
  int result = 0;
  if (argc >= 2) {
    const std::string input = argv[1];
    const std::string output = argc >= 3 ? std::string(argv[2]) : DefaultOutputPath(input);
    FILE* probe = fopen(input.c_str(), "rb");
    if (!probe) {
      Say(FormatMessageText("Can't open file: %s\r\n", input.c_str()));
      result = -1;
    } else {
      fclose(probe);
      if (IsSameFile(input, output)) {
        Say(FormatMessageText("Input and output are the same file: %s\r\n", output.c_str()));
        result = -1;
      } else if (!CanCreateOutput(output)) {
        Say(FormatMessageText("Can't create file: %s\r\n", output.c_str()));
        result = -1;
      } else if (!RepairFlvFile(input, output)) {
        Say(FormatMessageText("Failed to repair flv file: %s\r\n", input.c_str()));
        result = -1;
      }
    }
  }
  fflush(stdout);
  return result;
}

}  // namespace repair
