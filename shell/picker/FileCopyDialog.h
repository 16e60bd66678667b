// The file copy dialog: copies the files chosen in the FLV picker into the
// download folder with a progress bar, asks before copying a file whose
// plain name exists there, reports each copied file to its owner and closes
// itself after the last one. The copies run on a worker thread; the question
// and the reports stay on the user-interface thread.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

#include "core/FileCopy.h"
#include "core/FlvScan.h"
#include "shell/widgets/FramedDialog.h"

class TFrmFileOP : public TFramedDialog {
  Q_OBJECT
 public:
  // Per copied file: the target's name, its folder (with "/"), whether a
  // file of the plain name existed, the record's date and the bytes copied.
  using FileCopiedFn = std::function<void(const std::string& name, const std::string& folder, bool clashed,
                                          const QDateTime& date, std::int64_t size)>;
  // The clash question for a name; a real box unless replaced.
  using AskFn = std::function<ClashAnswer(const QString& name)>;
  // One message naming every file that could not be copied.
  using FailuresFn = std::function<void(const QStringList& names)>;

  TFrmFileOP(std::string targetFolder, int operation, TFileInfoNodeArray files, QWidget* parent = nullptr);
  ~TFrmFileOP() override;

  FileCopiedFn OnFileCopied;
  AskFn Ask;
  FailuresFn ReportFailures;

  // The clock the target names are stamped with.
  std::function<QDateTime()> Now = [] { return QDateTime::currentDateTime(); };

  QProgressBar* ProgressBar1 = nullptr;
  QLabel* lblCurrentFile = nullptr;
  SkinButton* btnCancel = nullptr;

  void btnCancelClick();
  int Operation() const { return operation_; }  // always 0, copy

 private:
  void Timer1Timer();
  void Next();
  void OnCopied(const TCopyResult& r);
  ClashAnswer AskWithBox(const QString& name);

  std::string target_;
  int operation_;
  TFileInfoNodeArray files_;
  size_t index_ = 0;
  bool clash_ = false;
  bool cancelled_ = false;
  ClashMode mode_ = ClashMode::Ask;
  QStringList failed_;
  QTimer Timer1;
  std::unique_ptr<TFileCopyJob> job_;
};
