// Steady traffic beside a call under test: an action repeated on a thread of its own, every few
// milliseconds, until the test stops it or a limit passes. A test shows that the call is not held
// up by the traffic (junk datagrams that a read drops) when it ends before the limit.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace talvox::test {

class Repeater {
public:
  Repeater(std::function<void()> action, std::chrono::milliseconds every,
           std::chrono::milliseconds limit)
      : thread_([this, action = std::move(action), every, limit] {
          const auto end = std::chrono::steady_clock::now() + limit;
          while (!stop_) {
            if (std::chrono::steady_clock::now() >= end) {
              ranOut_ = true;
              return;
            }
            action();
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~Repeater() { Stop(); }
  Repeater(const Repeater&) = delete;
  Repeater& operator=(const Repeater&) = delete;

  // Ends the repeats; true when they had gone on until the limit instead.
  bool Stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    return ranOut_;
  }

private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ranOut_{false};
  std::thread thread_;  // last: it starts once the flags are made
};

}  // namespace talvox::test
