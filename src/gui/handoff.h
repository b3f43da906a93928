// Calling a function on an object's thread from another thread, through Qt's event queue.
#pragma once

#include <functional>

class QObject;

// Queues `call` to run on the thread of `receiver` (dropped if the receiver is deleted first).
// Qt's queue hands the call over under a lock of its own, which a race detector cannot see in a
// library not built for it; a lock of ours is taken around the post and by the call before it
// runs, so that the detector sees the order Qt's lock gives.
void PostToThreadOf(QObject* receiver, std::function<void()> call);
