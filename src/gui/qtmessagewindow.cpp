#include "gui/qtmessagewindow.h"

#include <QObject>

#include "gui/handoff.h"
#include "ptlib/mutex.h"

// Posting threads wake the window through this object while the window thread may be
// destroying it, so the receiver is only touched under the lock and only while it lives.
struct QtMessageWindow::Waker {
  PMutex mutex;
  QObject* receiver = nullptr;  // guarded by mutex; lives on the window thread

  void Wake(HWND window) {
    PWaitAndSignal lock(mutex);
    if (receiver == nullptr)
      return;
    PostToThreadOf(receiver, [window] { DispatchPostedMessage(window); });
  }
};

QtMessageWindow::QtMessageWindow(WindowProcedure procedure) : waker(std::make_shared<Waker>()) {
  waker->receiver = new QObject;
  std::weak_ptr<Waker> weak = waker;
  window = CreateMessageWindow(std::move(procedure), [weak](HWND hwnd) {
    if (auto w = weak.lock())
      w->Wake(hwnd);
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
  QObject* receiver = nullptr;
  {
    PWaitAndSignal lock(waker->mutex);
    std::swap(receiver, waker->receiver);
  }
  // Queued dispatches die with their receiver; any that ran would find no window anyway.
  delete receiver;
}
