/*
 * Runs a queue of conversions one at a time and draws it as a table. The rows hold the queue's
 * state: starting a row gives it a fresh job id and a new launcher, whose reports come back
 * through the event loop, update the row with that id and, when the job ends, start the next
 * waiting row. The button actions change the same states and drive the current launcher.
 * FreeConverter separates one job from the next: it must run before a new launcher is made, so
 * that late reports of the old one are dropped.
 */
#include "shell/conversion/ConverterList.h"

#include <QFileInfo>
#include <QHeaderView>
#include <QPainter>
#include <QPointer>
#include <QTreeView>

#include <filesystem>

#include "common/WideFileUtils.h"
#include "core/TextFormat.h"
#include "outside/language/PZLanguage.h"
#include "outside/log/PZLog.h"
#include "shell/downloads/DownloadView.h"
#include "shell/widgets/LanguageText.h"
#include "shell/widgets/RowCells.h"

namespace {

constexpr int kRowHeight = 53;
using rowcells::kTextPad;

using shelltext::Text;

std::string PathOf(const char16_t (&field)[kConvertPathChars]) {
  return QString::fromStdU16String(std::u16string(FieldView(field))).toStdString();
}

}  // namespace

namespace {

// The converter program's launcher behind the list's interface.
class ProgramLauncher : public IConverterLauncher {
 public:
  ProgramLauncher(const std::string& program, std::function<void(int, std::int32_t, std::int32_t)> report)
      : launcher_(std::make_unique<TConsoleConverter>(nullptr, program)) {
    // The launcher is also the context object, so the connection ends together with it.
    QObject::connect(launcher_.get(), &TFormConverter::report, launcher_.get(),
                     [report = std::move(report)](int code, int a, int b) { report(code, a, b); });
  }
  void Convert(const std::vector<TConvertElement>& jobs) override { launcher_->Convert(jobs); }
  void Pause() override { launcher_->Pause(); }
  void Resume() override { launcher_->Resume(); }
  void Stop() override { launcher_->Stop(); }

 private:
  std::unique_ptr<TConsoleConverter> launcher_;
};

}  // namespace

ConverterLauncherFactory ConverterProgramLaunchers(std::string program) {
  return [program](std::function<void(int code, std::int32_t a, std::int32_t b)> report) {
    return std::unique_ptr<IConverterLauncher>(std::make_unique<ProgramLauncher>(program, std::move(report)));
  };
}

QString ConverterStateText(int state, std::int32_t progress) {
  // Indexed by the state value, so the order must match the numbering of the cis states.
  static const char* const keys[] = {"VDConverter_Info_Wait",  "VDConverter_Info_Progress", "VDConverter_Info_Complete",
                                     "VDConverter_Info_Pause", "VDConverter_Info_Stop",     "VDConverter_Info_Error"};
  if (state < 0 || state > 5) return {};
  QString text = Text(keys[state]);
  // Progress is kept in hundredths of a percent: a report of 42 is stored as 4200 and shown as
  // "42%". The 'g' format drops trailing zeros.
  if (state == cisConverting) text += QStringLiteral("\r\n") + QString::number(progress / 100.0, 'g', 10) + "%";
  return text;
}

// Breaks the name before its first bracket, as the delegate draws one line per "\r\n" part:
// "MP4(HD)" gives "MP4" and " (HD)". A name without a bracket gets an empty first line, which puts
// it on the second.
QString SplitProfileName(const QString& name) {
  const qsizetype at = name.indexOf('(');
  if (at < 0) return QStringLiteral("\r\n ") + name;
  return name.left(at) + QStringLiteral("\r\n ") + name.mid(at);
}

// ---- Model

QVariant ConverterCellData(const TConverterRow& r, int column, int role) {
  if (role == ConverterRowTraits::kStateRole) return r.State;
  if (role != Qt::DisplayRole) return {};
  switch (column) {
    case ccFile:
      return QFileInfo(QString::fromStdString(taskrec::FileNameOf(r.Download.Task))).fileName();
    case ccState:
      return ConverterStateText(r.State, r.Progress);
    case ccFormat:
      return SplitProfileName(QString::fromUtf8(r.ProfileName));
    default:
      return {};
  }
}

TConverterModel::TConverterModel(QObject* parent) : TRowModel(parent) {}

// Gives -1 for an id that no row carries now, such as that of a deleted row or of an earlier run
// of a row started again.
int TConverterModel::FindByJobId(std::int32_t id) const {
  for (std::size_t i = 0; i < Rows().size(); ++i)
    if (Rows()[i].Job.Id == id) return static_cast<int>(i);
  return -1;
}

// ---- List

TConverterList::TConverterList(QObject* parent)
    : QObject(parent), selection_(&model_), reportToken_(std::make_shared<int>(0)) {
  connect(&selection_, &QItemSelectionModel::selectionChanged, this, &TConverterList::ButtonsMayHaveChanged);
  connect(&model_, &QAbstractItemModel::dataChanged, this, &TConverterList::ButtonsMayHaveChanged);
  connect(&model_, &QAbstractItemModel::rowsRemoved, this, &TConverterList::ButtonsMayHaveChanged);
  connect(&model_, &QAbstractItemModel::rowsInserted, this, &TConverterList::ButtonsMayHaveChanged);
  connect(&model_, &QAbstractItemModel::modelReset, this, &TConverterList::ButtonsMayHaveChanged);
}

TConverterList::~TConverterList() { FreeConverter(); }

bool TConverterList::ConverterBusy() const {
  // A paused row counts as busy because its launcher is kept for Resume; starting another row
  // would free it.
  for (const TConverterRow& r : model_.Rows())
    if (r.State == cisConverting || r.State == cisPaused) return true;
  return false;
}

void TConverterList::FreeConverter() {
  // Reports the old launcher still has queued must not reach its successor.
  reportToken_ = std::make_shared<int>(0);
  // Report ignores endings for job 0, so none is accepted until StartRow sets a new id.
  currentJob_ = 0;
  launcher_.reset();
}

void TConverterList::StartRow(int row) {
  if (hooks_.checkBeforeSend) {
    if (const QString why = hooks_.checkBeforeSend(model_.Row(row)); !why.isEmpty()) {
      PZLog("Converter: job refused: " + why.toStdString());
      // The state must leave cisWaiting before StartNextConversion below, or the same row would be
      // picked and refused again without end.
      model_.Change(row, [](TConverterRow& r) { r.State = cisFailed; });
      if (hooks_.refused) hooks_.refused(why);
      StartNextConversion();
      return;
    }
  }
  model_.Change(row, [](TConverterRow& r) {
    r.State = cisConverting;
    r.Progress = 0;
  });
  // Replaces the token, so this has to come before the new job takes its weak reference to it.
  FreeConverter();
  const std::int32_t id = ++jobCounter_;
  model_.Change(row, [id](TConverterRow& r) { r.Job.Id = id; });
  currentJob_ = id;
  // Held weakly: once FreeConverter swaps the token, this one expires and the reports tied to it
  // do nothing.
  std::weak_ptr<int> token = reportToken_;
  QPointer<TConverterList> self(this);
  auto report = [self, token](int code, std::int32_t a, std::int32_t b) {
    if (!self) return;
    // Queued even when the launcher reports from this thread: Report may free the launcher, which
    // must not happen while the launcher is still inside its own call. The token is tested on
    // delivery, since the job may have ended in between.
    QMetaObject::invokeMethod(
        self.data(),
        [self, token, code, a, b] {
          if (self && !token.expired()) self->Report(code, a, b);
        },
        Qt::QueuedConnection);
  };
  if (factory_) launcher_ = factory_(report);
  if (!launcher_) {
    // No converter to run: the job fails the way a failed start does, so the
    // queue moves on.
    PZLog("Converter: no launcher for job " + std::to_string(id));
    // Both reports wait in the event queue. The first frees the converter, marks the row failed
    // and starts the next one; that also expires the token, so the second is dropped.
    report(kReportFailed, id, 0);
    report(kReportAllDone, id, 1);
    return;
  }
  // The job is copied from the row here, after its new id was stored, so the launcher can report
  // under that id.
  launcher_->Convert({model_.Row(row).Job});
}

void TConverterList::StartNextConversion() {
  // Makes the call harmless while a job runs or is paused; the ending of that job calls again.
  if (ConverterBusy()) return;
  const auto& rows = model_.Rows();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].State == cisWaiting) {
      StartRow(static_cast<int>(i));
      return;
    }
}

// Rows appended before an exception stay in the list. If a job is already running, the new rows
// just wait their turn.
void TConverterList::AddConverterItems(const std::vector<TConverterRow>& items) {
  try {
    for (const TConverterRow& item : items)
      if (item.Include) model_.Append(item);
    StartNextConversion();
  } catch (const std::exception& e) {
    PZLog(std::string("ApplicationOnException:") + e.what());
  }
}

// `a` is the job id. `b` depends on the code: whole percent for progress, and for the all-done
// report non-zero means failure.
void TConverterList::Report(int code, std::int32_t a, std::int32_t b) {
  const int row = model_.FindByJobId(a);
  switch (code) {
    case kReportProgress:
      // Compared in the stored unit, so a repeated percentage does not touch the model: 42 against
      // a stored 4200 changes nothing.
      if (row >= 0 && b * 100 != model_.Row(row).Progress)
        model_.Change(row, [b](TConverterRow& r) { r.Progress = b * 100; });
      break;
    case kReportFailed:
      // Only the job the current launcher serves may free it.
      if (a == 0 || a != currentJob_) break;
      FreeConverter();
      if (row >= 0) model_.Change(row, [](TConverterRow& r) { r.State = cisFailed; });
      StartNextConversion();
      break;
    case kReportAllDone:
      // Acts on the current job alone, and just while its row is converting, so a row already
      // stopped or failed keeps its state.
      if (a == 0 || a != currentJob_ || row < 0 || model_.Row(row).State != cisConverting) break;
      FreeConverter();
      model_.Change(row, [b](TConverterRow& r) { r.State = b ? cisFailed : cisDone; });
      StartNextConversion();
      break;
    default:
      break;
  }
}

// selectedRows() lists rows selected in every column. When there is none, the current cell's row
// counts if that cell is selected; otherwise the result is -1.
int TConverterList::ChosenRow() const {
  const QModelIndexList rows = selection_.selectedRows();
  if (!rows.isEmpty()) return rows.first().row();
  const QModelIndex cur = selection_.currentIndex();
  return selection_.isSelected(cur) ? cur.row() : -1;
}

void TConverterList::StartChosen() {
  const int row = ChosenRow();
  if (row < 0) return;
  const int s = model_.Row(row).State;
  if (s == cisWaiting || s == cisStopped || s == cisFailed) {
    // With another job active the row is queued instead: a stopped or failed one becomes waiting
    // again, and StartNextConversion reaches it in list order.
    if (ConverterBusy())
      model_.Change(row, [](TConverterRow& r) { r.State = cisWaiting; });
    else
      StartRow(row);
  } else if (s == cisPaused) {
    model_.Change(row, [](TConverterRow& r) { r.State = cisConverting; });
    if (launcher_) launcher_->Resume();
  }
}

void TConverterList::PauseChosen() {
  const int row = ChosenRow();
  if (row < 0 || model_.Row(row).State != cisConverting) return;
  model_.Change(row, [](TConverterRow& r) { r.State = cisPaused; });
  if (launcher_) launcher_->Pause();
}

// Leaves the rest of the queue alone: waiting rows stay waiting until something starts a
// conversion again. The row becomes stopped, not waiting, so the queue will not pick it up by
// itself.
void TConverterList::StopChosen() {
  const int row = ChosenRow();
  if (row < 0) return;
  const int s = model_.Row(row).State;
  if (s != cisConverting && s != cisPaused) return;
  model_.Change(row, [](TConverterRow& r) { r.State = cisStopped; });
  // Stop has to reach the launcher before FreeConverter destroys it.
  if (launcher_) launcher_->Stop();
  FreeConverter();
}

void TConverterList::DeleteChosen() {
  const int row = ChosenRow();
  if (row < 0) return;
  const int s = model_.Row(row).State;
  if (s == cisConverting || s == cisPaused) {
    // Without this change ConverterBusy would still count the row, and StartNextConversion below
    // would return at once.
    model_.Change(row, [](TConverterRow& r) { r.State = cisStopped; });
    if (launcher_) launcher_->Stop();
    // Freed at once, so nothing of the stopped job outlives its row.
    FreeConverter();
    StartNextConversion();
  }
  model_.Remove(row);
}

void TConverterList::DeleteAll() {
  // Drops the launcher and its queued reports before the rows they refer to disappear.
  FreeConverter();
  model_.Clear();
}

void TConverterList::PropertiesOfChosen() {
  const int row = ChosenRow();
  if (row < 0 || !hooks_.showProperties) return;
  // A true result from the properties hook asks for the output file to be shown as well.
  if (hooks_.showProperties(model_.Row(row)) && hooks_.selectFile)
    hooks_.selectFile(PathOf(model_.Row(row).Job.OutputFile));
}

// With a chosen row this shows its output file; without one it opens the default output folder,
// which is created first if needed.
void TConverterList::OpenFolder() {
  const int row = ChosenRow();
  if (row >= 0) {
    if (hooks_.selectFile) hooks_.selectFile(PathOf(model_.Row(row).Job.OutputFile));
    return;
  }
  if (!hooks_.defaultOutputFolder) return;
  const std::string folder = hooks_.defaultOutputFolder();
  std::error_code ec;
  // The error code overload does not throw on a file system error; the folder is then still passed
  // to the hook.
  std::filesystem::create_directories(folder, ec);
  if (hooks_.openFolder) hooks_.openFolder(folder);
}

void TConverterList::BrowseTarget() {
  const int row = ChosenRow();
  if (row >= 0 && hooks_.selectFile) hooks_.selectFile(PathOf(model_.Row(row).Job.OutputFile));
}

ConverterButtonStates TConverterList::ButtonStates() const {
  ConverterButtonStates b;
  // Set before the row check, because deleting everything needs no chosen row.
  b.deleteAll = model_.rowCount() > 0;
  const int row = ChosenRow();
  if (row < 0) return b;
  const int s = model_.Row(row).State;
  // A paused row makes ConverterBusy true itself, so resuming is tested apart from it. The other
  // states can start when no job is active.
  b.start = s == cisPaused || ((s == cisWaiting || s == cisStopped || s == cisFailed) && !ConverterBusy());
  b.pause = s == cisConverting;
  b.stop = s == cisConverting || s == cisPaused;
  b.del = b.browse = b.properties = true;
  return b;
}

// ---- View

namespace {
const QColor kRowText(0x1f, 0x26, 0x2e);
}  // namespace

TConverterDelegate::TConverterDelegate(TConverterModel* model, QObject* parent)
    : QStyledItemDelegate(parent), model_(model) {}

QSize TConverterDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return {10, kRowHeight}; }

void TConverterDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  p->save();
  PaintListRowBackground(p, option, index.row());
  const QRect r = option.rect;
  const TConverterRow& row = model_->Row(index.row());
  // The row backgrounds are light in every state (white, grey band, pale
  // blue selection), so the text is dark in every state too.
  p->setPen(kRowText);
  p->setFont(option.font);
  switch (index.column()) {
    case ccThumb: {
      rowcells::PaintThumbnail(p, r, model_->Thumbnail(index.row()));
      break;
    }
    case ccFile: {
      rowcells::PaintNameAndSize(p, option, r, index.data(Qt::DisplayRole).toString(), row.Download.Task.TotalSize);
      break;
    }
    case ccState:
    case ccFormat: {
      if (index.column() == ccState && row.State == cisFailed) p->setPen(QColor(0xc0, 0x39, 0x2b));
      // Undoes the "\r\n" joins of ConverterStateText and SplitProfileName, as each line is
      // centred and elided on its own.
      const QStringList lines = index.data(Qt::DisplayRole).toString().split(QStringLiteral("\r\n"));
      const int h = option.fontMetrics.height();
      int y = r.top() + 14;
      for (const QString& line : lines) {
        p->drawText(QRect(r.left() + kTextPad, y, r.width() - 2 * kTextPad, h), Qt::AlignHCenter | Qt::AlignTop,
                    option.fontMetrics.elidedText(line, Qt::ElideRight, r.width() - 2 * kTextPad));
        y += h;
      }
      break;
    }
    default:
      break;
  }
  p->restore();
}

// QHeaderView has one minimum for all sections, so that is lowered to 1 and the limit of each
// column is restored after a resize. With a minimum of 250, a column dragged to 200 goes back to
// 250. The inner resize signals again, but its size is no longer below the minimum, so it ends
// there. Columns are logical indexes, so a limit follows its column when it is moved.
void KeepColumnMinimums(QHeaderView* header, std::vector<int> minimums) {
  header->setMinimumSectionSize(1);
  QObject::connect(header, &QHeaderView::sectionResized, header, [header, minimums](int column, int, int size) {
    if (column >= 0 && column < static_cast<int>(minimums.size()) && size < minimums[static_cast<std::size_t>(column)])
      header->resizeSection(column, minimums[static_cast<std::size_t>(column)]);
  });
}

void SetConverterColumnWidths(QTreeView* view) {
  // Each starting width is at or above the minimum in the next line, for example 255 against 250,
  // so the handler leaves them as set.
  const int widths[ccCount] = {1, 64, 255, 155, 163};
  KeepColumnMinimums(view->header(), {1, 1, 250, 150, 157});
  for (int c = 0; c < ccCount; ++c) view->setColumnWidth(c, widths[c]);
  view->header()->setStretchLastSection(false);
  view->header()->setSectionsMovable(true);
}
