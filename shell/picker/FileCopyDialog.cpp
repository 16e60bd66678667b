/*
 * Copies a list of files into one folder, one at a time, without blocking the dialog. A
 * single-shot timer starts the chain once the event loop runs; Next takes the file at index_,
 * settles a name clash and starts a TFileCopyJob, and that job's Finished signal brings OnCopied,
 * which moves index_ on and calls Next again. Next returns after starting a job, so the jobs never
 * overlap. Cancel only sets a flag and tells the running job; the dialog closes from Next, when
 * the list ends or the flag is seen.
 */
#include "shell/picker/FileCopyDialog.h"

#include <QMessageBox>
#include <QPushButton>

#include <filesystem>

#include "core/TextFormat.h"
#include "outside/language/PZLanguage.h"
#include "shell/widgets/LanguageText.h"
#include "shell/widgets/MessageBox.h"

namespace {

using shelltext::Text;

}  // namespace

TFrmFileOP::TFrmFileOP(std::string targetFolder, int operation, TFileInfoNodeArray files, QWidget* parent)
    : TFramedDialog(419, 231, parent),
      target_(std::move(targetFolder)),
      operation_(operation),
      files_(std::move(files)) {
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setAutoFillBackground(true);
  MakeTitle(new QLabel(Text("Pop_AddLocalFile"), this));
  lblCurrentFile = new QLabel(this);
  lblCurrentFile->setGeometry(24, 90, 371, 18);
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setGeometry(24, 120, 371, 18);
  ProgressBar1->setTextVisible(false);
  btnCancel = MakeButton(Text("Btn_CancelMoveto"));
  btnCancel->move(width() - btnCancel->width() - 18, height() - btnCancel->height() - 16);
  connect(btnCancel, &QAbstractButton::clicked, this, &TFrmFileOP::btnCancelClick);
  SetDefaultButton(btnCancel);
  Timer1.setSingleShot(true);
  Timer1.setInterval(100);
  connect(&Timer1, &QTimer::timeout, this, &TFrmFileOP::Timer1Timer);
  Timer1.start();
  Ask = [this](const QString& name) { return AskWithBox(name); };
  ReportFailures = [this](const QStringList& names) {
    QMessageBox::warning(this, Text("Info_Title"),
                         tr("These files could not be copied:") + "\n" + names.join(QStringLiteral("\n")));
  };
}

TFrmFileOP::~TFrmFileOP() = default;

void TFrmFileOP::Timer1Timer() {
  // Later code joins folder and name by plain concatenation, so "/data/in" becomes "/data/in/". An
  // empty folder is left empty, because a lone slash would name the root.
  if (!target_.empty() && target_.back() != '/') target_ += '/';
  Next();
}

void TFrmFileOP::Next() {
  while (index_ < files_.size() && !cancelled_) {
    TFileInfoNode& node = files_[index_];
    if (!node.Folder.empty() && node.Folder.back() != '/') node.Folder += '/';
    // The source is read by its own name; the cleaned name only names the target.
    const std::string cleaned = CleanVideoTitle(node.Title());
    // Kept in a member because OnCopied passes it on after the job ends, when the copy itself may
    // have created a file of that name.
    clash_ = std::filesystem::exists(target_ + cleaned);
    const std::string stem = CopyTargetStem(node.Title(), Now());
    const bool copy = DecideCopy(mode_, clash_, [&] {
      return Ask ? Ask(QString::fromStdString(std::filesystem::path(cleaned).filename().string())) : ClashAnswer::Other;
    });
    if (!copy) {
      ++index_;
      continue;
    }
    lblCurrentFile->setText(QString::fromStdString(node.Title()));
    // Sizes are counted in KiB to suit the bar's int range: 5,000,000 bytes give 4882. The minimum
    // of 1 matters, since a range of 0 to 0 turns a QProgressBar into a busy indicator.
    ProgressBar1->setRange(0, int(std::max<std::int64_t>(node.Size / 1024, 1)));
    ProgressBar1->setValue(0);
    // A copy made with a clash was agreed to (Yes or Yes to all): it replaces
    // the file of the plain name; otherwise it takes a name of its own.
    job_ = clash_ ? std::make_unique<TFileCopyJob>(node, target_, cleaned, "", true)
                  : std::make_unique<TFileCopyJob>(node, target_, stem, ".flv");
    connect(job_.get(), &TFileCopyJob::Progress, this, [this](qint64 copied, qint64 total) {
      ProgressBar1->setMaximum(int(std::max<qint64>(total / 1024, 1)));
      ProgressBar1->setValue(int(copied / 1024));
    });
    connect(job_.get(), &TFileCopyJob::Finished, this, &TFrmFileOP::OnCopied);
    job_->Start();
    return;
  }
  if (!failed_.isEmpty() && ReportFailures) ReportFailures(failed_);
  Done(mrOk);
}

void TFrmFileOP::OnCopied(const TCopyResult& r) {
  const TFileInfoNode& node = files_[index_];
  // index_ moves on before Next runs, or the same file would be copied again; node still refers to
  // its element, as files_ keeps its size.
  ++index_;
  job_.reset();
  // An outcome that is neither Copied nor Failed is reported to nobody; the chain just goes on to
  // Next.
  if (r.outcome == TCopyResult::Copied) {
    const std::filesystem::path target(r.target);
    if (OnFileCopied) OnFileCopied(target.filename().string(), target_, clash_, node.Date(), r.bytes);
  } else if (r.outcome == TCopyResult::Failed) {
    failed_ << QString::fromStdString(node.Title());
  }
  Next();
}

void TFrmFileOP::btnCancelClick() {
  cancelled_ = true;
  if (job_) job_->Cancel();
}

ClashAnswer TFrmFileOP::AskWithBox(const QString& name) {
  QMessageBox box(QMessageBox::Question, Text("Info_Title"), Text("CopyFileExist").replace(QStringLiteral("%s"), name),
                  QMessageBox::Yes | QMessageBox::No | QMessageBox::NoToAll | QMessageBox::YesToAll, this);
  box.setTextFormat(Qt::PlainText);
  WidenForTitle(box);
  switch (box.exec()) {
    case QMessageBox::Yes:
      return ClashAnswer::Yes;
    case QMessageBox::No:
      return ClashAnswer::No;
    case QMessageBox::NoToAll:
      return ClashAnswer::NoToAll;
    case QMessageBox::YesToAll:
      return ClashAnswer::YesToAll;
    default:
      return ClashAnswer::Other;
  }
}
