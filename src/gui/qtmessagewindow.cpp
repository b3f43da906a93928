#include "gui/qtmessagewindow.h"

#include "gui/handoff.h"

QtMessageWindow::QtMessageWindow(WindowProcedure procedure)
    : waker(std::make_shared<HandOffPoint>()) {
  // Posting threads wake the window through the hand-off point while the window thread may be
  // destroying it: once it is closed, a wake finds nothing to reach.
  std::weak_ptr<HandOffPoint> weak = waker;
  window = CreateMessageWindow(std::move(procedure), [weak](HWND hwnd) {
    if (auto w = weak.lock())
      w->Post([hwnd] { DispatchPostedMessage(hwnd); });
  });
}

QtMessageWindow::~QtMessageWindow() {
  Destroy();
}

void QtMessageWindow::Destroy() {
  if (window != nullptr) {
    DestroyMessageWindow(window);
    window = nullptr;
  }
  // Queued dispatches die with the point; any that ran would find no window anyway.
  waker->Close();
}
