/*
 * Wraps, cuts and paints the label's text itself in place of QLabel's own drawing. Each paint asks
 * ShownLines to lay the text out afresh for the current font and contents rectangle, so no layout
 * is kept that could go stale. The same lines then decide the tooltip and are drawn as one block.
 */
#include "gui/main/elidedlabel.h"

#include <QPainter>
#include <QTextLayout>
#include <algorithm>

#include "gui/dialogtext.h"

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
}

QStringList ElidedLabel::ShownLines() const {
  const QRect area = contentsRect();
  const QFontMetrics metrics(font());
  // A height of 40 with a spacing of 16 holds 2 lines; an area too low for one still gets one.
  const int room = std::max(1, area.height() / metrics.lineSpacing());
  QString all = text();
  if (all.isEmpty())
    return {};
  // QTextLayout breaks at a line separator, not at "\n". The swap is one character for one, so
  // positions stay valid.
  all.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(all, font());
  layout.beginLayout();
  QStringList lines;
  int lastStart = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(area.width());
    // Reached when one line more than fits is laid out; lastStart still points at the last line
    // kept, which is rebuilt from there.
    if (lines.size() == room) {
      // More than fits: the last line shown takes the rest, cut with an ellipsis.
      QString rest = all.mid(lastStart).replace(QChar::LineSeparator, QLatin1Char(' '));
      lines.back() = metrics.elidedText(rest, Qt::ElideRight, area.width());
      break;
    }
    lastStart = line.textStart();
    lines.append(all.mid(line.textStart(), line.textLength()).trimmed());
  }
  layout.endLayout();
  return lines;
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  const QStringList lines = ShownLines();
  // A text that ends in an ellipsis of its own does not count as cut.
  const bool cut =
      !lines.isEmpty() && lines.back().endsWith(QChar(0x2026)) && !text().endsWith(QChar(0x2026));
  setToolTip(cut ? dialogtext::PlainToolTip(text()) : QString());
  QPainter painter(this);
  painter.setPen(palette().color(foregroundRole()));
  const QRect area = contentsRect();
  const QFontMetrics metrics(font());
  int y = area.top() + (area.height() - int(lines.size()) * metrics.lineSpacing()) / 2;
  for (const QString& line : lines) {
    // drawText takes the baseline, hence the ascent added to the line's top.
    painter.drawText(area.left(), y + metrics.ascent(), line);
    y += metrics.lineSpacing();
  }
}
