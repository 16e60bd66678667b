// The windows' texts from the language file, and a label placed by its
// top-left corner. User-interface thread.
#pragma once

#include <QLabel>
#include <QString>
#include <string_view>

#include "outside/language/PZLanguage.h"

namespace shelltext {

inline QString Text(std::string_view key) { return QString::fromStdU16String(MLGetText(key)); }

// A label of `text` at (x, y), as wide as its text.
inline QLabel* Label(QWidget* parent, const QString& text, int x, int y) {
  auto* l = new QLabel(text, parent);
  l->move(x, y);
  l->adjustSize();
  return l;
}

}  // namespace shelltext
