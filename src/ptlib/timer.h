// Timers: one timer thread runs the notifiers of all timers; a pacing delay; and the pace of a
// loop that moves media.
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

// The pace of a loop that moves media in rounds on a thread at real-time priority (a media patch,
// the tone player), which must never go round without waiting: what it calls (a sink, a source,
// a sound channel) may return at once whatever it claims. Each round says how much media it
// moved (F, in microseconds, at least ShortestRound) and the process clock says how long it
// took:
//   took >= F / 2   something that keeps time (a device, the network) made the round wait:
//                   ahead = 0, so such a device is never held back nor made to drift
//   took <  F / 2   ahead = max(ahead - time since the last round ended, 0) + F
//   ahead > lead    the caller waits for ahead - lead on the process clock
// So a loop whose calls all return at once moves the lead at once and then F per F of the clock.
// A lead longer than a device queues (a sound ring) lets the blocks a device kept while the loop
// was held up be taken at once.
class PMediaPace {
public:
  // What a round counts at least, even one that says it moved nothing.
  static constexpr PInt64 ShortestRound = 1000;

  explicit PMediaPace(const PTimeInterval& lead);

  // Takes the clock as a round begins.
  void StartRound();
  // After a round that moved `mediaMicroseconds`: how long to wait before the next (0: none).
  // A wait cut short is made up after the next round.
  PTimeInterval EndRound(PInt64 mediaMicroseconds);

private:
  const PInt64 leadUs;
  PInt64 ahead = 0;  // microseconds of media moved ahead of the clock
  PInt64 roundStart = 0;
  PInt64 lastEnd = -1;  // none yet
};
