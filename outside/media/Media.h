// Media layer over FFmpeg: what a media file or address holds, decoded video
// frames, seeking, and snapshots of a frame as a JPEG file.
//
// Every open goes through a protocol whitelist and an interrupt callback, so a
// caller can bound any blocking call with a deadline or stop it with a shared
// abort flag from another thread. Nothing here throws; failures come back as
// false or null with a reason text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace media {

using Clock = std::chrono::steady_clock;

// A stop request shared between the caller and the work it bounds.
using AbortFlag = std::shared_ptr<std::atomic<bool>>;
AbortFlag MakeAbortFlag();

struct OpenOptions {
  // Comma-separated FFmpeg protocols the address, and everything it leads to,
  // may use: "file" for local files, e.g. "http,https,tcp,tls" for addresses.
  std::string protocols = "file";
  // Bound on opening and probing; zero means none.
  std::chrono::milliseconds openTimeout{0};
  // Checked by every blocking call of the opened file; may be null.
  AbortFlag abort;
  // Extra HTTP request header lines, each ending in "\r\n".
  std::string httpHeaders;
};

// Pictures larger than this on either side are refused: sources, decoded
// frames and requested output sizes alike.
inline constexpr int kMaxPictureSide = 8192;

// The guarded open of a local file: never blocks (O_NONBLOCK, so a FIFO or a
// device cannot hold the caller) and gives a descriptor only when what was
// opened is a regular file (checked on the descriptor itself, so the name
// cannot be swapped after the check). -1 with a reason otherwise.
int OpenRegularFile(const std::filesystem::path& file, std::string* error = nullptr);

// The address of a local file for MediaFile::Open with the "file" protocol.
std::string LocalAddress(const std::filesystem::path& file);

class MediaFile;
// The guarded local open: the "file" protocol only, the file opened once
// through OpenRegularFile, and only demuxers of real media containers (no
// playlists), so a file never leads to another file or address. Every open
// with protocols "file" is guarded the same way.
std::unique_ptr<MediaFile> OpenLocal(const std::filesystem::path& file, std::string* error = nullptr,
                                     AbortFlag abort = {});

enum class StreamKind { Video, Audio, Subtitle, Data, Other };

struct StreamInfo {
  int index = -1;
  StreamKind kind = StreamKind::Other;
  std::string codec;       // FFmpeg codec name ("h264", "aac"); empty when unknown
  uint32_t codecTag = 0;   // the container's four-character code, 0 when none
  double duration = -1.0;  // seconds; negative when unknown
  int64_t bitRate = 0;     // bits per second; 0 when unknown
  // Video
  int width = 0;
  int height = 0;
  double frameRate = 0.0;  // frames per second; 0 when unknown
  // Audio
  int sampleRate = 0;
  int channels = 0;
};

struct MediaInfo {
  std::string format;      // demuxer name, e.g. "flv"
  double duration = -1.0;  // seconds; negative when unknown (live streams)
  int64_t bitRate = 0;
  std::vector<StreamInfo> streams;
  int videoStream = -1;  // index into streams of the main video, -1 when none
  int audioStream = -1;  // likewise for audio

  bool HasVideo() const { return videoStream >= 0; }
  bool HasAudio() const { return audioStream >= 0; }
  const StreamInfo* Video() const { return HasVideo() ? &streams[videoStream] : nullptr; }
  const StreamInfo* Audio() const { return HasAudio() ? &streams[audioStream] : nullptr; }
};

// One opened input (demuxer). Not shared between threads: one user at a time,
// except for the abort flag, which any thread may set.
class MediaFile {
 public:
  // Opens and probes a local path or an address. Null with a reason on
  // failure (missing, not media, refused protocol, deadline, abort).
  static std::unique_ptr<MediaFile> Open(const std::string& address, const OpenOptions& options,
                                         std::string* error = nullptr);
  ~MediaFile();
  MediaFile(const MediaFile&) = delete;
  MediaFile& operator=(const MediaFile&) = delete;

  const MediaInfo& Info() const;
  const std::string& Address() const;

  // Bounds every later blocking call until changed; Clock::time_point::max()
  // removes the bound.
  void SetDeadline(Clock::time_point when);
  // True once the abort flag is set or the deadline has passed.
  bool Interrupted() const;

  struct Impl;

 private:
  friend class VideoFrameSource;
  friend class StreamSource;
  explicit MediaFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

enum class PixelFormat { RGB24, BGRA };

struct VideoFrame {
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
  PixelFormat format = PixelFormat::RGB24;
  double time = -1.0;  // seconds from the start of the media
  std::vector<uint8_t> pixels;
};

// Frames come as the picture is shown (VideoPlan.h's ShownPictureOf): turned
// upright by the stream's display matrix and with square pixels.
struct VideoSourceOptions {
  // Output size; 0 keeps the size the picture is shown in.
  int width = 0;
  int height = 0;
  // With both sides given: the output is the largest picture of the shown
  // shape inside width x height, as a player fits it into its window.
  bool fitInside = false;
  // Decoder threads; 0 lets FFmpeg choose.
  int threads = 0;
};

struct SnapshotOptions {
  int quality = 85;  // JPEG quality 1..100
  // Puts the finished temporary file in place of `image`. The default renames
  // it over `image`. Return false to discard it (the temporary is removed).
  std::function<bool(const std::filesystem::path& temp, const std::filesystem::path& image)> place;
};

// Decoded frames of the main video stream of a file.
class VideoFrameSource {
 public:
  static std::unique_ptr<VideoFrameSource> Open(std::unique_ptr<MediaFile> file, const VideoSourceOptions& options = {},
                                                std::string* error = nullptr);
  ~VideoFrameSource();
  VideoFrameSource(const VideoFrameSource&) = delete;
  VideoFrameSource& operator=(const VideoFrameSource&) = delete;

  MediaFile& File();
  const StreamInfo& Stream() const;
  int Width() const;  // output size
  int Height() const;

  // Decodes the next frame and makes it current. False at the end of the
  // media, on a decoding error, or when interrupted.
  bool NextFrame();
  // Makes the first frame at or after `seconds` (from the start of the
  // media) current. False when the media ends before it.
  bool Seek(double seconds);

  bool HasFrame() const;
  double FrameTime() const;  // seconds from the start of the media; -1 when none

  // The current frame in the output size and the given layout.
  bool GetFrame(PixelFormat format, VideoFrame& out, std::string* error = nullptr);
  // Writes the current frame as a JPEG file through a temporary file in the
  // same folder, then places it (see SnapshotOptions). True only when the
  // image is in place.
  bool Snapshot(const std::filesystem::path& image, const SnapshotOptions& options = {}, std::string* error = nullptr);

  struct Impl;

 private:
  explicit VideoFrameSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes an RGB24 frame as a JPEG file: temporary file beside `image`, then
// placed as SnapshotOptions says.
bool WriteJpeg(const VideoFrame& rgb, const std::filesystem::path& image, const SnapshotOptions& options = {},
               std::string* error = nullptr);

}  // namespace media
