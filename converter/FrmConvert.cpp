/*
 * Runs the converter's side of a conversation over three pipes and shows its progress.
 * InitConversion builds the task manager, the preview and the pipe clients; a job list then fills
 * the manager's tasks, and their events come back through TaskEvent to the bar and the control
 * pipe. Pipe callbacks decode their bytes and post the result to the main thread, so the handlers
 * need no locks. InitConversion has to come before the handlers, which use taskMgr_ unchecked.
 * Once CloseConversion sets closing_, Send and the pipe handlers return at once.
 */
#include "converter/FrmConvert.h"

#include "common/WideFileUtils.h"
#include "converter/PipeRecords.h"
#include "outside/ipc/IPC.h"
#include "outside/log/PZLog.h"
#include "platform/UiPost.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

#include <filesystem>

// ---- TIPCClient ----------------------------------------------------------------

TIPCClient::~TIPCClient() { Destroy(); }

bool TIPCClient::Create(const std::string& name, std::function<int(const void*, std::uint32_t)> receive,
                        std::function<void()> onPeerGone) {
  handle_ = IPCCreateClient(std::string_view(name), std::move(receive));
  if (!handle_) return false;
  IPCSetCrashNotification(handle_, std::move(onPeerGone));
  return true;
}

// -1 also stands for no connection, before Create or after Destroy, so callers need no check of
// their own.
int TIPCClient::Send(const void* data, std::uint32_t size) {
  return handle_ ? IPCSendMessageToServer(handle_, data, size) : -1;
}

void TIPCClient::Destroy() {
  if (handle_) IPCDestroyClient(handle_);
  handle_ = nullptr;
}

// ---- TFrmConvert -----------------------------------------------------------------

TFrmConvert::TFrmConvert(const ConverterArgs& args) : args_(args) {
  // Object names are lookup keys: ConverterLanguage::Translate matches the form and its controls
  // by them, so a renamed control loses its translation.
  setObjectName("FrmConvert");
  setWindowTitle("Converting");
  setWindowFlag(Qt::Tool);
  auto* layout = new QVBoxLayout(this);
  pnlPreview_ = new QWidget(this);
  pnlPreview_->setObjectName("pnlPreview");
  pnlPreview_->setFixedSize(320, 180);
  cbShowPreview_ = new QCheckBox("Show preview", this);
  cbShowPreview_->setObjectName("cbShowPreview");
  cbShowPreview_->setChecked(true);
  lblFile_ = new QLabel(this);
  lblFile_->setObjectName("lblFile");
  progress_ = new QProgressBar(this);
  progress_->setObjectName("pbProgress");
  progress_->setRange(0, 100);
  layout->addWidget(pnlPreview_);
  layout->addWidget(lblFile_);
  layout->addWidget(progress_);
  layout->addWidget(cbShowPreview_);
}

TFrmConvert::~TFrmConvert() { FreeConversion(); }

bool TFrmConvert::InitConversion() {
  shownPercent_ = 0;
  taskMgr_ = new TMediaTaskMgr(this);
  taskMgr_->OnEvent = [this](TMediaTask* t, EncoderEventKind kind, const media::EncodeProgress* info, int maximum,
                             int percent) { return TaskEvent(t, kind, info, maximum, percent); };
  taskMgr_->OnReport = [this](std::int32_t code, std::int32_t a, std::int32_t b) { Send(code, a, b); };
  taskMgr_->OnTaskStarted = [this](TMediaTask* t, bool first) { TaskStarted(t, first); };
  // QRect::right() and bottom() give the last pixel inside: 319 and 179 for the 320 by 180 panel.
  // Adding 1 passes 320 and 180.
  const QRect r = pnlPreview_->rect();
  preview_ = std::make_unique<TMediaPreview>(pnlPreview_, r.left(), r.top(), r.right() + 1, r.bottom() + 1);

  QPointer<TFrmConvert> self(this);
  // The peer going away ends this converter only, through its normal close.
  // The control pipe decides: it carries CLOSE, and its own loss is seen on
  // the same thread after any CLOSE sent before it, so an orderly close is
  // never taken for a lost peer. The other two only arm the forced end.
  auto pipeGone = [lost = OnPeerLost] {
    // `lost` is a copy taken while InitConversion runs, so OnPeerLost has to be set before that
    // call; a later assignment is not seen here.
    if (lost) lost();
  };
  auto peerGone = [self, lost = OnPeerLost] {
    if (lost) lost();
    platform::PostToObject(self.data(), [self] {
      // Tested again on the main thread, because the form may have been deleted or a CLOSE handled
      // since this was queued.
      if (!self || self->closing_) return;
      PZLog("Tessaly: Quarrow went away; closing");
      self->CloseConversion();
    });
  };
  // All three connections are tried before any result is looked at, so a lost job or extra pipe
  // can still be reported over the control pipe.
  bool jobOk = jobPipe_.Create(
      args_.jobPipe,
      [self](const void* data, std::uint32_t size) {
        // The bytes are valid only during the call: copied, then handed over by value.
        std::vector<TConvertElement> jobs = DecodeJobList(data, size);
        // `mutable` lets the captured list be moved on; without it the capture is const and the
        // whole list would be copied.
        platform::PostToObject(self.data(), [self, jobs = std::move(jobs)]() mutable {
          if (self) self->WMJobsReceived(std::move(jobs));
        });
        return 0;
      },
      pipeGone);
  bool controlOk = controlPipe_.Create(
      args_.controlPipe,
      [self](const void* data, std::uint32_t size) {
        auto m = DecodeControlMessage(data, size);
        if (!m) return 0;  // not exactly 12 bytes
        platform::PostToObject(self.data(), [self, m = *m] {
          if (self) self->HandleControl(m);
        });
        return 0;
      },
      peerGone);
  bool extraOk = extraPipe_.Create(
      args_.extraPipe, [](const void*, std::uint32_t) { return 0; }, pipeGone);
  windowless_ = args_.mode == "C";
  if (!jobOk || !controlOk || !extraOk) {
    std::string which = !jobOk ? args_.jobPipe : !controlOk ? args_.controlPipe : args_.extraPipe;
    PZLog("Tessaly: cannot connect the pipe " + which);
    std::fprintf(stderr, "Tessaly: cannot connect the pipe %s\n", which.c_str());
    if (controlOk) {
      // The job can never arrive: say so, so Quarrow moves on.
      Send(CVM_TASKFAILED, 0, 0);
      Send(CVM_ALLDONE, 0, 1);
    }
    return false;
  }
  // Sent last, with the task manager and all pipes in place, so a job list sent in answer can be
  // taken. Modes other than "C" send nothing here.
  if (windowless_) Send(CVM_READY, 0, 0);
  return true;
}

void TFrmConvert::Send(std::int32_t code, std::int32_t a, std::int32_t b) {
  if (closing_) return;
  TConverterMessage m{code, a, b};
  controlPipe_.Send(&m, sizeof m);
}

void TFrmConvert::WMJobsReceived(std::vector<TConvertElement> jobs) {
  // After a close taskMgr_ is null, so this test also guards the uses below.
  if (closing_) return;
  if (taskMgr_->IsBusy()) {
    PZLog("Tessaly: a second job list arrived while converting; ignored");
    return;
  }
  taskMgr_->AbortAll();
  taskMgr_->Tasks().Clear();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const TConvertElement& e = jobs[i];
    const std::string output = ElementOutput(e);
    std::filesystem::path out(output);
    // The output folder comes from the first job: "/out/a/clip.mp4" gives "/out/a/" here and
    // "clip.mp4" as the task's name. A path without a folder leaves OutputFolder empty, and the
    // root "/" gets no second slash.
    if (i == 0) {
      std::string folder = out.parent_path().string();
      if (!folder.empty() && folder.back() != '/') folder += '/';
      taskMgr_->OutputFolder = folder;
    }
    TMediaTask* t = taskMgr_->Tasks().AddTask(ElementSource(e), 0);
    t->Id = e.Id;
    t->OutputName = out.filename().string();
    t->Param = e.EncodeParam;
    t->ReadMediaInfo(i == 0);  // the first starts at once, on the file opened here
  }
  taskMgr_->StartFirstTask();
}

// The first task shows its source; a later one, whose encoder is new, gets
// the preview as the box says.
void TFrmConvert::TaskStarted(TMediaTask* task, bool first) {
  if (first)
    lblFile_->setText(QString::fromStdString(task->SourcePath));
  else if (task->Encoder())
    task->Encoder()->EnablePreview(cbShowPreview_->isChecked());
}

bool TFrmConvert::TaskEvent(TMediaTask* task, EncoderEventKind kind, const media::EncodeProgress* info, int maximum,
                            int percent) {
  switch (kind) {
    case EncoderEventKind::Progress:
    case EncoderEventKind::Progress101:
      TaskProgress(task, percent, info, maximum);
      break;
    case EncoderEventKind::Finished:
      TaskProgress(task, maximum, nullptr, maximum);  // the sequencer then moves on
      break;
    default:
      break;
  }
  return true;
}

void TFrmConvert::TaskProgress(TMediaTask* task, int percent, const media::EncodeProgress* info, int /*maximum*/) {
  progress_->setValue(percent);
  // The Finished event arrives with null info, so it fills the bar to 100 without sending a
  // progress message.
  if (!info) return;
  Send(CVM_PROGRESS, task->Id, percent);
}

void TFrmConvert::HandleControl(const TConverterMessage& m) {
  if (closing_) return;
  switch (m.Code) {
    case CVM_REPAINT:
      update();
      break;
    case CVM_PAUSE:
      // Pause() gives 0 unless the encoder is running, so a second PAUSE or one between tasks ends
      // in the "ignored" message and changes nothing.
      if (TMediaTask* t = taskMgr_->Current(); t && t->Encoder() && t->Encoder()->Pause() == 1)
        PZLog("Tessaly: paused");
      else
        PZLog("Tessaly: PAUSE with nothing running; ignored");
      break;
    case CVM_RESUME:
      if (TMediaTask* t = taskMgr_->Current(); t && t->Encoder() && t->Encoder()->Resume() == 1)
        PZLog("Tessaly: resumed");
      else
        PZLog("Tessaly: RESUME with nothing paused; ignored");
      break;
    case CVM_CLOSE:
      PZLog("Tessaly: CLOSE from Quarrow; closing");
      CloseConversion();
      break;
    default:
      break;
  }
}

void TFrmConvert::CloseConversion() {
  if (closing_) return;
  // Set before AbortAll, so anything the manager reports while aborting is stopped in Send. It
  // also makes a second close, from CLOSE followed by a lost peer, return at once.
  closing_ = true;
  if (taskMgr_ && taskMgr_->IsBusy()) taskMgr_->AbortAll();
  FreeConversion();
  QCoreApplication::quit();
}

void TFrmConvert::FreeConversion() {
  // Runs from CloseConversion and again from the destructor, so each step must accept work already
  // done: Destroy and this function null what they free. If only the destructor runs, closing_ may
  // still be false; a report made during AbortAll then meets a destroyed control pipe and is
  // dropped with -1.
  extraPipe_.Destroy();
  controlPipe_.Destroy();
  jobPipe_.Destroy();
  preview_.reset();
  if (taskMgr_) {
    taskMgr_->AbortAll();
    delete taskMgr_;
    taskMgr_ = nullptr;
  }
}
