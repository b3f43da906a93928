#include "gui/qtmessagewindow.h"

#include <QMetaObject>
#include <QObject>

#include "ptlib/mutex.h"

namespace {
// Qt's event queue hands a queued call to the window thread under a lock of its own, which a
// race detector cannot see in a library not built for it. Holding this one around the post, and
// taking it in the call before it reads what the post made, shows it the same order. It is
// contended only when a call runs while its post is still returning.
PCriticalSection& HandOffLock() {
  static PCriticalSection lock;
  return lock;
}
}  // namespace

// Posting threads wake the window through this object while the window thread may be
// destroying it, so the receiver is only touched under the lock and only while it lives.
struct QtMessageWindow::Waker {
  PMutex mutex;
  QObject* receiver = nullptr;  // guarded by mutex; lives on the window thread

  void Wake(HWND window) {
    PWaitAndSignal lock(mutex);
    if (receiver == nullptr)
      return;
    PWaitAndSignal handOff(HandOffLock());
    QMetaObject::invokeMethod(
        receiver,
        [window] {
          { PWaitAndSignal handedOver(HandOffLock()); }
          DispatchPostedMessage(window);
        },
        Qt::QueuedConnection);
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
