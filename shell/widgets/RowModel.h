// The Qt row model the download list and the converter list share: the rows
// in list order, the header texts, each row's thumbnail, and the changes a
// view and a selection follow (append, change, remove, sort). What a list's
// cells show, which of them can be edited and where a row's thumbnail comes
// from are the list's own, given by `Traits` beside the list:
//   using Row;                                  the row record
//   static constexpr int kColumns;
//   static QVariant Data(const Row&, int column, int role);
//   static Qt::ItemFlags Flags(const Row&, int column);
//   static std::string ThumbnailId(const Row&);  the task whose picture it shows
//   static bool HasThumbnail(const Row&);        false: the placeholder
// User-interface thread.
#pragma once

#include <QAbstractTableModel>
#include <QStringList>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "shell/widgets/ThumbnailCache.h"

template <typename Traits>
class TRowModel : public QAbstractTableModel {
 public:
  using RowType = typename Traits::Row;

  explicit TRowModel(QObject* parent = nullptr, std::string thumbnailFolder = {})
      : QAbstractTableModel(parent), thumbs_(std::move(thumbnailFolder)) {}

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : Traits::kColumns; }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    return Traits::Data(Row(index.row()), index.column(), role);
  }
  QVariant headerData(int section, Qt::Orientation o, int role) const override {
    if (o != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= header_.size()) return {};
    return header_[section];
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Traits::Flags(Row(index.row()), index.column());
  }
  void SetHeaderTexts(const QStringList& texts) {
    header_ = texts;
    emit headerDataChanged(Qt::Horizontal, 0, Traits::kColumns - 1);
  }

  const std::vector<RowType>& Rows() const { return rows_; }
  const RowType& Row(int i) const { return rows_[static_cast<std::size_t>(i)]; }

  // Changes a row and repaints it. A row that now shows another picture
  // reads it again.
  void Change(int i, const std::function<void(RowType&)>& fn) {
    if (i < 0 || i >= rowCount()) return;
    RowType& row = rows_[static_cast<std::size_t>(i)];
    const std::string id = Traits::ThumbnailId(row);
    const bool had = Traits::HasThumbnail(row);
    fn(row);
    if (const std::string now = Traits::ThumbnailId(row); now != id || Traits::HasThumbnail(row) != had) {
      thumbs_.Forget(id);
      thumbs_.Forget(now);
    }
    emit dataChanged(index(i, 0), index(i, Traits::kColumns - 1));
  }

  void Append(RowType row) {
    if (inBatch_) {
      rows_.push_back(std::move(row));
      return;
    }
    const int n = rowCount();
    beginInsertRows({}, n, n);
    rows_.push_back(std::move(row));
    endInsertRows();
  }
  void Reserve(std::size_t rows) { rows_.reserve(rows); }

  // Between these, rows are appended without a signal each: the views
  // take the whole list at the end.
  void BeginBatch() {
    beginResetModel();
    inBatch_ = true;
  }
  void EndBatch() {
    inBatch_ = false;
    endResetModel();
  }

  // A row's picture goes with it, so a row added again later reads it afresh.
  void Remove(int i) { RemoveRows({i}); }
  void RemoveRows(std::vector<int> rows) {
    std::sort(rows.begin(), rows.end(), std::greater<>());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    rows.erase(std::remove_if(rows.begin(), rows.end(), [this](int r) { return r < 0 || r >= rowCount(); }),
               rows.end());
    std::size_t runs = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) runs += i == 0 || rows[i] != rows[i - 1] - 1;
    if (runs > kMaxRemoveRuns) {
      // Rows scattered over a long list: one pass and a reset, rather than a
      // move of the rows behind each gap and a view update per run.
      beginResetModel();
      std::vector<bool> gone(rows_.size());
      for (int r : rows) {
        gone[static_cast<std::size_t>(r)] = true;
        ForgetThumbnail(Traits::ThumbnailId(Row(r)));
      }
      std::size_t i = 0;
      rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [&](const RowType&) { return gone[i++]; }), rows_.end());
      endResetModel();
      return;
    }
    // Neighbouring rows go in one step, so the view and the selection follow
    // one change per run rather than one per row.
    for (std::size_t i = 0; i < rows.size();) {
      std::size_t j = i + 1;
      while (j < rows.size() && rows[j] == rows[j - 1] - 1) ++j;
      const int first = rows[j - 1], last = rows[i];
      for (int r = first; r <= last; ++r) ForgetThumbnail(Traits::ThumbnailId(Row(r)));
      beginRemoveRows({}, first, last);
      rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
      endRemoveRows();
      i = j;
    }
  }
  void Clear() {
    beginResetModel();
    for (const RowType& r : rows_) ForgetThumbnail(Traits::ThumbnailId(r));
    rows_.clear();
    endResetModel();
  }

  // Stable sort by `compare` (negative, 0 or positive); persistent indexes
  // (the selection) follow their rows.
  template <typename Compare>
  void SortRows(Compare compare, bool ascending) {
    if (rows_.size() < 2) return;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> order(rows_.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      const int c = compare(rows_[static_cast<std::size_t>(a)], rows_[static_cast<std::size_t>(b)]);
      return ascending ? c < 0 : c > 0;
    });
    std::vector<int> newRowOf(rows_.size());
    for (std::size_t i = 0; i < order.size(); ++i) newRowOf[static_cast<std::size_t>(order[i])] = static_cast<int>(i);
    // The rows are large: moved in place along the permutation's cycles, with
    // no second copy of the list.
    std::vector<bool> placed(rows_.size());
    for (std::size_t start = 0; start < rows_.size(); ++start) {
      if (placed[start]) continue;
      RowType carried = std::move(rows_[start]);
      std::size_t at = start;
      for (;;) {
        placed[at] = true;
        const auto from = static_cast<std::size_t>(order[at]);
        if (from == start) break;
        rows_[at] = std::move(rows_[from]);
        at = from;
      }
      rows_[at] = std::move(carried);
    }
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex& i : from) to.append(index(newRowOf[static_cast<std::size_t>(i.row())], i.column()));
    changePersistentIndexList(from, to);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
  }

  // Thumbnail of a row, scaled once and kept until the row goes or its
  // picture changes.
  QPixmap Thumbnail(int row) const {
    if (row < 0 || row >= rowCount()) return {};
    const RowType& r = Row(row);
    return thumbs_.Get(Traits::ThumbnailId(r), Traits::HasThumbnail(r));
  }
  // The task's picture changed on disk: read again at its next paint.
  void ForgetThumbnail(const std::string& id) { thumbs_.Forget(id); }
  void SetThumbnailFolder(std::string folder) { thumbs_.SetFolder(std::move(folder)); }
  int ThumbnailLoads() const { return thumbs_.Loads(); }

 private:
  // More separate runs of removed rows than this reset the model instead.
  static constexpr std::size_t kMaxRemoveRuns = 32;
  bool inBatch_ = false;
  std::vector<RowType> rows_;
  QStringList header_;
  mutable ThumbnailCache thumbs_;
};
