// A text that works as a web link: underlined, blue (red under the pointer, dark blue once
// opened), a pointing hand over it; a click opens the text through the desktop's opener, with
// "http://" put in front unless it names http or https itself (in any letter case).
#pragma once

#include <QColor>
#include <QLabel>
#include <functional>

#include "ptlib/pstring.h"

class CHyperLink : public QLabel {
public:
  explicit CHyperLink(QWidget* parent = nullptr);

  // The address a text opens as; empty for an empty text.
  static PString UrlOf(const PString& text);
  // Opens the text (see UrlOf); nothing happens for an empty text or a refused one.
  void GotoURL();
  bool IsVisited() const { return visited; }
  bool IsHovering() const { return hovering; }
  QColor TextColour() const;

  QColor linkColour{0, 0, 255};
  QColor hoverColour{255, 0, 0};
  QColor visitedColour{5, 34, 143};
  // Where a click's address goes (default: OpenUrlAsync).
  std::function<void(const PString&)> open;

protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  void ApplyColour();

  bool hovering = false;
  bool visited = false;
};
