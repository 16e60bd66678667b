// One RTMP client connection that plays one stream into one FLV file, on a
// thread of its own; reconnects and resumes recorded streams.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Records.h"
#include "rtmp/Base.h"
#include "rtmp/Chunk.h"
#include "rtmp/Stream.h"
#include "rtmp/Transport.h"

namespace tidepull {

enum SessionState : int {
  kSessionCreated = 0,
  kSessionTcpConnected = 1,
  kSessionHandshaken = 2,
  kSessionConnected = 3,
  kSessionFailed = 4,
  kSessionStopped = 5,
};

// Status code of a session state.
std::int32_t SessionStateCode(int state);

// Host and port named by a tcUrl ("rtmp://host[:port]/app"). The host is
// empty when missing or longer than 511 characters; the port is 1935 unless
// the tcUrl names one.
struct HostPort {
  std::string host;
  std::uint16_t port = 1935;
};
HostPort ParseHost(const std::string& tcUrl);

// The connect command's body: name, transaction 1, the object, the extras.
// False when it cannot be composed (a text too long for AMF0, or above 64 KiB).
bool ComposeConnect(std::vector<std::uint8_t>& body, const std::string& app, const std::string& flashVer,
                    const std::string& swfUrl, const std::string& tcUrl, const std::string& pageUrl,
                    const std::vector<std::uint8_t>& extra);

class Session : public StreamHost, public std::enable_shared_from_this<Session> {
 public:
  static constexpr std::size_t kReceiveBufferSize = 2u << 20;
  static constexpr std::size_t kMaxComposed = 64u << 10;

  Session() = default;
  ~Session() override;

  // Called on the session's thread as soon as the session or its stream
  // reaches a final state; set before Start.
  void SetOnFinal(std::function<void()> onFinal) { onFinal_ = std::move(onFinal); }
  // 0; 1 (port 80/443, bad arguments, no memory); 9 (buffer); kTidepullThreadFailed.
  int Start(const std::uint8_t guid[16], const RtmpStreamParams& params, int retries, const char* outputPath);
  // Stops the thread (milliseconds normally), closes the file.
  void Stop();
  int Pause(bool pause);
  int Seek(std::uint32_t ms);
  // True once the next status of the session is dscFailed or dscFinished.
  bool IsFinal() const;
  // Fills code and, with a stream, the progress fields.
  void FillStatus(RtmpDownloadStatus& status, std::uint64_t nowMs);

  const std::uint8_t* Guid() const { return guid_; }
  int State() const { return state_.load(std::memory_order_relaxed); }
  NetStream* Stream() { return stream_.get(); }
  std::uint32_t ErrorCount() const { return errors_.load(std::memory_order_relaxed); }
  const HostPort& Target() const { return target_; }

  // StreamHost
  int SendStreamCommand(std::uint32_t streamId, const std::vector<std::uint8_t>& body) override;
  bool Reconnected() const override { return reconnected_.load(std::memory_order_relaxed); }
  const std::string& OutputPath() const override { return path_; }
  const StopSignal* RunStop() const override { return runStop_; }
  void StreamEnded() override;
  // The first reason given since the last (re)connection wins.
  void Failed(const std::string& why) override;
  // Why the session or its stream failed; empty while neither has.
  std::string Failure() const;

 private:
  void Run(const StopSignal& stop);
  int RunOnce(const StopSignal& stop);
  int Handshake(const StopSignal& stop);
  int ReceiveLoop(const StopSignal& stop);
  int OnReceiveError(int result);
  int Dispatch(const RtmpMessage& msg);
  int OnUserControl(const RtmpMessage& msg);
  int OnCommand(const RtmpMessage& msg);
  // False when the file cannot be cut back to the resume point; the reason is kept.
  bool PrepareReconnect();
  // Milliseconds a wait may take: `ms`, cut to what is left of the start
  // phase while no media has come.
  int WaitMs(int ms) const;
  std::uint64_t StartDeadline() const;
  bool StartPhaseOver() const;

  int SendMessage(std::uint32_t csid, std::uint8_t type, std::uint32_t streamId, std::uint32_t timestamp,
                  const std::uint8_t* body, std::size_t size);
  int SendConnect();
  int SendCreateStream();
  int SendPlay();
  int SendControl(std::uint8_t type, const std::uint8_t* body, std::size_t size);
  std::uint32_t CommandTime() const;
  const StopSignal& SendStop() const;

  std::uint8_t guid_[16] = {};
  bool started_ = false;
  std::atomic<int> state_{kSessionCreated};
  std::uint32_t bytesReceived_ = 0;
  std::uint64_t startTick_ = 0;
  std::atomic<std::uint32_t> errors_{0};
  std::atomic<bool> reconnected_{false};
  int retries_ = 1;

  std::string app_ = "StreamCache", flashVer_ = "WIN 9,0,45,0", swfUrl_, tcUrl_, pageUrl_, playPath_;
  std::vector<std::uint8_t> extra_;
  std::string path_;
  HostPort target_;
  std::uint16_t dstPort_ = 1935;

  TcpTransport transport_;
  IoBuffer recv_;
  ChunkReader reader_;
  std::uint32_t windowAckSize_ = 125000;
  std::uint32_t peerBandwidth_ = 125000;
  std::int32_t transaction_ = 1;
  std::unique_ptr<NetStream> stream_;

  // The start phase runs from connecting to the first media message and
  // spans every reconnection made before media came.
  std::uint64_t phaseStart_ = 0;
  bool mediaSeen_ = false;
  std::uint64_t lastMedia_ = 0;
  const StopSignal* runStop_ = nullptr;
  std::function<void()> onFinal_;

  mutable std::mutex failureMu_;
  std::string failure_;
  std::mutex sendMu_;  // composing and sending one message at a time
  std::vector<std::uint8_t> sendBuf_;
  Worker worker_;
};

}  // namespace tidepull
