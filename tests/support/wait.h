// Waiting for something to happen in a test: poll a condition until it holds or a deadline
// passes. Tests wait on the event itself this way, never on a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace talvox::test {

// Polls cond every `every` until it holds or `limit` has passed; true if it held.
// The deadline is generous on purpose: it only bounds a failing test, a passing one returns at
// the first poll after the event.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                      std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond())
      return true;
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(every);
  }
}

// Milliseconds from `start` until now: how long something took, for a test that bounds it.
inline long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace talvox::test
