// Calling a function on an object's thread from another thread, through Qt's event queue.
#pragma once

#include <functional>

#include "ptlib/mutex.h"

class QObject;

// Queues `call` to run on the thread of `receiver` (dropped if the receiver is deleted first).
// Qt's queue hands the call over under a lock of its own, which a race detector cannot see in a
// library not built for it; a lock of ours is taken around the post and by the call before it
// runs, so that the detector sees the order Qt's lock gives.
void PostToThreadOf(QObject* receiver, std::function<void()> call);

// A place on the thread that makes it where other threads hand calls over, for as long as it is
// open. Its owner closes it on that thread (at the latest when the owner goes); from then on a
// call handed over is dropped, and so is one still queued, so a call that runs finds its owner
// alive. Threads that may outlive the owner hold it by a shared pointer.
class HandOffPoint {
public:
  HandOffPoint();
  ~HandOffPoint();
  HandOffPoint(const HandOffPoint&) = delete;
  HandOffPoint& operator=(const HandOffPoint&) = delete;

  // Any thread.
  void Post(std::function<void()> call);
  // The making thread only.
  void Close();

private:
  PMutex mutex;
  QObject* receiver = nullptr;  // guarded by mutex; lives on the making thread
};
