// How the download list looks: 53-pixel rows with a thumbnail, two lines of
// file name and size, the state and the speed; grey odd rows; a flat header.
#pragma once

#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <functional>

class TDownloadList;

// The list header: flat cells, white beyond the last column, a small sort
// mark on the sort column. Left clicks go to `onClick` once the view that
// took it makes its sections clickable again.
class TListHeader : public QHeaderView {
  Q_OBJECT
 public:
  explicit TListHeader(QWidget* parent = nullptr, bool borderLine = true);
  std::function<void(int column)> onClick;
  std::function<std::pair<int, bool>()> sortState;  // column (-1 none), ascending

 protected:
  void paintEvent(QPaintEvent* e) override;
  void paintSection(QPainter* p, const QRect& rect, int logicalIndex) const override;
  QSize sizeHint() const override;

 private:
  bool borderLine_;
};

// The note that says why a rename was refused: a label of this name in the
// list's viewport, where the editor was, for this long.
inline constexpr char kRefusalNoteName[] = "renameRefusal";
inline constexpr int kRefusalNoteMs = 5000;

class TDownloadDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit TDownloadDelegate(TDownloadList* list, QObject* parent = nullptr);
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // Renaming edits the name in place with the file-name editor.
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const override;

 private:
  TDownloadList* list_;
};

// The colours both lists share.
void PaintListRowBackground(QPainter* p, const QStyleOptionViewItem& option, int row);

class TDownloadView : public QTreeView {
  Q_OBJECT
 public:
  explicit TDownloadView(TDownloadList* list, QWidget* parent = nullptr);
  TListHeader* Header() const { return header_; }
  // Starts editing the first chosen row's name.
  void Rename();

 private:
  TDownloadList* list_;
  TListHeader* header_;
};

// Starting column widths in pixels: 1 (the empty first column), 64 (thumbnail),
// 258 (file name, which then takes whatever width is left), 180 (state), 155 (speed).
void SetListColumnWidths(QTreeView* view);
