/*
 * Makes a label act as a link whose colour follows two flags, hovering and visited. The mouse
 * handlers change a flag and then call ApplyColour, which writes the resulting colour into the
 * palette.
 */
#include "gui/skin/hyperlink.h"

#include <QMouseEvent>
#include <QPixmap>

#include "gui/control/urlcommand.h"
#include "gui/dialogtext.h"
#include "gui/skin/transparentbitmap.h"

CHyperLink::CHyperLink(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  QFont underlined = font();
  underlined.setUnderline(true);
  setFont(underlined);
  setCursor(QCursor(QPixmap::fromImage(HandCursorImage()), 11, 2));
  ApplyColour();
}

// Recognises only the two web prefixes, so a text with another scheme gets one put in front as
// well.
PString CHyperLink::UrlOf(const PString& text) {
  if (text.IsEmpty())
    return text;
  const QString t = dialogtext::ToQt(text);
  if (t.startsWith("http://", Qt::CaseInsensitive) || t.startsWith("https://", Qt::CaseInsensitive))
    return text;
  return "http://" + text;
}

void CHyperLink::GotoURL() {
  const PString url = UrlOf(dialogtext::FromQt(text()));
  if (url.IsEmpty())
    return;
  if (open)
    open(url);
  else
    OpenUrlAsync(url);
}

// Visited wins over hovering, so an opened link no longer changes colour under the pointer.
QColor CHyperLink::TextColour() const {
  if (visited)
    return visitedColour;
  return hovering ? hoverColour : linkColour;
}

void CHyperLink::ApplyColour() {
  QPalette p = palette();
  p.setColor(QPalette::WindowText, TextColour());
  setPalette(p);
  update();
}

void CHyperLink::enterEvent(QEnterEvent* event) {
  QLabel::enterEvent(event);
  hovering = true;
  ApplyColour();
}

void CHyperLink::leaveEvent(QEvent* event) {
  QLabel::leaveEvent(event);
  hovering = false;
  ApplyColour();
}

void CHyperLink::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  // Dragging off the label before letting go cancels the click.
  if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
    return;
  GotoURL();
  visited = true;
  ApplyColour();
}
