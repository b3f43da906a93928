/*
 * Opens a device's volume control and, when given a receiver and a callback, a second one for a
 * thread that waits for changes. Open reads the range once; the thread posts the callback to the
 * receiver's thread. Close ends the thread and clears the state, and both Open and the destructor
 * go through it.
 */
#include "gui/main/volumemixer.h"

#include <QObject>

#include "gui/handoff.h"
#include "ptlib/ptrace.h"

namespace mixer = talvox::platform::mixer;

CMixer::~CMixer() {
  Close();
}

bool CMixer::Open(int kind, const PString& device, QObject* receiver,
                  const std::function<void()>& changed) {
  Close();
  const mixer::Side side = kind == Speaker ? mixer::Side::Speaker : mixer::Side::Microphone;
  std::string why;
  control = mixer::Open(device.str(), side, &why);
  if (control == nullptr) {
    PTRACE(2, "Main\tNo volume control for " << (kind == Speaker ? "speaker" : "microphone")
                                             << " device \"" << device << "\": " << why);
    return false;
  }
  minimum = control->Minimum();
  maximum = control->Maximum();
  if (receiver == nullptr || !changed)
    return true;
  // The watcher reads through a control of its own.
  auto watched = mixer::Open(device.str(), side);
  if (watched == nullptr)
    return true;
  // Each watcher shares a flag of its own with Close, so a later Open cannot revive an earlier
  // watcher.
  stop = std::make_shared<std::atomic<bool>>(false);
  // Close joins the watcher before the receiver can go; a call still queued for a receiver
  // that is deleted is dropped by Qt.
  watcher = std::thread([stopped = stop, watched = std::move(watched), receiver, changed] {
    while (!*stopped) {
      // The flag is read again after the wait, so a change that arrives during Close is not
      // posted.
      if (watched->WaitForChange(100) && !*stopped)
        PostToThreadOf(receiver, changed);
    }
  });
  return true;
}

bool CMixer::Close() {
  // Set before the join, which would otherwise wait for a loop that never ends.
  if (stop != nullptr)
    *stop = true;
  if (watcher.joinable())
    watcher.join();
  stop.reset();
  control.reset();
  minimum = maximum = 0;
  return true;
}

unsigned CMixer::GetVolume() const {
  if (control == nullptr)
    return 0;
  unsigned value = 0;
  if (!control->Get(&value)) {
    PTRACE(2, "Main\tThe volume cannot be read (device gone?)");
    return 0;
  }
  return value;
}

void CMixer::SetVolume(unsigned value) {
  if (control == nullptr)
    return;
  if (!control->Set(value))
    PTRACE(2, "Main\tThe volume cannot be set (device gone?)");
}
