// The stream a session plays: sends play, pause and seek, follows the
// server's status messages, writes media and the first metadata into the FLV
// file and keeps the point a reconnection resumes from.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Records.h"
#include "rtmp/Amf0.h"
#include "rtmp/Base.h"
#include "rtmp/Chunk.h"
#include "rtmp/Flv.h"

namespace tidepull {

// Stream states.
enum StreamState : int {
  kStreamCreated = 0,
  kStreamReset = 1,
  kStreamStarted = 2,
  kStreamDataStarted = 3,
  kStreamDownloading = 4,
  kStreamPaused = 5,
  kStreamStopped = 6,
  kStreamComplete = 7,
  kStreamFailed = 8,
};

// Status code of a stream state.
std::int32_t StreamStateCode(int state);
// Duration in ms from a metadata value in seconds; -1 when it is zero,
// negative or not finite; saturates at INT32_MAX.
std::int32_t DurationFromSeconds(double seconds);
// Percent of a status record; saturates at 100.
std::uint16_t StatusPercent(int state, std::uint32_t position, std::int32_t duration);

// What the stream needs from its session.
class StreamHost {
 public:
  virtual ~StreamHost() = default;
  // Sends a command on chunk stream 8 with the given message stream id.
  virtual int SendStreamCommand(std::uint32_t streamId, const std::vector<std::uint8_t>& body) = 0;
  virtual bool Reconnected() const = 0;
  virtual const std::string& OutputPath() const = 0;
  // The stop signal of the thread that handles the messages, if any.
  virtual const StopSignal* RunStop() const { return nullptr; }
  // The stream reached a final state (stopped, complete or failed).
  virtual void StreamEnded() {}
  // Why the stream failed, as the server said it (its status code and message).
  virtual void Failed(const std::string& /*why*/) {}
};

class NetStream {
 public:
  // The speed clock starts with the stream, so the first figure covers the
  // time since the start, not the time since the machine booted.
  explicit NetStream(StreamHost& host, std::uint64_t nowMs) : host_(host), lastSpeedTick_(nowMs) {}

  int Play();
  // The body of "play": "play", 0, null, the play path. Empty when the path is too long.
  std::vector<std::uint8_t> PlayBody() const;
  int Pause(bool pause);
  int Seek(std::uint32_t ms);
  static std::vector<std::uint8_t> SeekBody(std::uint32_t ms);

  // A complete message on this stream's id. 0, or an error that ends the run.
  int OnStreamMessage(const RtmpMessage& msg);
  // The server announced the end of a stream that is not recorded.
  void OnLiveEnd();
  void FillStatus(RtmpDownloadStatus& status, std::uint64_t nowMs);
  int OpenFile();
  int TruncateForResume();

  int State() const { return state_.load(std::memory_order_relaxed); }
  void SetState(int s);
  bool Recorded() const { return recorded_.load(std::memory_order_relaxed); }
  void MarkRecorded() { recorded_.store(true, std::memory_order_relaxed); }
  std::uint32_t StreamId() const { return streamId_.load(std::memory_order_relaxed); }
  void SetStreamId(std::uint32_t id) {
    streamId_.store(id, std::memory_order_relaxed);
    hasStreamId_.store(true, std::memory_order_relaxed);
  }
  bool HasStreamId() const { return hasStreamId_.load(std::memory_order_relaxed); }
  void SetPlayPath(const std::string& p) { playPath_ = p; }
  std::int32_t CreateTransaction() const { return createTxn_; }
  void SetCreateTransaction(std::int32_t t) { createTxn_ = t; }
  std::int32_t Duration() const { return duration_.load(std::memory_order_relaxed); }
  std::uint64_t BytesWritten() const { return bytes_.load(std::memory_order_relaxed); }
  std::uint32_t ResumeTimestamp() const { return resumeTs_; }
  std::uint64_t ResumePosition() const { return resumePos_; }
  std::uint32_t LastAudio() const { return lastAudio_.load(std::memory_order_relaxed); }
  std::uint32_t LastVideo() const { return lastVideo_.load(std::memory_order_relaxed); }

 private:
  int OnStatusCommand(Amf0Reader& reader);
  int OnDataStatus(Amf0Reader& reader);
  int OnMetaData(Amf0Reader& reader, const RtmpMessage& msg);
  int OnMediaTag(std::uint8_t type, std::uint32_t ts, const std::uint8_t* body, std::size_t size);
  int OnAggregate(std::uint32_t ts, const std::uint8_t* body, std::size_t size);
  int SendCommand(const std::vector<std::uint8_t>& body);
  // Before the first tag of this stream: continue the file found at the
  // output path or start it over. 0 or a writer error.
  int ChooseFileStart();
  std::uint32_t FileTimestamp(std::uint32_t ts);

  StreamHost& host_;
  std::unique_ptr<FlvWriter> writer_;
  bool metaWritten_ = false;
  std::atomic<std::uint32_t> streamId_{0};
  std::atomic<bool> hasStreamId_{false};
  std::string playPath_;
  std::atomic<int> state_{kStreamCreated};
  std::atomic<bool> recorded_{false};
  std::atomic<std::uint32_t> lastAudio_{0}, lastVideo_{0};
  std::uint32_t resumeTs_ = 0;
  std::uint64_t resumePos_ = 13;
  std::atomic<std::int32_t> duration_{-1};
  std::atomic<std::uint64_t> bytes_{0};
  std::int32_t createTxn_ = -1;
  // A stream that is not recorded, started again on the file of an earlier
  // run, continues it:
  // its tags follow the last whole tag, their timestamps the last one there.
  bool fileChosen_ = true;
  FlvWriter::Existing existing_;
  bool appending_ = false;
  bool offsetSet_ = false;
  std::int64_t tsOffset_ = 0;
  // Speed, kept by the status fills only.
  std::uint32_t speed_ = 0;
  std::uint32_t fills_ = 0;
  std::uint64_t lastSpeedTick_;
  std::uint64_t lastSpeedBytes_ = 0;
};

}  // namespace tidepull
