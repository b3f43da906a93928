#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ptlib/mutex.h"
#include "ptlib/thread.h"
#include "ptlib/timer.h"
#include "support/manual_clock.h"
#include "support/wait.h"

namespace {

class TimerUser : public PObject {
  PCLASSINFO(TimerUser, PObject);

public:
  enum Action { Count, StopSelf, RestartSelf, SlowCount };
  // `ended`, when given, counts the notifier calls that have returned; it outlives the object.
  explicit TimerUser(Action a, std::atomic<int>* ended = nullptr) : action(a), ended_(ended) {
    timer.SetNotifier(PCREATE_NOTIFIER(OnTimeout));
  }
  ~TimerUser() override { timer.Stop(); }

  PTimer timer;
  Action action;
  std::atomic<int> fired{0};
  std::atomic<bool> inside{false};
  PSyncPoint firedSignal;

  PDECLARE_NOTIFIER(PTimer, TimerUser, OnTimeout) {
    inside = true;
    switch (action) {
      case StopSelf:
        note.Stop(TRUE);  // from inside its own notifier: must not wait for itself
        break;
      case RestartSelf:
        if (fired < 2)
          note = PTimeInterval(5);
        break;
      case SlowCount: PThread::Sleep(100); break;
      case Count: break;
    }
    ++fired;
    inside = false;
    firedSignal.Signal();
    if (ended_ != nullptr)
      ++*ended_;
    (void)extra;
  }

private:
  std::atomic<int>* ended_;
};

// On the manual clock, so that a loaded machine cannot let the time pass before the first look.
TEST(PTimerTest, OneShotFiresOnceAndIsThenNotRunning) {
  talvox::test::ManualClock clock;
  TimerUser u(TimerUser::Count);
  u.timer = PTimeInterval(10);
  EXPECT_TRUE(u.timer.IsRunning());
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(9)));
  EXPECT_EQ(u.fired, 0) << "not before its time";
  EXPECT_TRUE(u.timer.IsRunning());
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(11)));
  EXPECT_EQ(u.fired, 1);
  EXPECT_FALSE(u.timer.IsRunning());
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(100)));
  EXPECT_EQ(u.fired, 1) << "once";
}

TEST(PTimerTest, NotifierStopsOrRestartsItsOwnTimer) {
  TimerUser stopper(TimerUser::StopSelf);
  stopper.timer.RunContinuous(PTimeInterval(5));
  ASSERT_TRUE(stopper.firedSignal.Wait(PTimeInterval(5000)));
  PThread::Sleep(50);
  EXPECT_EQ(stopper.fired, 1);
  EXPECT_FALSE(stopper.timer.IsRunning());

  TimerUser restarter(TimerUser::RestartSelf);
  restarter.timer = 5;
  // Two firings may both come before this thread looks, and a sync point holds one signal: count
  // the calls instead.
  ASSERT_TRUE(talvox::test::WaitUntil([&] { return restarter.fired >= 3; }));
  PThread::Sleep(50);
  EXPECT_EQ(restarter.fired, 3);
  EXPECT_FALSE(restarter.timer.IsRunning());
}

TEST(PTimerTest, StopWaitsForARunningNotifier) {
  TimerUser u(TimerUser::SlowCount);
  u.timer.RunContinuous(PTimeInterval(1));
  ASSERT_TRUE(talvox::test::WaitUntil([&] { return u.inside.load(); }));
  u.timer.Stop(TRUE);
  EXPECT_FALSE(u.inside);
  int count = u.fired;
  PThread::Sleep(50);
  EXPECT_EQ(u.fired, count);
}

// Deleting the owner while its timer's notifier runs waits for that call to return, so the call
// never touches a freed object.
TEST(PTimerTest, DestructionWaitsForARunningNotifier) {
  std::atomic<int> ended{0};
  auto* u = new TimerUser(TimerUser::SlowCount, &ended);
  u->timer = 1;
  ASSERT_TRUE(talvox::test::WaitUntil([&] { return u->inside.load(); }));
  delete u;
  EXPECT_EQ(ended, 1) << "the running call had returned before the object went";
}

TEST(PTimerTest, ManualClockDrivesHours) {
  talvox::test::ManualClock clock;
  TimerUser u(TimerUser::Count);
  u.timer.RunContinuous(PTimeInterval(0, 0, 0, 1));  // hourly
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(u.fired, 0);
  for (int hour = 1; hour <= 3; ++hour) {
    PClock::Advance(PTimeInterval(0, 0, 59));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(u.fired, hour - 1);
    PClock::Advance(PTimeInterval(0, 0, 1));
    // In real time: timed waits of the layer follow the manual clock.
    ASSERT_TRUE(talvox::test::WaitUntil([&] { return u.fired >= hour; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(u.fired, 3);
  EXPECT_EQ(u.timer.GetRemaining(), PTimeInterval(0, 0, 0, 1));
  u.timer.Stop();
}

TEST(PAdaptiveDelayTest, StartsOverWhenTooFarBehind) {
  PClock::SetManual(true);
  PAdaptiveDelay delay(500, 10);
  EXPECT_TRUE(delay.Delay(0));
  PClock::Advance(PTimeInterval(400));
  EXPECT_TRUE(delay.Delay(5));  // 395 ms behind: within the slip, no sleep
  PClock::Advance(PTimeInterval(1000));
  EXPECT_FALSE(delay.Delay(5));  // far behind: starts over from now
  EXPECT_TRUE(delay.Delay(5));   // 5 ms ahead: below the minimum delay, no sleep
  PClock::SetManual(false);
}

// The pace of a media loop, round by round on the test clock, with a lead of 50 ms: rounds that
// take no time run ahead up to the lead and then wait; the time between rounds counts, so a
// wait cut short is made up and an idle spell leaves the loop level with the clock, never
// behind; a round that took half its media or more (a device that waited) leaves no wait and
// nothing ahead; a round that says it moved nothing counts 1 ms; waits are whole milliseconds,
// rounded up.
TEST(PMediaPaceTest, RoundByRound) {
  const struct Round {
    PInt64 beforeMs, tookMs, mediaUs;
    PInt64 waitMs;
    const char* what;
  } rounds[] = {
      {0, 0, 20000, 0, "20 ms ahead"},
      {0, 0, 20000, 0, "40 ms ahead"},
      {0, 0, 20000, 10, "60 ms ahead: back to the lead"},
      {10, 0, 20000, 20, "the wait, then 20 ms more"},
      {5, 0, 20000, 35, "a wait cut short at 5 ms"},
      {35, 10, 20000, 0, "a round that waited half its media"},
      {0, 9, 20000, 0, "a round that waited less: 20 ms ahead"},
      {100, 0, 20000, 0, "after an idle spell: 20 ms ahead again"},
      {0, 0, 0, 0, "nothing moved: 21 ms ahead"},
      {0, 0, 30500, 2, "51.5 ms ahead"},
  };
  talvox::test::ManualClock clock;
  PMediaPace pace{PTimeInterval(50)};
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    clock.Advance(round.beforeMs);
    pace.StartRound();
    clock.Advance(round.tookMs);
    EXPECT_EQ(pace.EndRound(round.mediaUs), PTimeInterval(round.waitMs));
  }
}

}  // namespace
