// The program ended from outside, as a desktop and a terminal end it: SIGTERM (`kill`, the
// session's or the system's stop), SIGINT (Ctrl-C) and SIGHUP (a closed terminal) each end a
// registered program as its own close does: its contact is taken back from the registrar, it
// ends with status 0, and what the session changed (the window's place, the number dialled)
// is in its hive for the next start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "engine/settings.h"
#include "interop/support/kamailio_registrar.h"
#include "support/wait.h"
#include "system/support/talvox_instance.h"
#include "system/support/x_desktop.h"

namespace {

using namespace std::chrono_literals;
using systest::TalvoxInstance;
using systest::XDesktop;
using systest::XRect;
using talvox::test::WaitUntil;

TEST(EndSignals, EachEndsARegisteredProgramAsItsCloseDoes) {
  XDesktop desktop;
  std::string error;
  ASSERT_TRUE(desktop.Start(error)) << error;
  interop::KamailioRegistrar registrar;
  ASSERT_TRUE(registrar.Start({}, error)) << error;

  const struct {
    int number;
    const char* name;
    int x;  // where the user moves the window
  } rows[] = {{SIGTERM, "SIGTERM", 420}, {SIGINT, "SIGINT", 460}, {SIGHUP, "SIGHUP", 500}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TalvoxInstance talvox{row.name};
    talvox.SetDisplay(desktop.Display());
    ASSERT_TRUE(talvox.SetAccount(registrar.HostPort(), "alice", "secret"));
    talvox.SetInteger("Main", "WindowLeft", 100);
    talvox.SetInteger("Main", "WindowTop", 100);
    ASSERT_TRUE(talvox.Start(error)) << error;
    ASSERT_TRUE(talvox.WaitOnline()) << talvox.Trace() << talvox.Log();
    ASSERT_TRUE(WaitUntil([&] { return registrar.IsBound("alice"); }, 10s))
        << registrar.DumpLocations();
    const XDesktop::Window main = desktop.WaitWindow("Ambrel");
    ASSERT_NE(main, 0u) << talvox.Log();

    // The session: the window moved, a number dialled (the registrar knows no such user).
    const XRect moved = desktop.Move(main, row.x, 260, {100, 100});
    ASSERT_TRUE(moved.x != 100 || moved.y != 100) << moved.Text();
    EXPECT_EQ(talvox.Send("CALL 5550123"), "0");
    ASSERT_TRUE(talvox.WaitTraced("Cleared call with")) << talvox.Trace();

    ASSERT_EQ(::kill(talvox.Pid(), row.number), 0);
    EXPECT_EQ(talvox.Wait(20s), 0) << talvox.Log() << talvox.Trace();
    EXPECT_TRUE(talvox.Traced(std::string(row.name) + ": the program ends as its close does"))
        << talvox.Trace();
    EXPECT_FALSE(registrar.IsBound("alice")) << registrar.DumpLocations();
    EXPECT_EQ(talvox.GetString("Recent Calls", "1"), "5550123");
    int left = 0, top = 0;
    talvox.WithHive([&] {
      left = Settings::Instance()->GetWindowLeft();
      top = Settings::Instance()->GetWindowTop();
    });
    EXPECT_EQ(left, moved.x) << "moved to " << moved.Text();
    EXPECT_EQ(top, moved.y) << "moved to " << moved.Text();
  }
}

// The trace file on a disk that hangs: a FIFO whose reader never reads, so that the trace's
// writer waits in write(2) once the pipe is full, as on an NFS mount gone. The phone works on,
// and SIGTERM still ends it within the exit's 5 s, its contact taken back from the registrar.
// The trace is not read while the program runs: that would wait for the FIFO too.
TEST(EndSignals, ATraceFileWhoseDiskHangsHoldsUpNoEnd) {
  interop::KamailioRegistrar registrar;
  std::string error;
  ASSERT_TRUE(registrar.Start({}, error)) << error;
  TalvoxInstance talvox{"hanging-trace"};
  ASSERT_TRUE(talvox.SetAccount(registrar.HostPort(), "alice", "secret"));
  ASSERT_EQ(::mkdir(talvox.File("state/talvox").c_str(), 0700), 0);
  const std::string fifo = talvox.File("state/talvox/trace.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ::fcntl(reader, F_SETPIPE_SZ, 4096);  // full after the first lines of the start
  ASSERT_TRUE(talvox.Start(error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return registrar.IsBound("alice"); }, 15s))
      << registrar.DumpLocations() << talvox.Log();
  ASSERT_TRUE(WaitUntil([&] {
    return talvox.ThreadBlockedIn("Trace writer", {SYS_write, SYS_writev});
  })) << "the trace's writer never waited for the FIFO";

  ASSERT_EQ(::kill(talvox.Pid(), SIGTERM), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(talvox.Wait(15s), 0) << talvox.Log();
  EXPECT_LT(talvox::test::MsSince(start), 5000);
  EXPECT_FALSE(registrar.IsBound("alice")) << registrar.DumpLocations();
  ::close(reader);
}

}  // namespace
