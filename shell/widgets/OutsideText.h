// Texts that came from outside (a server's words, addresses, file names,
// page titles) shown as they are written. Qt takes a text that looks like
// markup for rich text in a tooltip, a message box or a label left to
// decide: a server's "<h1>BIG</h1>" would be drawn big. Labels and boxes
// that show such text are set to plain text; a tooltip has no such setting,
// so its text is escaped here.
#pragma once

#include <QString>
#include <QTextDocument>

// `text` for a tooltip: unchanged when Qt would show it as plain text,
// otherwise escaped into rich text that shows it as written (blanks and
// line breaks kept, long lines wrapped).
inline QString AsWritten(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}
