#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>
#include <thread>

#include "ptlib/mutex.h"
#include "ptlib/thread.h"
#include "support/manual_clock.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

class Runner : public PObject {
  PCLASSINFO(Runner, PObject);

public:
  std::atomic<int> runs{0};
  std::atomic<INT> lastParam{0};
  std::atomic<PThread*> seenCurrent{nullptr};
  PString osName;
  PSyncPoint release;
  bool waitForRelease = false;

  PDECLARE_NOTIFIER(PThread, Runner, Body) {
    seenCurrent = PThread::Current();
    lastParam = extra;
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    osName = name;
    if (waitForRelease)
      release.Wait();
    ++runs;
    (void)note;
  }
  PNotifier Notifier() { return PCREATE_NOTIFIER(Body); }
};

TEST(PThreadTest, CreateSuspendedResumeAndRestart) {
  Runner r;
  PThread* t = PThread::Create(r.Notifier(), 42, PThread::NoAutoDeleteThread,
                               PThread::NormalPriority, "Worker:%x", 65536, FALSE);
  EXPECT_TRUE(t->IsSuspended());
  EXPECT_FALSE(t->IsTerminated());
  EXPECT_EQ(r.runs, 0);
  t->Resume();
  ASSERT_TRUE(t->WaitForTermination(PTimeInterval(5000)));
  EXPECT_EQ(r.runs, 1);
  EXPECT_EQ(r.lastParam, 42);
  EXPECT_EQ(r.seenCurrent.load(), t);
  EXPECT_TRUE(t->IsTerminated());

  t->Restart();
  ASSERT_TRUE(t->WaitForTermination(PTimeInterval(5000)));
  EXPECT_EQ(r.runs, 2);
  t->Resume();  // a terminated thread is not started again by Resume
  delete t;
  EXPECT_EQ(r.runs, 2);
}

TEST(PThreadTest, NamesAreKeptWholeButCutForTheSystem) {
  Runner r;
  PThread* t = PThread::Create(r.Notifier(), 0, PThread::NoAutoDeleteThread,
                               PThread::NormalPriority, "RegistrationRefresh:%x", 0x10000, TRUE);
  ASSERT_TRUE(t->WaitForTermination(PTimeInterval(5000)));
  char hex[32];
  std::snprintf(hex, sizeof(hex), "%lx",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(t)));
  EXPECT_EQ(t->GetThreadName(), PString("RegistrationRefresh:") + hex);
  EXPECT_EQ(r.osName, "RegistrationRef");
  delete t;
}

TEST(PThreadTest, WaitForTerminationTimesOutWhileRunning) {
  Runner r;
  r.waitForRelease = true;
  PThread* t = PThread::Create(r.Notifier(), 0, PThread::NoAutoDeleteThread);
  EXPECT_FALSE(t->WaitForTermination(PTimeInterval(30)));
  EXPECT_FALSE(t->IsTerminated());
  r.release.Signal();
  EXPECT_TRUE(t->WaitForTermination(PTimeInterval(5000)));
  delete t;
}

TEST(PThreadTest, DeletingARunningThreadWaitsForIt) {
  Runner r;
  r.waitForRelease = true;
  PThread* t = PThread::Create(r.Notifier(), 0, PThread::NoAutoDeleteThread);
  std::thread releaser([&] {
    PThread::Sleep(30);
    r.release.Signal();
  });
  delete t;  // returns once the body has finished with the notifier
  EXPECT_EQ(r.runs, 1);
  releaser.join();

  delete PThread::Create(r.Notifier(), 0, PThread::NoAutoDeleteThread, PThread::NormalPriority, "",
                         0, FALSE);
  EXPECT_EQ(r.runs, 1);  // never started: nothing to wait for
}

class CountedThread : public PThread {
  PCLASSINFO(CountedThread, PThread);

public:
  CountedThread(std::atomic<int>* deaths, PSyncPoint* done)
      : PThread(0, AutoDeleteThread), deaths_(deaths), done_(done) {}
  ~CountedThread() override {
    ++*deaths_;
    done_->Signal();
  }
  void Main() override {}

private:
  std::atomic<int>* deaths_;
  PSyncPoint* done_;
};

TEST(PThreadTest, AutoDeleteThreadDeletesItselfOnce) {
  std::atomic<int> deaths{0};
  PSyncPoint done;
  (new CountedThread(&deaths, &done))->Resume();
  ASSERT_TRUE(done.Wait(PTimeInterval(5000)));
  ASSERT_TRUE(talvox::test::WaitUntil([&] { return deaths >= 1; }));
  PThread::Sleep(20);  // room for a second deletion
  EXPECT_EQ(deaths, 1);
}

// An owner that stops waiting lets go of its thread: a running one deletes itself when it ends,
// one that has already ended stays the owner's to delete (nothing leaks either way).
class ReleasedThread : public PThread {
  PCLASSINFO(ReleasedThread, PThread);

public:
  ReleasedThread(std::atomic<int>* deaths, PSyncPoint* release, PSyncPoint* done)
      : PThread(0, NoAutoDeleteThread), deaths_(deaths), release_(release), done_(done) {}
  ~ReleasedThread() override {
    ++*deaths_;
    done_->Signal();
  }
  void Main() override {
    if (release_ != nullptr)
      release_->Wait();
  }

private:
  std::atomic<int>* deaths_;
  PSyncPoint* release_;
  PSyncPoint* done_;
};

TEST(PThreadTest, LettingGoOfAThreadAnswersWhoDeletesIt) {
  std::atomic<int> deaths{0};
  PSyncPoint release, done;
  PThread* running = new ReleasedThread(&deaths, &release, &done);
  running->Resume();
  EXPECT_TRUE(running->SetAutoDelete(PThread::AutoDeleteThread));
  release.Signal();
  ASSERT_TRUE(done.Wait(PTimeInterval(5000)));
  EXPECT_EQ(deaths, 1);

  PThread* ended = new ReleasedThread(&deaths, nullptr, &done);
  ended->Resume();
  ASSERT_TRUE(ended->WaitForTermination(PTimeInterval(5000)));
  EXPECT_FALSE(ended->SetAutoDelete(PThread::AutoDeleteThread));
  EXPECT_FALSE(ended->IsAutoDelete());
  EXPECT_EQ(deaths, 1);
  delete ended;
  EXPECT_EQ(deaths, 2);
}

// The one stop rule, case by case: who deletes the object, whether the owner waited, and that
// the owner's pointer is gone in every case. The stop waits on the process clock, held still
// here: a thread that ends at once is waited for however long that takes, and the clock is moved
// on only for a thread that outlives the stop's wait.
TEST(PThreadTest, StopReleaseLeavesNoObjectBehindAndNeverDeletesARunningThread) {
  struct Case {
    const char* name;
    bool start, endsAtOnce;
    PThreadStop::Policy policy;
    PThreadStop::Result expected;
  };
  const Case cases[] = {
      {"never started", false, false, PThreadStop::LeaveRunning, PThreadStop::Ended},
      {"ends in time", true, true, PThreadStop::LeaveRunning, PThreadStop::Ended},
      {"outlives the wait", true, false, PThreadStop::LeaveRunning, PThreadStop::LeftRunning},
      {"waited on", true, false, PThreadStop::WaitOn, PThreadStop::Ended},
  };
  talvox::test::ManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    talvox::test::TraceCapture trace(1);
    std::atomic<int> deaths{0};
    PSyncPoint release, done;
    PThread* thread = new ReleasedThread(&deaths, c.endsAtOnce ? nullptr : &release, &done);
    if (c.start)
      thread->Resume();
    // A thread waited on ends once the stop has waited past its time, and not before.
    std::atomic<PInt64> releasedAt{-1};
    const PInt64 begin = PClock::TickMilliseconds();
    if (c.policy == PThreadStop::WaitOn)
      trace.OnLine("still waiting for it", [&] {
        releasedAt = PClock::TickMilliseconds() - begin;
        release.Signal();
      });
    std::atomic<bool> returned{false};
    std::thread mover([&] {
      if (c.start && !c.endsAtOnce)
        talvox::test::WaitUntil([&] {
          clock.Advance(10);
          return returned.load();
        });
    });
    PThreadStop stop;
    stop.wait = PTimeInterval(50);
    stop.policy = c.policy;
    stop.what = "Test thread";
    EXPECT_EQ(stop.Release(thread), c.expected);
    returned = true;
    mover.join();
    EXPECT_EQ(thread, nullptr);
    if (c.policy == PThreadStop::WaitOn) {
      EXPECT_GE(releasedAt.load(), 50);
    }
    if (c.expected == PThreadStop::LeftRunning) {
      EXPECT_EQ(deaths, 0);  // still running: not deleted under it
      release.Signal();
      ASSERT_TRUE(done.Wait(PTimeInterval(5000)));
    }
    EXPECT_EQ(deaths, 1);
  }
}

// A thread letting go of itself cannot wait for itself: it deletes itself when it returns.
TEST(PThreadTest, StopReleaseOnTheThreadItselfLeavesTheObjectToTheThread) {
  std::atomic<int> deaths{0};
  PSyncPoint done;
  std::atomic<PThreadStop::Result> result{PThreadStop::None};

  class SelfStopping : public ReleasedThread {
  public:
    SelfStopping(std::atomic<int>* deaths, PSyncPoint* done,
                 std::atomic<PThreadStop::Result>* result)
        : ReleasedThread(deaths, nullptr, done), result_(result) {}
    PThread* self = nullptr;
    void Main() override { *result_ = PThreadStop().Release(self); }

  private:
    std::atomic<PThreadStop::Result>* result_;
  };
  auto* thread = new SelfStopping(&deaths, &done, &result);
  thread->self = thread;
  thread->Resume();
  ASSERT_TRUE(done.Wait(PTimeInterval(5000)));
  EXPECT_EQ(result, PThreadStop::OwnThread);
  EXPECT_EQ(deaths, 1);
}

TEST(PThreadTest, CurrentOfAForeignThreadIsStable) {
  PThread* a = nullptr;
  PThread* b = nullptr;
  std::thread([&] {
    a = PThread::Current();
    b = PThread::Current();
  }).join();
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(a, b);
}

}  // namespace
