#include "gui/application.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/manual_clock.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using talvox::test::ManualClock;
using talvox::test::PumpUntil;
using talvox::test::TempDir;
using talvox::test::WaitUntil;

TEST(Application, NotificationNamesCarryBrandAndVersion) {
  EXPECT_EQ(ActivateMessageName(), "Corrib2.4.476Activate");
  EXPECT_EQ(CloseMessageName(), "Corrib_Close");
}

// One instance per lock file: the first takes it until it lets go, a later one finds it held,
// and a folder that is not the user's private one gives no rule at all.
TEST(Application, InstanceLockIsTakenOnceInAPrivateFolder) {
  TempDir dir{"instance"};
  const std::string folder = dir.File("talvox");
  const std::string lock = folder + "/Corrib2.4.476A87AEA18.lock";

  EXPECT_EQ(TakeInstanceLock(lock), InstanceLock::Taken);
  struct stat info;
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(TakeInstanceLock(lock), InstanceLock::HeldByAnother);
  EXPECT_EQ(TakeInstanceLock(folder + "/other.lock"), InstanceLock::Taken);

  // Let go (as a closing instance does), it is the next one's.
  ReleaseInstanceLock(lock);
  EXPECT_EQ(TakeInstanceLock(lock), InstanceLock::Taken);
  ReleaseInstanceLock(lock);

  EXPECT_EQ(TakeInstanceLock(""), InstanceLock::Unavailable);
  const std::string open = dir.File("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  EXPECT_EQ(TakeInstanceLock(open + "/x.lock"), InstanceLock::Unavailable);
  EXPECT_EQ(TakeInstanceLock(dir.File("missing/deeper/x.lock")), InstanceLock::Unavailable);
}

// A start that finds the lock held waits for it on the process clock: it takes the lock once
// the holder (here another descriptor of this process) lets go, or answers HeldByAnother when
// its time is up, not a moment before.
TEST(Application, WaitingForTheInstanceLockEndsWhenItIsFreeOrAtTheLimit) {
  TempDir dir{"instance"};
  const std::string lock = dir.File("talvox") + "/Corrib2.4.476A87AEA18.lock";
  ASSERT_EQ(TakeInstanceLock(lock), InstanceLock::Taken);
  ReleaseInstanceLock(lock);  // the folder and the file are there now
  const struct {
    const char* name;
    PInt64 freedAfter;  // ms on the clock; -1: never
    InstanceLock expected;
  } cases[] = {
      {"freed while waiting", 5000, InstanceLock::Taken},
      {"never freed", -1, InstanceLock::HeldByAnother},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    int holder = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const PInt64 begin = PClock::TickMilliseconds();
    std::atomic<PInt64> endedAt{-1};
    InstanceLock result = InstanceLock::Unavailable;
    std::thread waiter([&] {
      result = WaitForInstanceLock(lock, ClosingWaitMs);
      endedAt = PClock::TickMilliseconds() - begin;
    });
    if (c.freedAfter >= 0) {
      clock.Advance(c.freedAfter);
      ::close(std::exchange(holder, -1));
      // On to the waiter's next look, wherever it was: a look made just before the lock was
      // freed sets the one after from the clock as it then stands.
      EXPECT_TRUE(WaitUntil(
          [&] {
            clock.Advance(50);
            return endedAt.load() >= 0;
          },
          std::chrono::milliseconds(10000), std::chrono::milliseconds(20)));
    } else {
      // On in steps until the wait is over.
      EXPECT_TRUE(WaitUntil([&] {
        clock.Advance(50);
        return endedAt.load() >= 0;
      }));
    }
    if (endedAt.load() < 0 && holder >= 0)
      ::close(std::exchange(holder, -1));  // lets a waiter that missed its time end
    waiter.join();
    EXPECT_EQ(result, c.expected);
    if (c.freedAfter >= 0) {
      EXPECT_LT(endedAt.load(), ClosingWaitMs);
      ReleaseInstanceLock(lock);
    } else {
      EXPECT_GE(endedAt.load(), ClosingWaitMs);
    }
    if (holder >= 0)
      ::close(holder);
  }
}

// What asks the program to end from outside reaches the window through its loop: a signal
// through the pipe (SIGHUP here: however often it comes, it never ends this process at once),
// and the session manager's last word as a Quit event, which is taken before Qt would end every
// loop with it. Neither is a request to save.
TEST(Application, EndRequestsReachTheWindowThroughItsLoop) {
  talvox::test::TestApplication();
  std::vector<std::string> ends;
  int saves = 0;
  {
    EndRequests requests([&](const std::string& why) { ends.push_back(why); }, [&] { ++saves; });
    ASSERT_TRUE(requests.HearsSignals());
    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_TRUE(PumpUntil([&] { return ends.size() == 1; }));
    EXPECT_EQ(ends[0], "SIGHUP");

    QEvent quit(QEvent::Quit);
    QCoreApplication::sendEvent(qApp, &quit);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1], "The desktop session ends");
    // Qt's loops go on: one started now runs until it is left.
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&loop] { loop.exit(7); });
    EXPECT_EQ(loop.exec(), 7);
  }
  EXPECT_EQ(saves, 0);
}

}  // namespace
