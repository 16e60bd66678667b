// Tessaly's progress form and the conversation with Quarrow over the three
// pipes. The form is never shown in windowless mode. Pipe callbacks run on
// the pipes' threads and only hand work to the main thread; everything else
// here runs on the main thread.
#pragma once

#include "common/Records.h"
#include "converter/MediaTaskMgr.h"

#include <QWidget>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QProgressBar;
struct IPCClient;

// One pipe client; Send is used from the main thread only.
class TIPCClient {
 public:
  TIPCClient() = default;
  ~TIPCClient();
  TIPCClient(const TIPCClient&) = delete;
  TIPCClient& operator=(const TIPCClient&) = delete;
  // False when the server cannot be reached.
  bool Create(const std::string& name, std::function<int(const void*, std::uint32_t)> receive,
              std::function<void()> onPeerGone);
  int Send(const void* data, std::uint32_t size);
  void Destroy();

 private:
  IPCClient* handle_ = nullptr;
};

struct ConverterArgs {
  std::string jobPipe;
  std::string controlPipe;
  std::string extraPipe;
  std::string hostHandle;
  std::string mode;
};

class TFrmConvert : public QWidget {
 public:
  explicit TFrmConvert(const ConverterArgs& args);
  ~TFrmConvert() override;

  // Connects the pipes and sends READY. False when a pipe cannot be connected
  // (the program then ends with a non-zero code).
  bool InitConversion();
  bool Windowless() const { return windowless_; }

  // Ends the conversation: no message is sent after this. `lost` when the
  // peer went away or a newer converter took over.
  void CloseConversion();

  // Main-thread handlers of what arrives on the pipes.
  void WMJobsReceived(std::vector<TConvertElement> jobs);
  void HandleControl(const TConverterMessage& m);

  bool TaskEvent(TMediaTask* task, EncoderEventKind kind, const media::EncodeProgress* info, int maximum, int percent);
  TMediaTaskMgr* TaskMgr() const { return taskMgr_; }

  // Runs on a pipe thread when the peer went away, before the close is queued.
  std::function<void()> OnPeerLost;

 private:
  void TaskProgress(TMediaTask* task, int percent, const media::EncodeProgress* info, int maximum);
  void TaskStarted(TMediaTask* task, bool first);
  void Send(std::int32_t code, std::int32_t a, std::int32_t b);
  void FreeConversion();

  ConverterArgs args_;
  bool windowless_ = false;
  bool closing_ = false;
  int shownPercent_ = 0;
  TMediaTaskMgr* taskMgr_ = nullptr;
  std::unique_ptr<TMediaPreview> preview_;
  TIPCClient jobPipe_, controlPipe_, extraPipe_;
  QWidget* pnlPreview_ = nullptr;
  QCheckBox* cbShowPreview_ = nullptr;
  QLabel* lblFile_ = nullptr;
  QProgressBar* progress_ = nullptr;
};
