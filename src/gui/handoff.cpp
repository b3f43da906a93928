#include "gui/handoff.h"

#include <QMetaObject>
#include <QObject>

#include "ptlib/mutex.h"

namespace {
// Contended only when a call runs while its post is still returning.
PCriticalSection& HandOffLock() {
  static PCriticalSection lock;
  return lock;
}
}  // namespace

void PostToThreadOf(QObject* receiver, std::function<void()> call) {
  PWaitAndSignal handOff(HandOffLock());
  QMetaObject::invokeMethod(
      receiver,
      [call = std::move(call)] {
        { PWaitAndSignal handedOver(HandOffLock()); }
        call();
      },
      Qt::QueuedConnection);
}
