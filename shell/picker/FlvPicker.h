// The FLV picker: lists the FLV files of the browsers' disk caches (mode 0)
// or of a chosen folder (mode 1), previews one with the player layer and the
// clip track bar as its seek bar, and on OK hands back the chosen files whose
// video can be decoded. The probe runs on a worker thread with progress and
// cancel. User-interface thread.
#pragma once

#include <QAbstractListModel>
#include <QFileSystemModel>
#include <QLabel>
#include <QListView>
#include <QTemporaryDir>
#include <QTreeView>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/FlvScan.h"
#include "shell/picker/ClipTrackBar.h"
#include "shell/widgets/FramedDialog.h"

namespace player {
class Player;
}

// The found files as the list shows them: the name and the ".flv" icon.
class TFlvListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;
  void Reset(TFileInfoNodeArray files);
  const TFileInfoNodeArray& Files() const { return files_; }
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  TFileInfoNodeArray files_;
};

class TFrmIECache : public TFramedDialog {
  Q_OBJECT
 public:
  enum Mode { BrowserCache = 0, Folder = 1 };
  explicit TFrmIECache(int mode, QWidget* parent = nullptr);
  ~TFrmIECache() override;

  // The chosen files OK left out, named with why, in one message; a real
  // box unless replaced.
  std::function<void(const QString& text)> ReportUnopened;

  int ModeOf() const { return mode_; }
  // Filled by OK: copies of the chosen, decodable files.
  const TFileInfoNodeArray& Chosen() const { return chosen_; }
  const TFileInfoNodeArray& Found() const { return model_.Files(); }

  // Lists a folder (mode 1) as a change of the tree's selection does.
  void ListFolder(const QString& folder);
  void ScanIECache();
  // Previews a file; an empty path does nothing.
  void StartPreview(const TFileInfoNode& node);
  void StopPreview();
  player::Player* Preview() const { return player_.get(); }
  // The file the probe and the player open: the file itself, or for a
  // cache entry a copy of its body alone. Empty when it cannot be made.
  std::string PlayablePath(const TFileInfoNode& node);

  // Handlers
  void btnOKClick();
  void btnPlayClick();
  void ListViewFlvDblClick(const QModelIndex& index);
  void VCTrackChange();
  void VCTrackDown();
  void VCTrackUp();

  QLabel* lblTitle_Caption = nullptr;
  QLabel* lblVideoFile = nullptr;
  QTreeView* shltrFilePath = nullptr;
  QListView* ListViewFlv = nullptr;
  QWidget* pnlView = nullptr;
  SkinButton* btnPlay = nullptr;
  TViedoClipTrackBar* VCTrack = nullptr;
  SkinButton* btnOK = nullptr;
  SkinButton* btnCancel = nullptr;

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void SetPlayButton(int look);  // 1 play, 0 pause
  void PlaceRightAnchored();
  const TFileInfoNode* SelectedNode() const;

  int mode_;
  bool shown_ = false;
  TFlvListModel model_;
  QFileSystemModel* folders_ = nullptr;
  TFileInfoNodeArray chosen_;
  std::unique_ptr<player::Player> player_;
  bool wasPlaying_ = false;
  QTemporaryDir bodies_;
  std::mutex bodiesLock_;
  std::map<std::string, std::string> bodyCopies_;
};
