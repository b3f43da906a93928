// The main window's place on the screen and the quick-dial window's beside it (the rules:
// gui/main/mainstore.h). Both are placed by their frames, which the window manager draws: a
// frame is only known once its window is shown, so each is checked again at its first move then.
#include <QGuiApplication>
#include <QMoveEvent>
#include <QScreen>
#include <algorithm>
#include <vector>

#include "gui/dialogs/quickdial.h"
#include "gui/main/mainstore.h"
#include "gui/main/talvoxdlg.h"
#include "ptlib/ptrace.h"

namespace {

ScreenRect ToScreenRect(const QRect& rect) {
  return ScreenRect{rect.left(), rect.top(), rect.left() + rect.width(),
                    rect.top() + rect.height()};
}

// The screens' available areas (without panels), the primary one first.
std::vector<ScreenRect> AvailableAreas() {
  std::vector<ScreenRect> areas;
  if (QScreen* primary = QGuiApplication::primaryScreen())
    areas.push_back(ToScreenRect(primary->availableGeometry()));
  for (QScreen* screen : QGuiApplication::screens())
    if (screen != QGuiApplication::primaryScreen())
      areas.push_back(ToScreenRect(screen->availableGeometry()));
  return areas;
}

// What the window manager adds around a window's client area; nothing before it is shown.
QMargins FrameMargins(const QWidget* window) {
  const QRect frame = window->frameGeometry();
  const QRect client = window->geometry();
  return QMargins(client.left() - frame.left(), client.top() - frame.top(),
                  frame.right() - client.right(), frame.bottom() - client.bottom());
}

}  // namespace

void CTalvoxDlg::KeepOnScreen(int top, int left) {
  const QRect frame = frameGeometry();
  const ScreenPoint place =
      PlaceMainWindow(top, left, AvailableAreas(), frame.width(), frame.height());
  if (place.x != frame.left() || place.y != frame.top()) {
    PTRACE(4, "Main\tWindow placed at " << place.x << "," << place.y << " (stored " << left << ","
                                        << top << ")");
    move(place.x, place.y);
  }
}

void CTalvoxDlg::KeepFrameOnScreen() {
  if (!placementPending || !isVisible())
    return;
  const QRect frame = frameGeometry();
  // A window with a frame of the window manager's that has not come yet waits for it.
  if (frame == geometry() && !(windowFlags() & Qt::FramelessWindowHint))
    return;
  placementPending = false;
  KeepOnScreen(frame.top(), frame.left());
}

void CTalvoxDlg::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  KeepFrameOnScreen();
  DockQuickDial();
}

void CTalvoxDlg::DockQuickDial() {
  if (quickDial == nullptr || docking)
    return;
  docking = true;
  const QRect main = frameGeometry();
  // Until the quick-dial window has a frame of its own, it will look like the main window's
  // (a shaped main window has none: the quick-dial window is placed again once it is shown).
  QMargins margins = FrameMargins(quickDial.get());
  if (margins.isNull() && !quickDial->isVisible() && !shapedSkin)
    margins = FrameMargins(this);
  const int height = std::max(main.height() - margins.top() - margins.bottom(), 1);
  quickDial->resize(quickDial->width(), height);
  QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
  const QRect area = screen != nullptr ? screen->availableGeometry() : main;
  const ScreenPoint place =
      PlaceQuickDial(ToScreenRect(main), quickDial->width() + margins.left() + margins.right(),
                     main.height(), ToScreenRect(area));
  quickDial->move(place.x, place.y);
  docking = false;
}

void CTalvoxDlg::OnQuickDialMoved() {
  // Its frame has come (or changed): placed again with it.
  const QMargins margins = FrameMargins(quickDial.get());
  if (margins != quickDialMargins) {
    quickDialMargins = margins;
    DockQuickDial();
  }
}
