// Thread priorities reach the scheduler: the raised ones take the real-time class where the
// process may (at most the priority its limit allows, else the lowest nice value it may), the
// lowered ones a higher nice value, and SetPriority changes a running thread, also one PThread
// did not start.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ptlib/mutex.h"
#include "ptlib/thread.h"
#include "support/run_program.h"

namespace {

// How the calling thread is scheduled.
struct Scheduled {
  int policy = SCHED_OTHER;
  bool resetOnFork = false;
  int realTime = 0;
  int nice = 0;
};

Scheduled Self() {
  Scheduled seen;
  const int policy = sched_getscheduler(0);
  seen.policy = policy & ~SCHED_RESET_ON_FORK;
  seen.resetOnFork = (policy & SCHED_RESET_ON_FORK) != 0;
  sched_param param{};
  sched_getparam(0, &param);
  seen.realTime = param.sched_priority;
  seen.nice = getpriority(PRIO_PROCESS, id_t(gettid()));
  return seen;
}

// What this process may ask for, tried on a thread of its own: the real-time class, and the
// lowest nice value from -10 up. The tests' expectations follow from it, so that they hold for
// root and for an ordinary user alike.
struct Allowed {
  bool realTime = false;
  int lowestNice = 0;
};

Allowed Probe() {
  Allowed allowed;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = 2;
    allowed.realTime = sched_setscheduler(0, SCHED_RR, &param) == 0;
    param.sched_priority = 0;
    sched_setscheduler(0, SCHED_OTHER, &param);
    allowed.lowestNice = getpriority(PRIO_PROCESS, id_t(gettid()));
    for (int nice = -10; nice < allowed.lowestNice; ++nice)
      if (setpriority(PRIO_PROCESS, id_t(gettid()), nice) == 0) {
        allowed.lowestNice = nice;
        break;
      }
  }).join();
  return allowed;
}

// A thread that runs `body` between two steps of the test.
class Stepped : public PThread {
  PCLASSINFO(Stepped, PThread);

public:
  Stepped(Priority priority, std::function<void()> body)
      : PThread(65536, NoAutoDeleteThread, priority, "Stepped"), body(std::move(body)) {}
  void Main() override { body(); }

private:
  std::function<void()> body;
};

// How a thread of that priority is scheduled, and a thread of normal priority it starts.
std::pair<Scheduled, Scheduled> StartedAt(PThread::Priority priority) {
  Scheduled seen, child;
  Stepped thread(priority, [&] {
    seen = Self();
    Stepped started(PThread::NormalPriority, [&] { child = Self(); });
    started.Resume();
    started.WaitForTermination();
  });
  thread.Resume();
  thread.WaitForTermination();
  return {seen, child};
}

struct Row {
  PThread::Priority priority;
  int realTime;  // when the process may take the real-time class
  int nice;      // otherwise, and for the lowered ones
};

TEST(PThreadPriority, EachPriorityReachesTheScheduler) {
  const Allowed allowed = Probe();
  const int base = Self().nice;
  const Row rows[] = {
      {PThread::LowestPriority, 0, 10},   {PThread::LowPriority, 0, 5},
      {PThread::NormalPriority, 0, base}, {PThread::HighPriority, 1, -5},
      {PThread::HighestPriority, 2, -10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.priority));
    const auto [seen, child] = StartedAt(row.priority);
    if (row.realTime > 0 && allowed.realTime) {
      EXPECT_EQ(seen.policy, SCHED_RR);
      EXPECT_EQ(seen.realTime, row.realTime);
    } else {
      EXPECT_EQ(seen.policy, SCHED_OTHER);
      // A raised thread gets what the limit allows; a thread may always lower itself.
      const int expected =
          row.nice < base ? std::min(base, std::max(row.nice, allowed.lowestNice)) : row.nice;
      EXPECT_EQ(seen.nice, expected);
    }
    // A program started from such a thread must not inherit its class or nice value, nor may a
    // thread it starts: a real-time one's loop must wait in every round, which no thread of
    // normal priority promises.
    EXPECT_EQ(seen.resetOnFork, row.priority != PThread::NormalPriority);
    EXPECT_EQ(child.policy, SCHED_OTHER);
    if (row.nice < 0) {
      EXPECT_GE(child.nice, 0);
    }
  }
}

TEST(PThreadPriority, SetPriorityChangesARunningThreadAndAForeignOne) {
  const Allowed allowed = Probe();
  const int base = Self().nice;
  auto raised = [&](const Scheduled& seen) {
    return allowed.realTime ? seen.policy == SCHED_RR && seen.realTime == 2
                            : seen.nice == std::min(base, std::max(-10, allowed.lowestNice));
  };
  auto normal = [&](const Scheduled& seen) {
    return seen.policy == SCHED_OTHER && seen.nice == std::max(0, allowed.lowestNice);
  };

  // Started at normal priority, raised and lowered again from outside while it runs.
  PSyncPoint changed, looked;
  Scheduled first, second;
  Stepped thread(PThread::NormalPriority, [&] {
    changed.Wait();
    first = Self();
    looked.Signal();
    changed.Wait();
    second = Self();
  });
  thread.Resume();
  thread.SetPriority(PThread::HighestPriority);
  changed.Signal();
  looked.Wait();
  thread.SetPriority(PThread::NormalPriority);
  changed.Signal();
  thread.WaitForTermination();
  EXPECT_TRUE(raised(first)) << first.policy << " " << first.realTime << " " << first.nice;
  EXPECT_TRUE(normal(second)) << second.policy << " " << second.nice;

  // A thread PThread did not start, through the object Current makes for it.
  std::thread([&] {
    PThread::Current()->SetPriority(PThread::HighestPriority);
    const Scheduled up = Self();
    EXPECT_TRUE(raised(up)) << up.policy << " " << up.realTime << " " << up.nice;
    PThread::Current()->SetPriority(PThread::NormalPriority);
    EXPECT_TRUE(normal(Self()));
  }).join();
}

// The child's side of the test below: with RLIMIT_RTPRIO set to `limit` and without the
// privilege that ignores it, what a high and a highest thread get, as one line on the output.
void ReportUnderRealTimeLimit(int limit, bool standIn) {
  // Above the hard limit only with privilege (root's CAP_SYS_RESOURCE). The kernel's stand-in
  // keeps the limit itself.
  const rlimit rtprio{rlim_t(limit), rlim_t(limit)};
  if (!standIn && setrlimit(RLIMIT_RTPRIO, &rtprio) != 0) {
    std::printf("scheduling: beyond this process's hard limit\n");
    return;
  }
  // CAP_SYS_NICE lets a thread past the limit (root has it): dropped for good in this process.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  const unsigned word = CAP_SYS_NICE / 32, bit = 1u << (CAP_SYS_NICE % 32);
  if (syscall(SYS_capget, &header, caps) != 0) {
    std::printf("scheduling: could not read the capabilities\n");
    return;
  }
  caps[word].effective &= ~bit;
  caps[word].permitted &= ~bit;
  caps[word].inheritable &= ~bit;
  if (!standIn && syscall(SYS_capset, &header, caps) != 0) {
    std::printf("scheduling: could not drop CAP_SYS_NICE\n");
    return;
  }
  const Scheduled high = StartedAt(PThread::HighPriority).first;
  const Scheduled highest = StartedAt(PThread::HighestPriority).first;
  std::printf("scheduling: %d %d %d %d %d %d\n", high.policy, high.realTime, high.nice,
              highest.policy, highest.realTime, highest.nice);
}

// A user whose limit allows real-time priorities below the ones asked for (a limits.conf line
// "rtprio 1") gets the highest it allows for each raised thread: the highest threads never fall
// below the high ones. Tried in a child process of its own (this program again, running this
// test only), which keeps the limit and the dropped privilege to itself. Where this process may
// not set the limit (a hard limit below it, as for root without CAP_SYS_RESOURCE), the child
// runs on a stand-in for the kernel's rule instead (rtprio_shim/rtprio_shim.c).
TEST(PThreadPriority, ARealTimeLimitBelowTheAskedPriorityGivesTheHighestItAllows) {
  const char* const kChild = "TALVOX_TEST_RTPRIO_LIMIT";
  const char* const kStandIn = "TALVOX_TEST_RTPRIO_STAND_IN";
  if (const char* limit = std::getenv(kChild)) {
    ReportUnderRealTimeLimit(std::atoi(limit), std::getenv(kStandIn) != nullptr);
    return;
  }
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();

  struct Limit {
    int limit;
    int high, highest;  // real-time priorities; 0: the ordinary class
  } const rows[] = {{1, 1, 1}, {2, 1, 2}, {0, 0, 0}};
  for (const Limit& row : rows) {
    SCOPED_TRACE(row.limit);
    const std::vector<std::string> argv = {std::string(self, size_t(length)),
                                           "--gtest_filter=PThreadPriority." + test};
    talvox::test::ProgramResult child =
        talvox::test::RunProgram(argv, {{kChild, std::to_string(row.limit)}});
    if (child.output.find("beyond this process's hard limit") != std::string::npos) {
      SCOPED_TRACE("on the kernel's stand-in");
      child = talvox::test::RunProgram(argv, {{kChild, std::to_string(row.limit)},
                                              {kStandIn, "1"},
                                              {"LD_PRELOAD", TALVOX_RTPRIO_SHIM}});
    }
    ASSERT_TRUE(child.started && child.exitCode == 0) << child.output;
    const size_t at = child.output.find("scheduling: ");
    ASSERT_NE(at, std::string::npos) << child.output;
    std::istringstream line(child.output.substr(at + 12));
    Scheduled high, highest;
    ASSERT_TRUE(line >> high.policy >> high.realTime >> high.nice >> highest.policy >>
                highest.realTime >> highest.nice)
        << child.output;
    EXPECT_EQ(high.policy, row.high > 0 ? SCHED_RR : SCHED_OTHER);
    EXPECT_EQ(high.realTime, row.high);
    EXPECT_EQ(highest.policy, row.highest > 0 ? SCHED_RR : SCHED_OTHER);
    EXPECT_EQ(highest.realTime, row.highest);
    if (row.highest == 0) {
      EXPECT_LE(highest.nice, high.nice);
    }
  }
}

}  // namespace
