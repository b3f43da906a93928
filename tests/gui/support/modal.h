// Driving a modal dialog or a popup menu from a test: the steps run inside its own loop once it
// is shown, and are left to end it.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <utility>

namespace talvox::test {

// Runs `act` with the first window `find` returns, as soon as there is one (polled from the event
// loop, whichever loop runs: a modal dialog's or a menu's own). Call it before the code that
// opens the window. When none comes within 10 s, act gets null.
inline void WhenShown(std::function<QWidget*()> find, std::function<void(QWidget*)> act) {
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [find = std::move(find), act = std::move(act), clock, poll] {
    QWidget* shown = find();
    if (shown != nullptr && shown->isVisible()) {
      *poll = nullptr;  // ends the cycle; the timer holds the running copy
      act(shown);
      return;
    }
    if (clock->elapsed() > 10000) {
      *poll = nullptr;
      act(nullptr);
      return;
    }
    QTimer::singleShot(5, *poll);
  };
  QTimer::singleShot(0, *poll);
}

// Runs `act` with the active modal window as soon as there is one other than `outer` (the
// window already modal before, if any), and leaves it to `act` to end the dialog.
inline void WhenModal(std::function<void(QWidget*)> act, QWidget* outer = nullptr) {
  WhenShown(
      [outer]() -> QWidget* {
        QWidget* modal = QApplication::activeModalWidget();
        return modal != outer ? modal : nullptr;
      },
      std::move(act));
}

// Runs `act` with the open popup (a menu, a list) as soon as there is one.
inline void WhenPopup(std::function<void(QWidget*)> act) {
  WhenShown([] { return QApplication::activePopupWidget(); }, std::move(act));
}

}  // namespace talvox::test
