// Waiting for a condition in tests of the SIP layer.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace siptest {

// Polls cond every `every` until it holds or `limit` has passed; true if it held.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                    std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond())
      return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

// The same within ms milliseconds at a 2 ms poll, for what happens on loopback in this process.
inline bool WaitFor(const std::function<bool()>& cond, int ms = 5000) {
  return WaitFor(cond, std::chrono::milliseconds(ms), std::chrono::milliseconds(2));
}

}  // namespace siptest
