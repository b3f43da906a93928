// Internal: timed waits that follow the process clock (PClock), so that a manually driven
// clock ends them as real time would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ptlib/ptime.h"

namespace ptlib_detail {

inline bool IsInfinite(const PTimeInterval& timeout) { return timeout >= PMaxTimeInterval; }

// Waits until pred() holds or the timeout has passed on the process clock; returns pred().
template <typename Lock, typename Pred>
bool ClockWait(std::condition_variable_any& cv, Lock& lock, const PTimeInterval& timeout, Pred pred) {
  if (IsInfinite(timeout)) {
    cv.wait(lock, pred);
    return true;
  }
  const PInt64 deadline = PClock::TickMilliseconds() + timeout.GetMilliSeconds();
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

template <typename Pred>
bool ClockWait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               const PTimeInterval& timeout, Pred pred) {
  if (IsInfinite(timeout)) {
    cv.wait(lock, pred);
    return true;
  }
  const PInt64 deadline = PClock::TickMilliseconds() + timeout.GetMilliSeconds();
  while (!pred()) {
    PInt64 remaining = deadline - PClock::TickMilliseconds();
    if (remaining <= 0)
      return pred();
    if (PClock::IsManual() && remaining > 2)
      remaining = 2;
    cv.wait_for(lock, std::chrono::milliseconds(remaining));
  }
  return true;
}

}  // namespace ptlib_detail
