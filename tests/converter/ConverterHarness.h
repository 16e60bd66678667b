// Plays Quarrow's side of a conversion over the real message pipes and runs
// the real converter program. Shared by the converter's tests and benchmarks.
#pragma once

#include "common/ConverterCommandLine.h"
#include "common/FourCC.h"
#include "common/Records.h"
#include "common/WideFileUtils.h"
#include "outside/ipc/IPC.h"
#include "platform/Process.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace convtest {

// Stands in for the program that starts the converter, so tests can drive the real converter
// process from outside. ConverterRun opens three pipe servers, passes their names on the command
// line, and stores the control messages that come back under a mutex, where WaitFor and Messages
// read them. A typical run constructs it, calls Start, waits for CVM_READY, sends jobs built with
// MakeElement and MakeParam, and waits for a later code.
inline std::string TessalyPath() { return ConverterProgramPath(QW_BIN_DIR); }

// A parameter record as the conversion dialog builds it.
inline TEncodeParam MakeParam(const std::string& container, const std::string& vcodec, const std::string& acodec,
                              int width = 0, int height = 0, double fps = 0.0, int vbitrate = 0, int rate = 0,
                              int channels = 0, int abitrate = 0) {
  TEncodeParam p = MakeZeroed<TEncodeParam>();
  p.OutputFourCC = StringToFourCC(container);
  // An empty codec name is stored as 0, meaning that no codec was chosen.
  p.VFourCC = vcodec.empty() ? 0 : StringToFourCC(vcodec);
  p.AFourCC = acodec.empty() ? 0 : StringToFourCC(acodec);
  p.Width = width;
  p.Height = height;
  p.FrameRate = fps;
  p.VideoBitrate = vbitrate;
  p.SampleRate = rate;
  p.Channels = channels;
  p.AudioBitrate = abitrate;
  p.PixelFourCC = StringToFourCC("YV12");
  p.BitsPerSample = 16;
  // A copy re-encodes nothing, so the caller's size, frame rate and audio codec are discarded
  // here. A given video code is kept; without one, SCPY is filled in.
  if (container == "COPY") {
    p.NoAudio = -1;
    p.AFourCC = 0;
    p.FrameRate = 0.0;
    p.Width = p.Height = 0;
    if (p.VFourCC == 0) p.VFourCC = StringToFourCC("SCPY");
  }
  return p;
}

inline TConvertElement MakeElement(int id, const std::string& source, const std::string& output,
                                   const TEncodeParam& param) {
  TConvertElement e = MakeZeroed<TConvertElement>();
  e.Id = id;
  WideStrPCopy(e.SourceFile, Utf8ToWide(source));
  WideStrPCopy(e.OutputFile, Utf8ToWide(output));
  e.EncodeParam = param;
  return e;
}

// One conversation: three servers, one converter process.
class ConverterRun {
 public:
  ConverterRun() {
    job_ = IPCCreateServer([](const void*, std::uint32_t) { return 0; });
    control_ = IPCCreateServer([this](const void* data, std::uint32_t size) {
      // Records of another size are dropped, so the copy below cannot read past the data.
      if (size == sizeof(TConverterMessage)) {
        TConverterMessage m;
        std::memcpy(&m, data, sizeof m);
        std::lock_guard lk(mu_);
        messages_.push_back(m);
        cv_.notify_all();
      }
      return 0;
    });
    extra_ = IPCCreateServer([](const void*, std::uint32_t) { return 0; });
  }
  ~ConverterRun() {
    // The pipes close before the wait, then the child gets up to three seconds to end.
    DestroyServers();
    if (child_) child_->waitOrKill(std::chrono::milliseconds(3000));
  }
  ConverterRun(const ConverterRun&) = delete;
  ConverterRun& operator=(const ConverterRun&) = delete;

  ConverterPipes Pipes() const {
    // Job, control, extra is the order in which the names reach the command line.
    return {IPCGetPipeNameUtf8(job_), IPCGetPipeNameUtf8(control_), IPCGetPipeNameUtf8(extra_)};
  }

  // Runs this program instead of the built one (e.g. a private copy).
  void SetProgram(std::string program) { program_ = std::move(program); }

  bool Start(std::vector<std::string> args = {}, const std::string& cwd = {}) {
    platform::SpawnOptions o;
    o.program = program_.empty() ? TessalyPath() : program_;
    // An empty vector means the default arguments, so this cannot start the converter with none.
    o.args = args.empty() ? ConverterArguments(Pipes(), 930) : std::move(args);
    o.workingDir = cwd;
    o.stdoutToNull = true;
    child_ = platform::Spawn(o);
    started_ = std::chrono::steady_clock::now();
    return child_.has_value();
  }

  // Waits until a message with `code` has arrived; true when it did.
  bool WaitFor(std::int32_t code, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    // The test covers every message stored so far. A code that arrived before the call succeeds at
    // once, and waiting twice for the same code does not wait for a second message.
    return cv_.wait_for(lk, timeout, [&] {
      return std::any_of(messages_.begin(), messages_.end(),
                         [&](const TConverterMessage& m) { return m.Code == code; });
    });
  }

  std::vector<TConverterMessage> Messages() {
    std::lock_guard lk(mu_);
    // Returns a copy made under the lock, so callers can walk it while more messages arrive.
    return messages_;
  }
  std::vector<std::int32_t> Codes() {
    std::vector<std::int32_t> codes;
    // Progress and ready messages are left out, so tests can compare the remaining sequence
    // exactly.
    for (const auto& m : Messages())
      if (m.Code != CVM_PROGRESS && m.Code != CVM_READY) codes.push_back(m.Code);
    return codes;
  }

  // What Quarrow does on READY: REPAINT, then the job list.
  bool SendJobs(const std::vector<TConvertElement>& jobs) {
    Control(CVM_REPAINT);
    // The records go out as one block with no count. The receiver divides the size by the record
    // size: three jobs are 3 * 1160 = 3480 bytes.
    return IPCSendMessageToClient(job_, jobs.data(),
                                  static_cast<std::uint32_t>(jobs.size() * sizeof(TConvertElement))) == 0;
  }
  bool SendRaw(IPCServer* server, const void* data, std::uint32_t size) {
    return IPCSendMessageToClient(server, data, size) == 0;
  }
  IPCServer* ControlServer() const { return control_; }
  void Control(std::int32_t code) {
    TConverterMessage m{code, 0, 0};
    IPCSendMessageToClient(control_, &m, sizeof m);
  }
  void DestroyServers() {
    if (job_) IPCDestroyServer(job_);
    if (control_) IPCDestroyServer(control_);
    if (extra_) IPCDestroyServer(extra_);
    // Clearing the pointers lets a test close the pipes early, as the destructor calls this again.
    job_ = control_ = extra_ = nullptr;
  }

  // Valid only after Start has returned true, since the optional is empty before that.
  platform::ChildProcess& Child() { return *child_; }
  std::chrono::steady_clock::time_point StartedAt() const { return started_; }

 private:
  IPCServer* job_ = nullptr;
  IPCServer* control_ = nullptr;
  IPCServer* extra_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TConverterMessage> messages_;
  std::optional<platform::ChildProcess> child_;
  std::chrono::steady_clock::time_point started_;
  std::string program_;
};

}  // namespace convtest
