// Timers: one timer thread runs the notifiers of all timers; and a pacing delay.
#pragma once

#include "ptlib/notifier.h"
#include "ptlib/ptime.h"

// A timer is also its interval. Assigning an interval (or calling SetInterval) starts it as a
// one-shot; RunContinuous starts it repeating. When it fires, its notifier is called on the timer
// thread with the timer and 0. A one-shot that has fired is no longer running. A zero interval
// leaves the timer stopped.
class PTimer : public PTimeInterval {
  PCLASSINFO(PTimer, PTimeInterval);

public:
  // A non-zero interval starts the timer (one-shot).
  PTimer(PInt64 millisecs = 0, long seconds = 0, long minutes = 0, long hours = 0, int days = 0);
  PTimer(const PTimer& timer);  // same interval and notifier; starts as the interval does
  PTimer& operator=(const PTimer& timer);  // restarts with the other's interval
  PTimer& operator=(PInt64 millisecs);
  PTimer& operator=(const PTimeInterval& interval);
  // Stops the timer and waits for a running notifier (unless called from inside it).
  ~PTimer() override;

  void SetInterval(PInt64 millisecs = 0, long seconds = 0, long minutes = 0, long hours = 0,
                   int days = 0) override;
  void RunContinuous(const PTimeInterval& interval);
  // Stops the timer. With wait, also waits until a notifier call in progress has returned,
  // except when called from inside that notifier.
  void Stop(BOOL wait = TRUE);
  BOOL IsRunning() const;
  void Pause();
  void Resume();
  BOOL IsPaused() const;
  // Starts the timer again with its present interval.
  void Reset();
  // Time until it fires (0 when not running).
  PTimeInterval GetRemaining() const;
  const PTimeInterval& GetResetTime() const { return *this; }

  const PNotifier& GetNotifier() const { return callback_; }
  void SetNotifier(const PNotifier& notifier);

  // Milliseconds of the monotonic process clock.
  static PTimeInterval Tick();
  static unsigned Resolution() { return 1; }

  // Called on the timer thread when the timer fires; calls the notifier.
  virtual void OnTimeout();

private:
  void StartRunning(BOOL once);
  unsigned id_;
  PNotifier callback_;  // guarded by the timer list's mutex
};

// Paces a loop to a steady rate: Delay(ms) sleeps until `ms` more have passed since the last
// target time. When the loop falls more than the maximum slip behind, it starts over from now
// instead of hurrying to catch up; sleeps shorter than the minimum delay are skipped.
class PAdaptiveDelay : public PObject {
  PCLASSINFO(PAdaptiveDelay, PObject);

public:
  explicit PAdaptiveDelay(unsigned maximumSlip = 0, unsigned minimumDelay = 0);
  void SetMaximumSlip(const PTimeInterval& maximumSlip) { maximumSlip_ = -maximumSlip; }
  PTimeInterval GetMaximumSlip() const { return -maximumSlip_; }
  void Restart();
  // Returns false when it fell too far behind and started over.
  BOOL Delay(int time);
  // As Delay, but hands the sleep to the caller (0 when there is none), for a caller whose wait
  // must end early on demand; *onTime is what Delay would return.
  PTimeInterval NextWait(int time, BOOL* onTime = nullptr);

private:
  bool firstTime_ = true;
  PInt64 targetTime_ = 0;
  PTimeInterval maximumSlip_;
  PTimeInterval minimumDelay_;
};
