// Closing the window and starting the program again at once, on a real X server: the new start
// finds the number just dialled in its list and its window where the user had moved the closing
// one. The closing instance stores them before anything of it lets a new start run: here its
// store is held up (the test holds the settings file's write lock, as a slow disk or another
// writer would) while the new start is made, and the new start waits for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "gui/main/mainstore.h"
#include "interop/support/peer_process.h"
#include "platform/controlsocket.h"
#include "support/scoped_env.h"
#include "support/wait.h"
#include "system/support/talvox_instance.h"
#include "system/support/x_desktop.h"

namespace {

using namespace std::chrono_literals;
using systest::TalvoxInstance;
using systest::XDesktop;
using systest::XRect;
using talvox::test::WaitUntil;

// The settings file's write lock, held by the test while it lives.
class HeldWriteLock {
public:
  explicit HeldWriteLock(const std::string& path)
      : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    held = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
  }
  ~HeldWriteLock() { Release(); }
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;
  bool Held() const { return held; }
  void Release() {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }

private:
  int fd;
  bool held = false;
};

// Counts the openings of a file, by any process, from now on.
class Openings {
public:
  explicit Openings(const std::string& path) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    watching = fd >= 0 && ::inotify_add_watch(fd, path.c_str(), IN_OPEN) >= 0;
  }
  ~Openings() {
    if (fd >= 0)
      ::close(fd);
  }
  Openings(const Openings&) = delete;
  Openings& operator=(const Openings&) = delete;
  bool Watching() const { return watching; }
  size_t Count() {
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      for (ssize_t at = 0; at < n;
           at +=
           ssize_t(sizeof(inotify_event) + reinterpret_cast<inotify_event*>(buffer + at)->len))
        ++count;
    return count;
  }

private:
  int fd;
  bool watching = false;
  size_t count = 0;
};

// The single-instance lock file of the instance's program.
std::string InstanceLock(const TalvoxInstance& talvox) {
  talvox::test::ScopedEnv runtime("XDG_RUNTIME_DIR", talvox.RuntimeFolder().c_str());
  return InstanceLockPath(talvox.Program());
}

TEST(ClosingSaves, ANewStartRightAfterClosingHasTheNumberAndThePlace) {
  XDesktop desktop;
  std::string error;
  ASSERT_TRUE(desktop.Start(error)) << error;
  TalvoxInstance talvox{"closing"};
  talvox.SetDisplay(desktop.Display());
  // An account at a port where nothing listens: no dialog stands in front of the window.
  ASSERT_TRUE(talvox.SetAccount("127.0.0.1:9", "alice", "secret"));
  talvox.SetInteger("Main", "WindowLeft", 100);
  talvox.SetInteger("Main", "WindowTop", 100);
  ASSERT_TRUE(talvox.Start(error)) << error;
  const XDesktop::Window main = desktop.WaitWindow("Ambrel");
  ASSERT_NE(main, 0u) << talvox.Log();

  // The user moves the window and dials a number (refused: the phone is not registered).
  const XRect moved = desktop.Move(main, 420, 260, {100, 100});
  ASSERT_TRUE(moved.x != 100 || moved.y != 100) << moved.Text();
  EXPECT_EQ(talvox.Send("CALL 5550123"), "0");
  ASSERT_TRUE(talvox.WaitTraced("Set detailed status: Not registered")) << talvox.Trace();

  // Closed while its store is held up, and started again at once.
  HeldWriteLock lock(talvox.File("user.reg.lock"));
  ASSERT_TRUE(lock.Held());
  ASSERT_EQ(talvox.Send(talvox::platform::ControlNotification("Corrib_Close")), "0");
  // Once its sockets are closed nothing answers a new start, which then waits for the
  // instance's lock.
  ASSERT_TRUE(WaitUntil([&] { return talvox.Count("PhoneAPI\tThread Finished") == 2; }, 15s))
      << talvox.Trace();
  Openings lockOpenings(InstanceLock(talvox));
  ASSERT_TRUE(lockOpenings.Watching());
  interop::PeerProcess again;
  ASSERT_TRUE(talvox.StartAgain(again, "again", error)) << error;
  auto againTraced = [&](const std::string& text) {
    return talvox.TraceOf("again").find(text) != std::string::npos;
  };
  // The new start finds the lock held and its holder silent, and asks for the lock again: it
  // waits. One that did not wait would go on to read the settings and show its status.
  ASSERT_TRUE(
      WaitUntil([&] { return lockOpenings.Count() >= 2 || againTraced("Set status:"); }, 20s))
      << again.ReadLog();
  lock.Release();
  EXPECT_EQ(talvox.Wait(20s), 0) << talvox.Log();

  ASSERT_TRUE(WaitUntil([&] { return againTraced("Set status:"); }, 20s))
      << again.ReadLog() << talvox.TraceOf("again");
  const XDesktop::Window next = desktop.WaitWindow("Ambrel");
  ASSERT_NE(next, 0u);
  XRect place;
  EXPECT_TRUE(WaitUntil(
      [&] {
        place = desktop.Frame(next);
        return place.x == moved.x && place.y == moved.y;
      },
      5s))
      << place.Text() << ", closed at " << moved.Text();

  // Its list, stored again when it closes, still holds the number.
  EXPECT_EQ(talvox.Send(talvox::platform::ControlNotification("Corrib_Close")), "0");
  EXPECT_EQ(again.Wait(20s), 0) << again.ReadLog();
  EXPECT_EQ(talvox.GetString("Recent Calls", "1"), "5550123");
}

}  // namespace
