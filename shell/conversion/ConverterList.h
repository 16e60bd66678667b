// The converter list: one row per conversion job with its thumbnail, source
// file, state and output format; the queue that converts one row at a time
// with a fresh launcher per job; the handlers of the launcher's reports and
// the actions on the chosen row. Everything runs on the user-interface thread.
#pragma once

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Records.h"
#include "conversion/ConverterItem.h"
#include "conversion/ConverterLauncher.h"
#include "shell/downloads/DownloadList.h"
#include "shell/widgets/RowModel.h"

// One row: the item the conversion options dialog filled.
using TConverterRow = TConverterItem;

// One conversion's launcher, as the list drives it. Destroying it closes the
// converter (a second close is harmless).
class IConverterLauncher {
 public:
  virtual ~IConverterLauncher() = default;
  virtual void Convert(const std::vector<TConvertElement>& jobs) = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual void Stop() = 0;
};

// Makes the launcher of one job; its reports go to `report` on the
// user-interface thread. A null result fails the job at once.
using ConverterLauncherFactory = std::function<std::unique_ptr<IConverterLauncher>(
    std::function<void(int code, std::int32_t a, std::int32_t b)> report)>;

// Launchers of the converter program (`program` empty: the one beside Quarrow).
ConverterLauncherFactory ConverterProgramLaunchers(std::string program = {});

// The state column's text: the state's text, and in state 1 a line break and
// the progress in its shortest form with "%".
QString ConverterStateText(int state, std::int32_t progress);
// The format column's two lines: the profile name split at its first "(".
QString SplitProfileName(const QString& name);

struct ConverterButtonStates {
  bool start = false, pause = false, stop = false, del = false, browse = false, properties = false, deleteAll = false;
};

enum ConverterColumn { ccNone = 0, ccThumb = 1, ccFile = 2, ccState = 3, ccFormat = 4, ccCount = 5 };

// What the converter list's cells show.
QVariant ConverterCellData(const TConverterRow& row, int column, int role);

struct ConverterRowTraits {
  using Row = TConverterRow;
  static constexpr int kColumns = ccCount;
  static constexpr int kStateRole = Qt::UserRole + 1;
  static QVariant Data(const Row& r, int column, int role) { return ConverterCellData(r, column, role); }
  static Qt::ItemFlags Flags(const Row&, int) { return Qt::ItemIsEnabled | Qt::ItemIsSelectable; }
  // Thumbnails come from the download list's folder, as there.
  static std::string ThumbnailId(const Row& r) { return taskrec::TrimmedId(r.Download.Task); }
  static bool HasThumbnail(const Row& r) { return r.Download.HasThumbnail; }
};

class TConverterModel : public TRowModel<ConverterRowTraits> {
  Q_OBJECT
 public:
  enum Role { StateRole = ConverterRowTraits::kStateRole };
  explicit TConverterModel(QObject* parent = nullptr);

  int FindByJobId(std::int32_t id) const;  // first row; -1 when none
};

// Outside effects of the list's actions, so tests can stand in.
struct TConverterListHooks {
  // The row's properties box; true when the user asked to see the output.
  std::function<bool(const TConverterRow&)> showProperties;
  std::function<void(const std::string& file)> selectFile;  // a file shown in its folder
  std::function<void(const std::string& folder)> openFolder;
  std::function<std::string()> defaultOutputFolder;  // used when none is chosen
  // The reason a job may not be sent (empty: it may); such a row fails
  // without a launcher and the reason is shown through `refused`.
  std::function<QString(const TConverterRow&)> checkBeforeSend;
  std::function<void(const QString& text)> refused;
};

class TConverterList : public QObject {
  Q_OBJECT
 public:
  explicit TConverterList(QObject* parent = nullptr);
  ~TConverterList() override;

  TConverterModel* Model() { return &model_; }
  const TConverterModel* Model() const { return &model_; }
  QItemSelectionModel* Selection() { return &selection_; }
  TConverterListHooks& Hooks() { return hooks_; }
  void SetLauncherFactory(ConverterLauncherFactory f) { factory_ = std::move(f); }
  IConverterLauncher* CurrentLauncher() const { return launcher_.get(); }
  std::int32_t JobCounter() const { return jobCounter_; }

  // ---- Queue
  bool ConverterBusy() const;
  void StartNextConversion();
  void FreeConverter();
  // Appends the included items, then moves the queue.
  void AddConverterItems(const std::vector<TConverterRow>& items);

  // ---- Relayed reports (code, A = job Id, B)
  void Report(int code, std::int32_t a, std::int32_t b);

  // ---- Actions on the chosen row
  int ChosenRow() const;  // -1 when none
  void StartChosen();
  void PauseChosen();
  void StopChosen();
  void DeleteChosen();
  void DeleteAll();
  void PropertiesOfChosen();
  void OpenFolder();
  void BrowseTarget();
  ConverterButtonStates ButtonStates() const;

 signals:
  void ButtonsMayHaveChanged();

 private:
  void StartRow(int row);

  TConverterModel model_;
  QItemSelectionModel selection_;
  TConverterListHooks hooks_;
  ConverterLauncherFactory factory_;
  std::unique_ptr<IConverterLauncher> launcher_;
  std::int32_t jobCounter_ = 0;
  std::int32_t currentJob_ = 0;  // the Id the current launcher serves; 0 none
  // Reports reach the list through this token; a launcher freed with its
  // reports still queued finds it expired.
  std::shared_ptr<int> reportToken_;
};

class TConverterDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit TConverterDelegate(TConverterModel* model, QObject* parent = nullptr);
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  TConverterModel* model_;
};

// Columns never drawn narrower than their minimum (`minimums` by column;
// columns past its end have none).
void KeepColumnMinimums(QHeaderView* header, std::vector<int> minimums);
// Starting column widths in pixels: 1 (the empty first column), 64 (thumbnail),
// 255 (file), 155 (state), 163 (output format); the last three never get
// narrower than 250, 150 and 157, and the columns can be moved.
void SetConverterColumnWidths(QTreeView* view);
