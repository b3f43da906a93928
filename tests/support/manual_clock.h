// The process clock held still for a test and moved by hand (PClock's manual mode); at the
// system's pace again when the object goes, from where the test left it.
#pragma once

#include <atomic>
#include <chrono>

#include "ptlib/notifier.h"
#include "ptlib/ptime.h"
#include "ptlib/timer.h"
#include "support/wait.h"

namespace talvox::test {

class ManualClock {
public:
  ManualClock() { PClock::SetManual(true); }
  ~ManualClock() { PClock::SetManual(false); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void Advance(PInt64 ms) { PClock::Advance(PTimeInterval(ms)); }

  // Moves the clock on and returns once every timer due by the new time has fired and its
  // notifier has returned (timers fire one at a time, earliest first, on the one timer thread).
  // False when that did not happen within the limit.
  bool AdvanceTimers(const PTimeInterval& by,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::atomic<bool> fired{false};
    PTimer probe;
    probe.SetNotifier(PNotifier(new Probe(fired)));
    probe.SetInterval(by.GetMilliSeconds());
    PClock::Advance(by);
    return WaitUntil([&] { return fired.load(); }, limit);
  }

private:
  class Probe : public PNotifierFunction {
  public:
    explicit Probe(std::atomic<bool>& fired) : PNotifierFunction(&fired) {}
    void Call(PObject&, INT) const override {
      static_cast<std::atomic<bool>*>(object)->store(true);
    }
  };
};

}  // namespace talvox::test
