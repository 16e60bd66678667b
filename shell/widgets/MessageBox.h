// Message boxes whose window title is never cut: a short text makes a narrow
// box, and the window manager then shortens the title it shows.
#pragma once

#include <QGridLayout>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QSpacerItem>

// The width the title takes as the window manager shows it ("Title — Program"),
// with room for the title bar's buttons.
inline int MessageTitleWidth(const QMessageBox& box) {
  QString shown = box.windowTitle();
  const QString program = QGuiApplication::applicationDisplayName();
  if (!program.isEmpty() && !shown.contains(program)) shown += QStringLiteral(" \u2014 ") + program;
  QFont bold = box.font();
  bold.setBold(true);
  return QFontMetrics(bold).horizontalAdvance(shown) + 3 * 32 + 24;
}

// Gives the box at least the width its title needs.
inline void WidenForTitle(QMessageBox& box) {
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (!grid) return;
  grid->addItem(new QSpacerItem(MessageTitleWidth(box), 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                grid->rowCount(), 0, 1, grid->columnCount());
}

// A message that does not hold up the window: a warning box over `owner`, one
// at a time (asking again brings the open one to the front with the new text).
inline void ShowNotice(QWidget* owner, const QString& title, const QString& text) {
  static QPointer<QMessageBox> open;
  if (open) {
    open->setText(text);
    open->raise();
    return;
  }
  open = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, owner);
  open->setTextFormat(Qt::PlainText);  // names and reasons from outside, shown as written
  WidenForTitle(*open);
  open->setAttribute(Qt::WA_DeleteOnClose);
  open->setTextInteractionFlags(Qt::TextSelectableByMouse);
  open->open();
}
