/*
 * Lets the user pick FLV files and hands back those whose video can be decoded. A scan of either a
 * folder or the browser caches fills model_, which the list view shows and which previews and OK
 * read from. A preview owns player_, with VCTrack as its seek bar: the player moves the thumb, and
 * holding the thumb pauses the player until the release seeks it. OK runs the probe batch in a
 * nested event loop and stores its result in chosen_ before closing. Player and probe both open
 * files through PlayablePath, whose copies live in bodies_ as long as the dialog.
 */
#include "shell/picker/FlvPicker.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFileIconProvider>
#include <QIcon>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPainter>
#include <QProgressDialog>
#include <QToolTip>

#include <cmath>
#include <cstdlib>

#include "core/BrowserCaches.h"
#include "core/FileCopy.h"
#include "core/FlvProbe.h"
#include "core/SettingsKeys.h"
#include "core/TextFormat.h"
#include "outside/language/PZLanguage.h"
#include "outside/log/PZLog.h"
#include "outside/player/Player.h"
#include "shell/widgets/LanguageText.h"
#include "shell/widgets/MessageBox.h"
#include "shell/widgets/OutsideText.h"

namespace {

constexpr std::string_view kAddLocalFilePath = "System.AddLocalFilePath";
// Another folder to look for the browsers' caches in than the usual one.
constexpr std::string_view kBrowserCachePath = "System.BrowserCachePath";

using shelltext::Text;

QIcon FlvIcon() {
  const QString name = QMimeDatabase().mimeTypeForName(QStringLiteral("video/x-flv")).iconName();
  return QIcon::fromTheme(name, QFileIconProvider().icon(QFileIconProvider::File));
}

// The seek bar's pictures, keyed by fuchsia.
QPixmap ThumbPicture(const QColor& fill) {
  QPixmap p(11, 14);
  // The corners beside the point at (5, 13) stay magenta, which the constructor names as the bar's
  // transparent colour; the two must change together.
  p.fill(Qt::magenta);
  QPainter g(&p);
  g.setPen(QColor(0x40, 0x50, 0x60));
  g.setBrush(fill);
  const QPoint shape[] = {{0, 0}, {10, 0}, {10, 9}, {5, 13}, {0, 9}};
  g.drawPolygon(shape, 5);
  return p;
}
QPixmap TrackPicture() {
  QPixmap p(8, 6);
  p.fill(QColor(0xb8, 0xc4, 0xd0));
  QPainter g(&p);
  g.setPen(QColor(0x80, 0x90, 0xa0));
  g.drawLine(0, 0, 7, 0);
  return p;
}

// Why the probe left a chosen file out, in the user's words.
QString WhyNotOpened(const TFlvProbeResult& r) {
  switch (r.outcome) {
    case TFlvProbeResult::NoVideo:
      return TFrmIECache::tr("it holds no video");
    case TFlvProbeResult::TimedOut:
      return TFrmIECache::tr("it took too long to open");
    default:
      return r.error.empty()
                 ? TFrmIECache::tr("it could not be read")
                 : TFrmIECache::tr("its video could not be decoded (%1)").arg(QString::fromStdString(r.error));
  }
}

}  // namespace

// ---- List model

void TFlvListModel::Reset(TFileInfoNodeArray files) {
  // Views drop their selection and indexes on a model reset, so nothing may keep an index or a
  // node pointer from before this call.
  beginResetModel();
  files_ = std::move(files);
  endResetModel();
}

int TFlvListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(files_.size()); }

QVariant TFlvListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(files_.size())) return {};
  const TFileInfoNode& n = files_[size_t(index.row())];
  if (role == Qt::DisplayRole) return QString::fromStdString(n.Title());
  if (role == Qt::ToolTipRole) return AsWritten(QString::fromStdString(n.Path()));
  if (role == Qt::DecorationRole) {
    static const QIcon icon = FlvIcon();
    return icon;
  }
  return {};
}

// ---- Dialog

TFrmIECache::TFrmIECache(int mode, QWidget* parent) : TFramedDialog(580, 498, parent), mode_(mode), model_(this) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  lblTitle_Caption = MakeTitle(new QLabel(Text("Frm_loacl_file"), this));
  lblVideoFile = new QLabel(Text("Local_video"), this);

  shltrFilePath = new QTreeView(this);
  folders_ = new QFileSystemModel(this);
  folders_->setFilter(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Drives);
  folders_->setRootPath(QStringLiteral("/"));
  shltrFilePath->setModel(folders_);
  for (int c = 1; c < folders_->columnCount(); ++c) shltrFilePath->hideColumn(c);
  shltrFilePath->setHeaderHidden(true);
  shltrFilePath->setGeometry(10, 45, 209, 388);
  shltrFilePath->setExpanded(folders_->index(QStringLiteral("/")), true);
  // This fires for changes made by code as well as by clicks, so showEvent can fill the list just
  // by setting the current index.
  connect(shltrFilePath->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) {
            if (current.isValid()) ListFolder(folders_->filePath(current));
          });

  ListViewFlv = new QListView(this);
  ListViewFlv->setModel(&model_);
  ListViewFlv->setViewMode(QListView::IconMode);
  ListViewFlv->setResizeMode(QListView::Adjust);
  ListViewFlv->setMovement(QListView::Static);
  ListViewFlv->setWordWrap(true);
  ListViewFlv->setGridSize(QSize(96, 64));
  ListViewFlv->setSelectionMode(QAbstractItemView::ExtendedSelection);
  connect(ListViewFlv, &QListView::doubleClicked, this, &TFrmIECache::ListViewFlvDblClick);

  pnlView = new QWidget(this);
  pnlView->setAutoFillBackground(true);
  QPalette black = pnlView->palette();
  black.setColor(QPalette::Window, Qt::black);
  pnlView->setPalette(black);

  btnPlay = new SkinButton(this);
  btnPlay->resize(24, 24);
  connect(btnPlay, &QAbstractButton::clicked, this, &TFrmIECache::btnPlayClick);
  SetPlayButton(1);

  VCTrack = new TViedoClipTrackBar(this);
  VCTrack->resize(269, 20);
  VCTrack->SetBackColor(Qt::white);
  VCTrack->SetTransparentColor(Qt::magenta);
  VCTrack->SetSegColor(QColor::fromRgb(0x04, 0x32, 0xcd));
  VCTrack->SetMarginTick(2);
  VCTrack->SetMarginTrack(7);
  VCTrack->SetMarginSegment(20);
  VCTrack->SetUpBitmap(ThumbPicture(QColor(0xf4, 0xf6, 0xf8)));
  VCTrack->SetDownBitmap(ThumbPicture(QColor(0x9c, 0xb6, 0xd0)));
  VCTrack->SetHotBitmap(ThumbPicture(QColor(0xdc, 0xe8, 0xf4)));
  VCTrack->SetDisableBitmap(ThumbPicture(QColor(0xd0, 0xd0, 0xd0)));
  VCTrack->SetTrackBitmap(TrackPicture());
  VCTrack->SetMin(0);
  VCTrack->SetMax(50);
  VCTrack->SetLimitMovSeg(true);
  VCTrack->SetStep(0);
  VCTrack->OnChange = [this] { VCTrackChange(); };
  // Both pairs of callbacks share the handlers, so either kind of press pauses a playing preview
  // and its release seeks it.
  VCTrack->OnTrackDown = VCTrack->OnBodyBarDown = [this] { VCTrackDown(); };
  VCTrack->OnTrackUp = VCTrack->OnBodyBayUp = [this] { VCTrackUp(); };

  btnOK = MakeButton(Text("BtnOk_Caption").isEmpty() ? QStringLiteral("Ok") : Text("BtnOk_Caption"));
  btnCancel = MakeButton(Text("BtnCancel_Caption"));
  connect(btnOK, &QAbstractButton::clicked, this, &TFrmIECache::btnOKClick);
  connect(btnCancel, &QAbstractButton::clicked, this, [this] { Done(mrCancel); });
  SetDefaultButton(btnOK);
  ReportUnopened = [this](const QString& text) {
    QMessageBox box(QMessageBox::Warning, Text("Info_Title"), text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    WidenForTitle(box);
    box.exec();
  };

  if (mode_ == BrowserCache) {
    lblVideoFile->setText(Text("IE_cache_Video"));
    lblTitle_Caption->setText(Text("Frm_IE_File"));
    shltrFilePath->hide();
    // The resize must come before PlaceRightAnchored, which reads width(). The list's left edge is
    // 580 - 344 = 236, clear of the tree that ends at 219, but 365 - 344 = 21 in this mode, where
    // the tree is hidden.
    resize(365, height());
  }
  PlaceRightAnchored();
}

// The player draws into pnlView, so it is stopped here while the child widgets still exist.
TFrmIECache::~TFrmIECache() { StopPreview(); }

void TFrmIECache::PlaceRightAnchored() {
  // Laid out from the right edge, so mode 0's narrower window keeps them.
  const int r = width();
  lblVideoFile->setGeometry(r - 344, 40, 334, 18);
  ListViewFlv->setGeometry(r - 344, 60, 334, 145);
  pnlView->setGeometry(r - 342, 215, 330, 196);
  btnPlay->move(r - 342, 418);
  VCTrack->move(r - 312, 420);
  btnCancel->move(r - btnCancel->width() - 14, height() - btnCancel->height() - 14);
  btnOK->move(btnCancel->x() - btnOK->width() - 10, btnCancel->y());
  lblTitle_Caption->raise();
}

void TFrmIECache::showEvent(QShowEvent* e) {
  TFramedDialog::showEvent(e);
  // Only the first show scans; showing the dialog again keeps the list as it was.
  if (shown_) return;
  shown_ = true;
  if (mode_ == BrowserCache) {
    ScanIECache();
    if (model_.Files().empty()) lblVideoFile->setText(Text("No_IE_Cache"));
    return;
  }
  const auto stored = PZGetConfigStrPtr(kAddLocalFilePath);
  QString folder = stored ? QString::fromStdU16String(*stored) : QString();
  // A remembered folder that no longer exists falls back to the tree's current one; with neither,
  // the list stays empty until the user picks a folder.
  if (folder.isEmpty() || !QDir(folder).exists()) {
    const QModelIndex cur = shltrFilePath->currentIndex();
    if (!cur.isValid()) return;
    folder = folders_->filePath(cur);
  }
  const QModelIndex index = folders_->index(folder);
  shltrFilePath->setCurrentIndex(index);  // lists it through the selection change
  shltrFilePath->expand(index);
  // The tree fills in as its folders load; keep the chosen one in sight.
  connect(folders_, &QFileSystemModel::directoryLoaded, this,
          [this, folder] { shltrFilePath->scrollTo(folders_->index(folder), QAbstractItemView::PositionAtCenter); });
  shltrFilePath->scrollTo(index, QAbstractItemView::PositionAtCenter);
  // Setting the current index reports nothing when it is already current, and an invalid one is
  // ignored by the handler, so a list still empty is filled directly.
  if (model_.Files().empty()) ListFolder(folder);
}

void TFrmIECache::closeEvent(QCloseEvent* e) {
  StopPreview();
  TFramedDialog::closeEvent(e);
}

void TFrmIECache::ListFolder(const QString& folder) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  model_.Reset(ScanFolderForFlv(folder.toStdString(), mode_ == BrowserCache));
  QApplication::restoreOverrideCursor();
}

void TFrmIECache::ScanIECache() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const auto setting = PZGetConfigStrPtr(kBrowserCachePath);
  const std::string named = setting ? QString::fromStdU16String(*setting).trimmed().toStdString() : std::string();
  model_.Reset(ScanBrowserCaches(
      BrowserCacheFolders(BrowserCacheRoot(QDir::homePath().toStdString(), std::getenv("XDG_CACHE_HOME"), named))));
  QApplication::restoreOverrideCursor();
}

// Returns the path to open, making a cache entry's body copy on the first request and finding it
// in bodyCopies_ later. StartPreview and the probe batch both call this, so the lock covers the
// lookup and the copy together: two callers asking for one entry cannot both write it, though the
// second waits until the first is done. A failed copy is not recorded, so the next call tries
// again.
std::string TFrmIECache::PlayablePath(const TFileInfoNode& node) {
  if (node.WholeFile) return node.Path();
  std::lock_guard<std::mutex> lock(bodiesLock_);
  const auto it = bodyCopies_.find(node.Path());
  if (it != bodyCopies_.end()) return it->second;
  if (!bodies_.isValid()) return {};
  std::atomic<bool> never{false};
  const TCopyResult r = CopyBody(node, bodies_.path().toStdString(), node.FileName, ".flv", never);
  if (r.outcome != TCopyResult::Copied) return {};
  bodyCopies_[node.Path()] = r.target;
  return r.target;
}

// Prefers the current item if it is also selected, since Ctrl+click can leave the current item
// unselected; otherwise it takes the first index of the selection. The pointer aims into the model
// and dies with the next Reset; null means there is nothing to pick.
const TFileInfoNode* TFrmIECache::SelectedNode() const {
  const QModelIndexList rows = ListViewFlv->selectionModel()->selectedIndexes();
  QModelIndex pick = ListViewFlv->currentIndex();
  if (!pick.isValid() || !ListViewFlv->selectionModel()->isSelected(pick))
    pick = rows.isEmpty() ? QModelIndex() : rows[0];
  if (!pick.isValid() || pick.row() >= int(model_.Files().size())) return nullptr;
  return &model_.Files()[size_t(pick.row())];
}

// An mrOk result does not promise a chosen file: the dialog also closes that way when nothing is
// listed, selected or still on disk. Only a cancelled probe keeps it open.
void TFrmIECache::btnOKClick() {
  if (model_.Files().empty()) {
    Done(mrOk);
    return;
  }
  // The cache mode has no folder of the user's to remember.
  if (mode_ == Folder && shltrFilePath->currentIndex().isValid())
    PZSetConfigStr(kAddLocalFilePath, folders_->filePath(shltrFilePath->currentIndex()).toStdU16String());
  chosen_.clear();
  TFileInfoNodeArray picked;
  QModelIndexList rows = ListViewFlv->selectionModel()->selectedIndexes();
  // The order of selectedIndexes is not the order of the rows; sorting hands the files over as the
  // list shows them.
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  for (const QModelIndex& i : rows) {
    const TFileInfoNode& n = model_.Files()[size_t(i.row())];
    if (std::filesystem::exists(n.Path())) picked.push_back(n);
  }
  if (picked.empty()) {
    Done(mrOk);
    return;
  }
  TFlvProbeBatch batch(std::move(picked), [this](const TFileInfoNode& n) { return PlayablePath(n); });
  // This maximum is provisional, because rows still counts files dropped above: with 5 selected
  // and 1 gone from disk the batch gets 4, and the total it reports replaces the 5.
  QProgressDialog progress(Text("Frm_loacl_file"), Text("BtnCancel_Caption"), 0, int(rows.size()), this);
  progress.setWindowModality(Qt::WindowModal);
  progress.setMinimumDuration(300);
  QEventLoop loop;
  bool cancelled = false;
  connect(&batch, &TFlvProbeBatch::Progress, &progress, [&](int done, int total) {
    progress.setMaximum(total);
    progress.setValue(done);
  });
  connect(&progress, &QProgressDialog::canceled, &batch, [&] {
    cancelled = true;
    batch.Cancel();
  });
  // Only Finished ends the loop. Cancelling merely asks the batch to stop, so the locals captured
  // by reference stay alive until the batch reports its end.
  connect(&batch, &TFlvProbeBatch::Finished, &loop, &QEventLoop::quit);
  batch.Start();
  loop.exec();
  if (cancelled) return;  // the user stays in the picker
  chosen_ = batch.Kept();
  if (!batch.Refused().empty()) {
    QString text = tr("These chosen files could not be opened and were left out:");
    for (const TFlvProbeBatch::Refusal& r : batch.Refused()) {
      const QString line = QString::fromStdString(r.node.Title()) + QStringLiteral(": ") + WhyNotOpened(r.result);
      text += '\n' + line;
      PZLog("FLV picker: could not open " + r.node.Path() + " (" + line.toStdString() + ")");
    }
    if (ReportUnopened) ReportUnopened(text);
  }
  Done(mrOk);
}

void TFrmIECache::SetPlayButton(int look) {
  if (look == 1) {
    btnPlay->setToolTip(Text("Start_Player_Caption"));
    btnPlay->LoadSkin("single_play_white_nor.bmp", "single_play_white_on.bmp", "single_play_white_down.bmp",
                      "single_play_white_unable.bmp");
  } else {
    btnPlay->setToolTip(Text("Pause_Player_Caption"));
    btnPlay->LoadSkin("single_pause_white_nor.bmp", "single_pause_white_on.bmp", "single_pause_white_down.bmp",
                      "single_pause_white_unable.bmp");
  }
}

void TFrmIECache::StartPreview(const TFileInfoNode& node) {
  if (node.FileName.empty()) return;
  // The old player is let go before a new one is given the same panel, so a failed open leaves no
  // preview at all, not the earlier one.
  StopPreview();
  const std::string path = PlayablePath(node);
  auto p = std::make_unique<player::Player>();
  p->setVideoWidget(pnlView);
  QString error;
  // A file without video shows no preview: the preview is of pictures.
  if (path.empty() || !p->play(QString::fromStdString(path), &error) || !p->hasVideo()) {
    p->stop();
    SetPlayButton(1);
    VCTrack->SetPosition(0);
    return;
  }
  // player_ is set only after the file has opened with video, so the other handlers can take a
  // non-null player_ as a working preview.
  player_ = std::move(p);
  connect(player_.get(), &player::Player::positionChanged, this, [this](double seconds) {
    // The user's hold wins: the thumb goes where the mouse puts it.
    if (player_ && !VCTrack->Held()) VCTrack->SetPosition(int(std::trunc(seconds)));
  });
  connect(player_.get(), &player::Player::ended, this, [this] {
    VCTrack->SetPosition(0);
    SetPlayButton(1);
    // Not from inside the player's own signal.
    QMetaObject::invokeMethod(this, &TFrmIECache::StopPreview, Qt::QueuedConnection);
  });
  const double length = player_->duration();
  // A length of zero or less, NaN or infinity becomes 0, so lround is not handed a value without a
  // whole number; 83.6 seconds give a bar of 84.
  const int rounded = std::isfinite(length) && length > 0 ? int(std::lround(length)) : 0;
  // OnChange is taken out while the bar is refitted, so these setters cannot bring up the time
  // tooltip. It is set to nullptr as well, since a moved-from std::function has no specified
  // content.
  auto change = std::move(VCTrack->OnChange);
  VCTrack->OnChange = nullptr;
  VCTrack->SetPosition(0);
  VCTrack->SetMax(rounded);
  VCTrack->SetSegmentStatPos(0);
  VCTrack->SetSegmentEndPos(VCTrack->Max());
  VCTrack->setEnabled(true);
  VCTrack->OnChange = std::move(change);
  SetPlayButton(0);
}

void TFrmIECache::StopPreview() {
  if (!player_) return;
  // Disconnecting first keeps signals raised by stop() from reaching handlers that use player_ and
  // the bar. The play button's look is left to the callers.
  player_->disconnect(this);
  player_->stop();
  player_.reset();
  pnlView->update();
}

void TFrmIECache::btnPlayClick() {
  ListViewFlv->setFocus();
  // While a preview exists the button only toggles it, whatever is selected in the list; the
  // selection counts only when there is no player.
  if (player_) {
    if (player_->isActive() == player::Player::kPlaying) {
      player_->pause();
      SetPlayButton(1);
    } else {
      player_->resume();
      SetPlayButton(0);
    }
    return;
  }
  if (const TFileInfoNode* n = SelectedNode()) StartPreview(*n);
}

void TFrmIECache::ListViewFlvDblClick(const QModelIndex& index) {
  if (!index.isValid() || index.row() >= int(model_.Files().size())) return;
  const TFileInfoNode node = model_.Files()[size_t(index.row())];
  StartPreview(node);
}

void TFrmIECache::VCTrackChange() {
  // Bar positions are whole seconds, as StartPreview sets the maximum from the length in seconds.
  QToolTip::showText(QCursor::pos(), QString::fromStdString(FormatMinSec(std::uint32_t(VCTrack->Position()))), VCTrack);
}

void TFrmIECache::VCTrackDown() {
  if (!player_) return;
  // Remembered for VCTrackUp, so that a preview the user had paused stays paused after the seek.
  wasPlaying_ = player_->isActive() == player::Player::kPlaying;
  if (wasPlaying_) player_->pause();
}

void TFrmIECache::VCTrackUp() {
  // A preview that is not paused is never moved.
  if (!player_ || player_->isActive() != player::Player::kPaused) return;
  player_->seek(VCTrack->Position());
  if (wasPlaying_) player_->resume();
}
