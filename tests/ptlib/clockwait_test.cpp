// Timed waits across the changes of the process clock's mode: a wait begun on a manual clock
// that a test moved far ahead of real time (its timers run out in minutes of process time) must
// still be judged by the clock that follows when the test's manual clock ends, or is replaced by
// another, never slept toward a deadline that the next clock reaches only minutes later.
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ptlib/mutex.h"
#include "ptlib/ptime.h"
#include "support/blocked_thread.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

TEST(ClockWaitTest, AWaitBegunOnAManualClockEndsByItsTimeWhenThatClockGoes) {
  constexpr PInt64 kAhead = 6 * 60 * 1000;  // where the test's manual clock stood
  constexpr PInt64 kWait = 200;             // the wait's time-out, begun at that time
  const struct Row {
    const char* name;
    bool replaced;  // by another manual clock, moved on by the wait's time-out; else real time
  } rows[] = {{"the manual clock ends", false}, {"another manual clock follows", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PClock::SetManual(true);
    PClock::Advance(PTimeInterval(kAhead));
    PSyncPoint never;
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{-1};
    std::thread waiter([&] {
      tid = talvox::test::CurrentThreadId();
      result = never.Wait(PTimeInterval(kWait)) ? 1 : 0;
    });
    // In the wait, with its deadline taken from the manual clock, which stands still.
    ASSERT_TRUE(talvox::test::WaitUntil([&] { return tid != 0; }));
    EXPECT_TRUE(talvox::test::WaitUntilBlockedIn(tid, {SYS_futex}));
    EXPECT_EQ(result, -1);

    PClock::SetManual(false);
    if (row.replaced) {
      PClock::SetManual(true);
      PClock::Advance(PTimeInterval(kWait));
    }
    const bool ended = talvox::test::WaitUntil([&] { return result != -1; }, 5000ms);
    EXPECT_TRUE(ended) << "the wait sleeps toward the deadline of the clock that is gone";
    if (!ended)
      never.Signal();  // lets the waiter go, so that the failure is reported, not a hang
    waiter.join();
    EXPECT_EQ(result, 0) << "ended by its time-out";
    PClock::SetManual(false);
  }
}

}  // namespace
