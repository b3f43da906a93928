// A timer of the process's one timer thread that fires every `period` and records the longest
// time between two firings: what any other work on that thread (a retransmission, a refresh)
// holds every timer of the process up by.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>

#include "ptlib/notifier.h"
#include "ptlib/ptime.h"
#include "ptlib/timer.h"

namespace talvox::test {

class TimerPace {
public:
  explicit TimerPace(std::chrono::milliseconds period = std::chrono::milliseconds(20)) {
    last_ = Now();
    timer_.SetNotifier(PNotifier(new Tick(*this)));
    timer_.RunContinuous(PTimeInterval(period.count()));
  }
  ~TimerPace() { timer_.Stop(TRUE); }
  TimerPace(const TimerPace&) = delete;
  TimerPace& operator=(const TimerPace&) = delete;

  // The longest gap so far, the one still open included.
  long long LongestMs() const { return std::max(longest_.load(), Now() - last_.load()); }

private:
  static long long Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  class Tick : public PNotifierFunction {
  public:
    explicit Tick(TimerPace& pace) : PNotifierFunction(&pace) {}
    void Call(PObject&, INT) const override {
      auto& pace = *static_cast<TimerPace*>(object);
      const long long now = Now();
      pace.longest_ = std::max(pace.longest_.load(), now - pace.last_.exchange(now));
    }
  };

  std::atomic<long long> last_{0};
  std::atomic<long long> longest_{0};
  PTimer timer_;  // last: stopped before the counts go
};

}  // namespace talvox::test
