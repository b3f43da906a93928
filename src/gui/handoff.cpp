#include "gui/handoff.h"

#include <QMetaObject>
#include <QObject>
#include <utility>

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

HandOffPoint::HandOffPoint() : receiver(new QObject) {}

HandOffPoint::~HandOffPoint() {
  Close();
}

void HandOffPoint::Post(std::function<void()> call) {
  PWaitAndSignal lock(mutex);
  if (receiver != nullptr)
    PostToThreadOf(receiver, std::move(call));
}

void HandOffPoint::Close() {
  QObject* closed = nullptr;
  {
    PWaitAndSignal lock(mutex);
    std::swap(closed, receiver);
  }
  // Queued calls die with their receiver.
  delete closed;
}
