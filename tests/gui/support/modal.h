// Driving a modal dialog from a test: the steps run inside the dialog's own loop once it is the
// active modal window, and are left to end the dialog.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

namespace talvox::test {

// Runs `act` with the active modal window as soon as there is one other than `outer` (the
// window already modal before, if any). Call it before the code that opens the dialog. When no
// dialog comes within 10 s, act gets null.
inline void WhenModal(std::function<void(QWidget*)> act, QWidget* outer = nullptr) {
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [act = std::move(act), outer, clock, poll] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && modal != outer && modal->isVisible()) {
      *poll = nullptr;  // ends the cycle; the timer holds the running copy
      act(modal);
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

}  // namespace talvox::test
