#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ptlib/clockwait.h"
#include "ptlib/mutex.h"
#include "support/blocked_thread.h"
#include "support/manual_clock.h"
#include "support/run_program.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Runs f on its own thread; true when it finished within the time (a deadlock leaves it hanging,
// so the thread is detached in that case and the test fails).
bool FinishesWithin(const std::function<void()>& f, std::chrono::milliseconds limit = 10000ms) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  std::thread([f, done] {
    f();
    done->set_value();
  }).detach();
  return future.wait_for(limit) == std::future_status::ready;
}

TEST(PReadWriteMutexTest, OneThreadNestsEveryWay) {
  struct Case {
    const char* name;
    std::function<void(PReadWriteMutex&)> steps;
  } cases[] = {
      {"read in read",
       [](PReadWriteMutex& m) {
         m.StartRead();
         m.StartRead();
         m.EndRead();
         m.EndRead();
       }},
      {"write in write",
       [](PReadWriteMutex& m) {
         m.StartWrite();
         m.StartWrite();
         m.EndWrite();
         m.EndWrite();
       }},
      {"read in write",
       [](PReadWriteMutex& m) {
         m.StartWrite();
         m.StartRead();
         m.EndRead();
         m.EndWrite();
       }},
      {"write in read, only reader",
       [](PReadWriteMutex& m) {
         m.StartRead();
         m.StartWrite();
         m.EndWrite();
         m.EndRead();
       }},
      {"write released before inner read",
       [](PReadWriteMutex& m) {
         m.StartWrite();
         m.StartRead();
         m.EndWrite();
         m.EndRead();
       }},
      {"read released before inner write",
       [](PReadWriteMutex& m) {
         m.StartRead();
         m.StartWrite();
         m.EndRead();
         m.EndWrite();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* m = new PReadWriteMutex;  // leaked on failure: a hung thread may still use it
    auto steps = c.steps;
    ASSERT_TRUE(FinishesWithin([m, steps] { steps(*m); }));
    // Afterwards the mutex is free for another thread's writer.
    ASSERT_TRUE(FinishesWithin([m] {
      m->StartWrite();
      m->EndWrite();
    }));
    delete m;
  }
}

TEST(PReadWriteMutexTest, WriterExcludesOthers) {
  PReadWriteMutex m;
  std::atomic<int> stage{0};
  m.StartWrite();
  std::thread reader([&] {
    m.StartRead();
    stage = 1;
    m.EndRead();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stage, 0);
  m.EndWrite();
  reader.join();
  EXPECT_EQ(stage, 1);
}

TEST(PReadWriteMutexTest, UpgradeWaitsForTheOtherReader) {
  PReadWriteMutex m;
  std::atomic<bool> otherReading{false}, releaseOther{false}, upgraded{false};
  std::thread other([&] {
    m.StartRead();
    otherReading = true;
    while (!releaseOther)
      std::this_thread::sleep_for(1ms);
    m.EndRead();
  });
  while (!otherReading)
    std::this_thread::sleep_for(1ms);
  std::thread upgrader([&] {
    m.StartRead();
    m.StartWrite();
    upgraded = true;
    m.EndWrite();
    m.EndRead();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(upgraded);
  releaseOther = true;
  other.join();
  upgrader.join();
  EXPECT_TRUE(upgraded);
}

TEST(PReadWriteMutexTest, NestedUseAcrossThreadsKeepsWritersAlone) {
  PReadWriteMutex m;
  std::atomic<int> readers{0}, writers{0}, violations{0};
  auto read = [&] {
    m.StartRead();
    ++readers;
    if (writers != 0)
      ++violations;
  };
  auto endRead = [&] {
    --readers;
    m.EndRead();
  };
  auto write = [&] {
    m.StartWrite();
    ++writers;
    if (writers != 1 || readers != 0)
      ++violations;
  };
  auto endWrite = [&] {
    --writers;
    m.EndWrite();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        switch ((i + t) % 4) {
          case 0:  // read in read
            read();
            read();
            endRead();
            endRead();
            break;
          case 1:  // write in write, read inside
            write();
            m.StartWrite();
            m.StartRead();
            m.EndRead();
            m.EndWrite();
            endWrite();
            break;
          case 2:  // plain read
            read();
            endRead();
            break;
          case 3:  // write
            write();
            endWrite();
            break;
        }
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(violations, 0);
}

TEST(PCriticalSectionTest, IsRecursive) {
  PCriticalSection cs;
  EXPECT_TRUE(FinishesWithin([&] {
    PWaitAndSignal outer(cs);
    PWaitAndSignal inner(cs);
  }));
}

TEST(PTimedMutexTest, TimedWaitFailsWhileHeldElsewhere) {
  PTimedMutex m;
  m.Wait();
  EXPECT_TRUE(m.Wait(PTimeInterval(0)));  // recursive
  m.Signal();
  bool got = true;
  std::thread([&] { got = m.Wait(PTimeInterval(30)); }).join();
  EXPECT_FALSE(got);
  m.Signal();
  std::thread([&] {
    got = m.Wait(PTimeInterval(30));
    if (got)
      m.Signal();
  }).join();
  EXPECT_TRUE(got);
}

// The kernel's effective priority of the calling thread as /proc shows it: -1 - the real-time
// priority for a real-time thread (also one lent it by a waiter), the nice value + 20 otherwise.
int EffectivePriority() {
  std::ifstream in("/proc/thread-self/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 18 && fields >> field; ++i)
    if (i == 18)
      return std::stoi(field);
  return 0;
}

// An ordinary thread holds the mutex while a real-time one waits for it: meanwhile the holder
// runs at the waiter's priority, and at its own again once it has let go.
TEST(PInheritingMutexTest, TheHolderRunsAtItsWaitersPriority) {
  PInheritingMutex mutex;
  std::atomic<pid_t> waiterId{0};
  std::atomic<bool> realTime{false}, waited{false};
  mutex.lock();
  std::thread waiter([&] {
    sched_param param{};
    param.sched_priority = 2;
    realTime = sched_setscheduler(0, SCHED_RR, &param) == 0;
    waiterId = talvox::test::CurrentThreadId();
    std::lock_guard<PInheritingMutex> lock(mutex);
    waited = true;
  });
  ASSERT_TRUE(talvox::test::WaitUntil([&] { return waiterId.load() != 0; }));
  const bool blocked = talvox::test::WaitUntilBlockedIn(waiterId, {SYS_futex});
  const int lent = EffectivePriority();
  mutex.unlock();
  waiter.join();
  const int own = EffectivePriority();
  if (!realTime)
    GTEST_SKIP() << "This process may not use SCHED_RR: no priority to lend";
  EXPECT_TRUE(blocked);
  EXPECT_TRUE(waited.load());
  EXPECT_EQ(lent, -3) << "real-time priority 2";
  EXPECT_GE(own, 0);
}

// The child's side of the test below: three mutexes taken and let go every way, then one line:
// how often the trace said that inheritance was refused, and how many assertions came.
void ReportMutexesOfThisSystem() {
  talvox::test::TraceCapture trace(2);
  PAssertCapture asserts;
  bool worked = true;
  {
    PInheritingMutex mutexes[3];
    for (PInheritingMutex& mutex : mutexes) {
      { std::lock_guard<PInheritingMutex> lock(mutex); }
      worked = mutex.try_lock() && worked;
      std::thread other([&] { worked = !mutex.try_lock() && worked; });
      other.join();
      mutex.unlock();
    }
  }
  std::printf("mutexes: refused %zu asserts %zu worked %d\n",
              trace.Count("Mutexes cannot lend their priority"), asserts.Count(), int(worked));
}

// Where the system refuses priority inheritance (no such futexes: the stand-in in
// no_inherit_shim/ says so) the mutex is a plain one that works all the same, and the trace
// says so once for the process, not once a mutex; where it does not, the trace says nothing.
// Each in a child process of its own (this program again, running this test only).
TEST(PInheritingMutexTest, WhereTheSystemRefusesInheritanceThePlainMutexWorksAndTheTraceSaysSo) {
  const char* const kChild = "TALVOX_TEST_MUTEX_CHILD";
  if (std::getenv(kChild) != nullptr) {
    ReportMutexesOfThisSystem();
    return;
  }
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::vector<std::string> argv = {std::string(self, size_t(length)),
                                         "--gtest_filter=PInheritingMutexTest." + test};
  const struct {
    bool refused;
    const char* expected;
  } rows[] = {{false, "mutexes: refused 0 asserts 0 worked 1"},
              {true, "mutexes: refused 1 asserts 0 worked 1"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.refused ? "refused" : "granted");
    std::vector<std::pair<std::string, std::string>> env = {{kChild, "1"}};
    if (row.refused)
      env.emplace_back("LD_PRELOAD", TALVOX_NO_INHERIT_SHIM);
    const talvox::test::ProgramResult child = talvox::test::RunProgram(argv, env);
    ASSERT_TRUE(child.started && child.exitCode == 0) << child.output;
    EXPECT_NE(child.output.find(row.expected), std::string::npos) << child.output;
  }
}

TEST(PSyncPointTest, AutoResetAndTimeouts) {
  PSyncPoint sp;
  EXPECT_FALSE(sp.Wait(PTimeInterval(20)));
  sp.Signal();
  sp.Signal();  // signals do not count up
  EXPECT_TRUE(sp.Wait(PTimeInterval(0)));
  EXPECT_FALSE(sp.Wait(PTimeInterval(10)));

  PSyncPoint initially(TRUE);
  EXPECT_TRUE(initially.Wait(PTimeInterval(0)));

  std::thread signaller([&] {
    std::this_thread::sleep_for(20ms);
    sp.Signal();
  });
  EXPECT_TRUE(sp.Wait(PTimeInterval(5000)));
  signaller.join();
}

TEST(PSemaphoreTest, CountsUpToItsMaximum) {
  PSemaphore sem(1, 2);
  sem.Signal();
  sem.Signal();  // beyond the maximum: ignored
  EXPECT_TRUE(sem.Wait(PTimeInterval(0)));
  EXPECT_TRUE(sem.Wait(PTimeInterval(0)));
  EXPECT_FALSE(sem.Wait(PTimeInterval(10)));
  EXPECT_TRUE(sem.WillBlock());
}

// A timed wait ends when the process clock passes its time-out, never sooner, however much or
// little real time goes by. The waiter fixes its deadline when it enters the wait, which the
// test cannot see: the clock is moved on in steps until the wait ends, and the wait must have
// lasted its two hours of process time from before it began.
TEST(ManualClockTest, TimedWaitsFollowTheProcessClock) {
  talvox::test::ManualClock clock;
  PSyncPoint sp;
  std::atomic<int> result{-1};
  std::atomic<PInt64> began{-1}, ended{-1};
  std::thread waiter([&] {
    began = PClock::TickMilliseconds();
    const bool signalled = sp.Wait(PTimeInterval(0, 0, 0, 2));  // two hours
    ended = PClock::TickMilliseconds();
    result = signalled ? 1 : 0;
  });
  EXPECT_TRUE(talvox::test::WaitUntil([&] { return began >= 0; }));
  std::this_thread::sleep_for(30ms);  // real time alone ends nothing
  EXPECT_EQ(result, -1);
  clock.Advance(90 * 60 * 1000);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(result, -1) << "ended after 90 of its 120 minutes";
  // Then a minute at a time until it ends, for at most five hours of process time.
  for (int minute = 90; minute < 300 && result == -1; ++minute) {
    clock.Advance(60 * 1000);
    talvox::test::WaitUntil([&] { return result != -1; }, 20ms);
  }
  if (result == -1)
    sp.Signal();  // lets the waiter go, so that the failure below is reported, not a hang
  waiter.join();
  EXPECT_EQ(result, 0) << "ended by its time-out";
  EXPECT_GE(ended - began, PInt64(120) * 60 * 1000);
}

// A wait begun on a manual clock that a test moved far ahead of real time (its timers run out
// in minutes of process time) is judged by the clock that follows when the test's manual clock
// ends, or is replaced by another, never slept toward a deadline that the next clock reaches
// only minutes later.
TEST(ManualClockTest, AWaitBegunOnAManualClockEndsByItsTimeWhenThatClockGoes) {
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

// The media threads' condition: a notification sent after the waiter looked at its condition
// under the lock is never lost, notify_all ends every wait, and a wait with a limit ends by its
// time when nobody notifies. The lock is a recursive PCriticalSection, as the sound channel's.
TEST(TimedConditionTest, NoNotificationIsLostAndAWaitEndsByItsTime) {
  // Two threads hand a turn back and forth, each waiting without a limit for its own: a single
  // lost notification leaves both waiting for good.
  EXPECT_TRUE(FinishesWithin([] {
    PCriticalSection mutex;
    ptlib_detail::TimedCondition turned;
    int turn = 0;
    std::thread other([&] {
      for (int i = 0; i < 20000; ++i) {
        std::unique_lock<PCriticalSection> lock(mutex);
        turned.wait(lock, [&] { return turn % 2 == 1; });
        ++turn;
        turned.notify_one();
      }
    });
    for (int i = 0; i < 20000; ++i) {
      std::unique_lock<PCriticalSection> lock(mutex);
      turned.wait(lock, [&] { return turn % 2 == 0; });
      ++turn;
      turned.notify_one();
    }
    other.join();
  })) << "a notification was lost";

  // notify_all ends the waits of every waiter.
  EXPECT_TRUE(FinishesWithin([] {
    PCriticalSection mutex;
    ptlib_detail::TimedCondition go;
    bool open = false;
    std::vector<pid_t> ids;  // each waiter's thread, once it has looked at `open`
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
      waiters.emplace_back([&] {
        std::unique_lock<PCriticalSection> lock(mutex);
        ids.push_back(talvox::test::CurrentThreadId());
        go.wait(lock, [&] { return open; });
      });
    // Every waiter has looked and let the lock go; each then sleeps on the condition's word.
    EXPECT_TRUE(talvox::test::WaitUntil([&] {
      std::unique_lock<PCriticalSection> lock(mutex);
      return ids.size() == 4;
    }));
    for (pid_t id : ids)
      EXPECT_TRUE(talvox::test::WaitUntilBlockedIn(id, {SYS_futex}));
    {
      std::unique_lock<PCriticalSection> lock(mutex);
      open = true;
    }
    go.notify_all();
    for (auto& waiter : waiters)
      waiter.join();
  })) << "a waiter was left waiting";

  // With nobody to notify, a wait ends by its time, not before, and holds the lock again.
  PCriticalSection mutex;
  ptlib_detail::TimedCondition never;
  std::unique_lock<PCriticalSection> lock(mutex);
  const auto start = std::chrono::steady_clock::now();
  const bool met = ptlib_detail::ClockWaitUntil(never, lock, PClock::TickMilliseconds() + 40,
                                                [] { return false; });
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(met);
  EXPECT_GE(waited, 39ms);
  EXPECT_LT(waited, 5000ms);
  EXPECT_TRUE(lock.owns_lock());
}

}  // namespace
