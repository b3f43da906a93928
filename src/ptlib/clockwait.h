// Internal: timed waits that follow the process clock (PClock), so that a manually driven
// clock ends them as real time would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ptlib/ptime.h"

namespace ptlib_detail {

inline bool IsInfinite(const PTimeInterval& timeout) {
  return timeout >= PMaxTimeInterval;
}

// Waits until pred() holds or the process clock reaches `deadline` (PClock::TickMilliseconds);
// returns pred(). For a caller that must fix its deadline before it lets others know it waits.
template <typename CondVar, typename Lock, typename Pred>
bool ClockWaitUntil(CondVar& cv, Lock& lock, PInt64 deadline, Pred pred) {
  while (!pred()) {
    PInt64 remaining = deadline - PClock::TickMilliseconds();
    if (remaining <= 0)
      return pred();
    // A manual clock moves without notice: look again every few milliseconds.
    if (PClock::IsManual() && remaining > 2)
      remaining = 2;
    cv.wait_for(lock, std::chrono::milliseconds(remaining));
  }
  return true;
}

// Waits until pred() holds or the timeout has passed on the process clock; returns pred().
// Serves std::condition_variable with its unique_lock and std::condition_variable_any with any
// lock.
template <typename CondVar, typename Lock, typename Pred>
bool ClockWait(CondVar& cv, Lock& lock, const PTimeInterval& timeout, Pred pred) {
  if (IsInfinite(timeout)) {
    cv.wait(lock, pred);
    return true;
  }
  return ClockWaitUntil(cv, lock, PClock::TickMilliseconds() + timeout.GetMilliSeconds(), pred);
}

}  // namespace ptlib_detail
