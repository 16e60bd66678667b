/*
 * Draws the download list and lets a file name be edited in place. The view takes its model and
 * its selection from the TDownloadList it is given, so the rows chosen here are the ones the
 * list's actions work on. A header click goes to the list's HeaderClick, and the header asks the
 * list for the sort state at each paint, so no copy of it is kept here. A rename runs from Rename
 * through createEditor, setEditorData and setModelData into the model's setData, and a refusal
 * with a reason appears as a label where the editor was.
 */
#include "shell/downloads/DownloadView.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include "core/TextFormat.h"
#include "shell/downloads/DownloadList.h"
#include "shell/widgets/FileNameEditor.h"
#include "shell/widgets/RowCells.h"

namespace {

const QColor kHeaderFill(236, 238, 242);
const QColor kHeaderLine(0xc3, 0xc9, 0xd1);
const QColor kGrid(0xd7, 0xdc, 0xe2);
const QColor kSelected(222, 236, 249);
const QColor kOddRow(224, 224, 224);
constexpr int kRowHeight = 53;
using rowcells::kTextPad;

}  // namespace

// ---- Header

TListHeader::TListHeader(QWidget* parent, bool borderLine)
    : QHeaderView(Qt::Horizontal, parent), borderLine_(borderLine) {
  setSectionsClickable(true);
  setHighlightSections(false);
  setStretchLastSection(false);
  setDefaultAlignment(Qt::AlignCenter);
  setFixedHeight(22);
  // Left clicks only, and never the end of a column resize.
  connect(this, &QHeaderView::sectionClicked, this, [this](int section) {
    if (onClick) onClick(section);
    // The repaint comes after onClick because paintSection asks for the sort state afresh, and the
    // mark may now belong to another column.
    viewport()->update();
  });
}

QSize TListHeader::sizeHint() const { return {QHeaderView::sizeHint().width(), 22}; }

void TListHeader::paintEvent(QPaintEvent* e) {
  {
    // The inner block ends this painter before the base class paints: a widget can have only one
    // active painter at a time.
    QPainter p(viewport());
    p.fillRect(viewport()->rect(), Qt::white);
  }
  QHeaderView::paintEvent(e);
}

void TListHeader::paintSection(QPainter* p, const QRect& rect, int logicalIndex) const {
  p->save();
  // The fill leaves the two rightmost pixel columns white, and the separator goes into the last of
  // them, at rect.right().
  p->fillRect(rect.adjusted(0, 0, -2, 0), kHeaderFill);
  p->setPen(kHeaderLine);
  if (borderLine_) p->drawLine(rect.right(), rect.top() + 3, rect.right(), rect.bottom() - 3);
  p->drawLine(rect.left(), rect.bottom(), rect.right(), rect.bottom());
  const QString text = model() ? model()->headerData(logicalIndex, Qt::Horizontal).toString() : QString();
  p->setPen(QColor(0x33, 0x3d, 0x48));
  p->drawText(rect.adjusted(2, 0, -4, 0), Qt::AlignCenter, text);
  if (sortState) {
    const auto [column, ascending] = sortState();
    // The mark's centre lies 10 pixels from the right edge, so a section of 20 pixels or less gets
    // none. With rect.right() at 64 the centre is at 54 and the mark spans 50.5 to 57.5.
    if (column == logicalIndex && rect.width() > 20) {
      const QPointF c(rect.right() - 10, rect.center().y() + 0.5);
      QPainterPath mark;
      // Y grows downwards, so the tip at -2 points up for ascending order.
      if (ascending) {
        mark.moveTo(c + QPointF(-3.5, 2));
        mark.lineTo(c + QPointF(3.5, 2));
        mark.lineTo(c + QPointF(0, -2));
      } else {
        mark.moveTo(c + QPointF(-3.5, -2));
        mark.lineTo(c + QPointF(3.5, -2));
        mark.lineTo(c + QPointF(0, 2));
      }
      mark.closeSubpath();
      p->setRenderHint(QPainter::Antialiasing);
      p->fillPath(mark, QColor(0x7a, 0x86, 0x94));
    }
  }
  p->restore();
}

// ---- Rows

void PaintListRowBackground(QPainter* p, const QStyleOptionViewItem& option, int row) {
  QColor fill = Qt::white;
  // Selection wins over the stripe. Rows count from 0, so the first one is white and the second
  // grey.
  if (option.state & QStyle::State_Selected)
    fill = kSelected;
  else if (row % 2 == 1)
    fill = kOddRow;
  p->fillRect(option.rect, fill);
  p->setPen(kGrid);
  // Each cell draws only its right and bottom edge; drawing all four would double the lines
  // between neighbours.
  p->drawLine(option.rect.right(), option.rect.top(), option.rect.right(), option.rect.bottom());
  p->drawLine(option.rect.left(), option.rect.bottom(), option.rect.right(), option.rect.bottom());
}

TDownloadDelegate::TDownloadDelegate(TDownloadList* list, QObject* parent) : QStyledItemDelegate(parent), list_(list) {}

QSize TDownloadDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return {10, kRowHeight}; }

void TDownloadDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  p->save();
  PaintListRowBackground(p, option, index.row());
  const QRect r = option.rect;
  const TDownloadRow& row = list_->Model()->Row(index.row());
  p->setPen(option.palette.color(QPalette::WindowText));
  p->setFont(option.font);
  switch (index.column()) {
    case dcThumb: {
      rowcells::PaintThumbnail(p, r, list_->Model()->Thumbnail(index.row()));
      break;
    }
    case dcFile: {
      rowcells::PaintNameAndSize(p, option, r, index.data(Qt::DisplayRole).toString(), row.TotalSize);
      break;
    }
    case dcState:
    case dcSpeed:
      // Only the state cell of a failed row turns red; its speed cell keeps the normal text
      // colour. The restore at the end keeps this pen out of the next cell.
      if (row.State == dscFailed && index.column() == dcState) p->setPen(QColor(0xc0, 0x39, 0x2b));
      p->drawText(r.adjusted(kTextPad, 0, -kTextPad, 0), Qt::AlignCenter | Qt::TextSingleLine,
                  index.data(Qt::DisplayRole).toString());
      break;
    default:
      break;
  }
  p->restore();
}

QWidget* TDownloadDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
  // With a null editor the view opens nothing, so other columns and rows that CanRename turns down
  // stay as they are.
  if (index.column() != dcFile || !list_->CanRename(index.row())) return nullptr;
  auto* edit = new TFileNameEditor(parent);
  // This method is const, but the signals emitted below belong to a non-const object.
  auto* self = const_cast<TDownloadDelegate*>(this);
  connect(edit, &TFileNameEditor::Accepted, self, [self, edit] {
    // The commit must come before the close: the view answers it by calling setModelData, which
    // still reads the text from this editor.
    emit self->commitData(edit);
    emit self->closeEditor(edit, QAbstractItemDelegate::NoHint);
  });
  connect(edit, &TFileNameEditor::Cancelled, self,
          [self, edit] { emit self->closeEditor(edit, QAbstractItemDelegate::RevertModelCache); });
  // The view is the viewport's parent; it moves its current row.
  connect(edit, &TFileNameEditor::ListKey, self, [parent](int key) {
    // The key is posted, not sent, so the view handles it after the editor's own signal has
    // returned. The event queue takes ownership of the new event.
    if (QWidget* view = parent->parentWidget())
      QCoreApplication::postEvent(view, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier));
  });
  return edit;
}

void TDownloadDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  auto* edit = qobject_cast<TFileNameEditor*>(editor);
  if (!edit) return;
  edit->setPlainText(FileNameEditorText(QString::fromStdString(list_->Model()->Row(index.row()).FileName)));
  // With the whole name selected, the first typed character replaces it.
  edit->selectAll();
}

void TDownloadDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
  auto* edit = qobject_cast<TFileNameEditor*>(editor);
  if (!edit || model->setData(index, edit->Text(), Qt::EditRole)) return;
  // The refusal describes only the latest setData, so it is read straight after that call. It can
  // be empty even though the rename failed, and then no note appears.
  const QString why = list_->Model()->renameRefusal;
  QWidget* place = edit->parentWidget();
  if (why.isEmpty() || !place) return;
  // Said in the editor's place for a few seconds, since the row stays as it
  // was; a tooltip would go with the focus the closing editor hands back.
  delete place->findChild<QLabel*>(QString::fromLatin1(kRefusalNoteName), Qt::FindDirectChildrenOnly);
  // The parent is the editor's parent, not the editor, so the note stays when the editor is closed
  // and deleted.
  auto* note = new QLabel(why, place);
  // Plain text shows any markup characters in the reason as they are.
  note->setTextFormat(Qt::PlainText);
  note->setObjectName(QString::fromLatin1(kRefusalNoteName));
  note->setFrameShape(QFrame::Box);
  note->setAutoFillBackground(true);
  note->setBackgroundRole(QPalette::ToolTipBase);
  note->setForegroundRole(QPalette::ToolTipText);
  note->setContentsMargins(4, 0, 4, 0);
  // The note covers the editor's place and grows to the right when the sentence needs it: a
  // 258-pixel editor and a 400-pixel hint give a 400-pixel note.
  note->setGeometry(edit->x(), edit->y(), std::max(edit->width(), note->sizeHint().width()), edit->height());
  note->show();
  note->raise();
  // The note is also the timer's context object, so if a later refusal deletes it first, the
  // pending call is dropped.
  QTimer::singleShot(kRefusalNoteMs, note, &QObject::deleteLater);
}

void TDownloadDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                             const QModelIndex&) const {
  editor->setGeometry(option.rect);
}

// ---- View

void SetListColumnWidths(QTreeView* view) {
  // The view must have its model before this call, because widths and resize modes apply to
  // sections that exist.
  const int widths[dcCount] = {1, 64, 258, 180, 155};
  // The header's minimum has to drop to 1, or the empty first column could not be that narrow.
  view->header()->setMinimumSectionSize(1);
  for (int c = 0; c < dcCount; ++c) view->setColumnWidth(c, widths[c]);
  // The file name takes what is left, so a wider window shows more of it and
  // the speed never hides past the window's edge.
  view->header()->setStretchLastSection(false);
  // In a 900-pixel viewport the other columns take 1 + 64 + 180 + 155 = 400, which leaves 500 for
  // the name.
  view->header()->setSectionResizeMode(dcFile, QHeaderView::Stretch);
}

TDownloadView::TDownloadView(TDownloadList* list, QWidget* parent) : QTreeView(parent), list_(list) {
  header_ = new TListHeader(this, true);
  setHeader(header_);
  // Taking the header switches its clicks off (the view's own sorting is
  // off); the list sorts itself on a click.
  header_->setSectionsClickable(true);
  setModel(list->Model());
  // This must follow setModel, which installs a selection model of its own and would replace the
  // list's.
  setSelectionModel(list->Selection());
  setItemDelegate(new TDownloadDelegate(list, this));
  setRootIsDecorated(false);
  // The delegate gives every row the same height, so the view may measure one row and use it for
  // all. Rows of differing height would need this switched off.
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  // No click or key opens an editor by itself; Rename does it through edit().
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFrameShape(QFrame::NoFrame);
  setContextMenuPolicy(Qt::CustomContextMenu);
  setMouseTracking(true);
  SetListColumnWidths(this);
  // Both callbacks hold the bare list pointer, so the list must outlive this header.
  header_->sortState = [list] { return std::make_pair(list->Sort().column, list->Sort().ascending); };
  header_->onClick = [list](int column) { list->HeaderClick(column); };
  connect(this, &QAbstractItemView::doubleClicked, list, [list] { list->DoubleClick(); });
}

void TDownloadView::Rename() {
  const std::vector<int> rows = list_->ChosenRows();
  if (rows.empty() || !list_->CanRename(rows.front())) return;
  const QModelIndex index = model()->index(rows.front(), dcFile);
  // NoUpdate moves the current cell without changing the selection: with rows 2, 5 and 7 chosen,
  // row 2 is edited and all three stay chosen.
  selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
  edit(index);
}
