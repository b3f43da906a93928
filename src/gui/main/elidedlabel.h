// The detailed status line: plain text wrapped at word boundaries, of which it shows as many
// lines as its height holds, centred, the last one ending in an ellipsis when the text goes on
// (a label of its own would let the text run over its neighbours at both ends). text() keeps
// the whole text, and so does the tooltip while the text is cut.
#pragma once

#include <QLabel>

class ElidedLabel : public QLabel {
public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  // The lines shown for the current text, font and size, the last one cut where it must be.
  QStringList ShownLines() const;

protected:
  void paintEvent(QPaintEvent* event) override;
};
