// Internal: timed waits that follow the process clock (PClock), so that a manually driven
// clock ends them as real time would.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ptlib/ptime.h"

namespace ptlib_detail {

inline bool IsInfinite(const PTimeInterval& timeout) {
  return timeout >= PMaxTimeInterval;
}

// A condition variable for waits that mostly end by their time: a device's pace. The waiter
// sleeps on a futex word with its lock let go, and takes the lock back as any caller would. The
// standard ones take their mutex back marked as contended after every wait, so the unlock that
// follows costs a system call whether anyone waits or not; at 50 rounds a second on each media
// thread that was a third of a call's system calls. Works with any lock (lock/unlock), as
// std::condition_variable_any does. A notification that comes after the waiter has looked at its
// condition (under the lock) ends the wait; spurious wake-ups are possible, as with any other.
class TimedCondition {
public:
  TimedCondition() = default;
  TimedCondition(const TimedCondition&) = delete;
  TimedCondition& operator=(const TimedCondition&) = delete;

  template <typename Lock>
  void wait_for(Lock& lock, std::chrono::milliseconds time) {
    Sleep(lock, time.count() < 0 ? 0 : time.count());
  }
  template <typename Lock, typename Pred>
  void wait(Lock& lock, Pred pred) {
    while (!pred())
      Sleep(lock, -1);
  }
  void notify_one() { Wake(1); }
  void notify_all() { Wake(-1); }

private:
  // The lock is held on entry and on return; ms < 0 waits without a limit.
  template <typename Lock>
  void Sleep(Lock& lock, PInt64 ms) {
    const uint32_t seen = sequence.load();
    sleepers.fetch_add(1);
    lock.unlock();
    SleepOn(seen, ms);
    sleepers.fetch_sub(1);
    lock.lock();
  }
  void SleepOn(uint32_t seen, PInt64 ms);
  void Wake(int count);

  std::atomic<uint32_t> sequence{0};
  std::atomic<uint32_t> sleepers{0};
};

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
// Serves std::condition_variable with its unique_lock, and std::condition_variable_any and
// TimedCondition with any lock.
template <typename CondVar, typename Lock, typename Pred>
bool ClockWait(CondVar& cv, Lock& lock, const PTimeInterval& timeout, Pred pred) {
  if (IsInfinite(timeout)) {
    cv.wait(lock, pred);
    return true;
  }
  return ClockWaitUntil(cv, lock, PClock::TickMilliseconds() + timeout.GetMilliSeconds(), pred);
}

}  // namespace ptlib_detail
