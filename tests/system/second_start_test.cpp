// Starting the program while it runs, as a user does from the menu: the start reaches the
// running instance of the same program file (a copy installed elsewhere is another program and
// is left alone), and a start right after closing the window, while the closing instance still
// waits for an un-registration the registrar does not answer, gets a window of its own that
// registers once the registrar is back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

#include "gui/main/mainstore.h"
#include "interop/support/kamailio_registrar.h"
#include "interop/support/peer_process.h"
#include "platform/controlsocket.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/wait.h"
#include "system/support/talvox_instance.h"

namespace {

using namespace std::chrono_literals;
using systest::TalvoxInstance;
using talvox::test::WaitUntil;

// The socket through which a later start reaches the instance of this program file.
std::string InstanceSocket(const TalvoxInstance& talvox, const std::string& program) {
  talvox::test::ScopedEnv runtime("XDG_RUNTIME_DIR", talvox.RuntimeFolder().c_str());
  return InstanceSocketPath(program);
}

// Two copies of the program run for the same user, each with its own hive; the second one's
// next start brings that one forward, never the copy that happens to serve the user's control
// socket.
TEST(SecondStart, ReachesTheInstanceOfTheSameProgramFile) {
  std::string error;
  TalvoxInstance first("first");
  ASSERT_TRUE(first.SetAccount("127.0.0.1:9", "alice", "secret"));  // no registrar there
  ASSERT_TRUE(first.Start(error)) << error;
  ASSERT_TRUE(
      WaitUntil([&] { return ::access(first.ControlSocketPath().c_str(), F_OK) == 0; }, 15s))
      << first.Trace();

  TalvoxInstance copy("copy");
  ASSERT_TRUE(copy.SetAccount("127.0.0.1:9", "bob", "secret"));
  ASSERT_TRUE(copy.RunFromCopy(error)) << error;
  copy.SetRuntimeFolder(first.RuntimeFolder());
  ASSERT_TRUE(copy.Start(error)) << error;
  // Its sockets are served once it has found the user's control socket taken.
  ASSERT_TRUE(copy.WaitTraced("PhoneAPI\tNo control socket: another instance serves"))
      << copy.Trace();

  const auto again = talvox::test::RunProgram({copy.ProgramFolder() + "/talvox"},
                                              {{"TALVOX_REGISTRY_DIR", copy.Dir()},
                                               {"XDG_STATE_HOME", copy.File("again")},
                                               {"XDG_RUNTIME_DIR", copy.RuntimeFolder()},
                                               {"XDG_CONFIG_HOME", copy.File("config")},
                                               {"QT_QPA_PLATFORM", "offscreen"}},
                                              10s);
  EXPECT_FALSE(again.timedOut);
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_TRUE(copy.WaitTraced("Main\tBringToFront()", 5s)) << copy.Trace();
  EXPECT_FALSE(first.Traced("Main\tBringToFront()"));
  EXPECT_TRUE(first.IsRunning());
  EXPECT_TRUE(copy.IsRunning());
  // The first serves the user's control socket; the copy takes the close notice on its own.
  EXPECT_EQ(first.Close(), 0) << first.Log();
  const std::string copySocket = InstanceSocket(copy, copy.ProgramFolder() + "/talvox");
  std::string answer;
  EXPECT_TRUE(talvox::platform::SendControlPacket(
      copySocket, talvox::platform::ControlNotification("Corrib_Close"), 5000, answer, error))
      << error;
  EXPECT_EQ(copy.Wait(15s), 0) << copy.Log();
}

// The process is stopped (SIGSTOP) for a scope, and continued at its end or by Continue.
class Stopped {
public:
  explicit Stopped(int pid) : pid(pid), stopped(pid > 0 && ::kill(pid, SIGSTOP) == 0) {}
  ~Stopped() { Continue(); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  bool IsStopped() const { return stopped; }
  void Continue() {
    if (std::exchange(stopped, false))
      ::kill(pid, SIGCONT);
  }

private:
  int pid;
  bool stopped;
};

// The registrar stops answering; the user closes the window and starts the program again. The
// closing instance waits for the answer to its un-registration, at most a few seconds; it is
// held there (stopped) for as long as the new start takes, whatever the machine's load, so the
// new start always meets it. The new start runs with a window of its own, serves the control
// socket, and registers when the registrar answers again; the closing one then ends as usual.
TEST(SecondStart, RightAfterClosingWhileTheRegistrarIsSilentRunsAndRegisters) {
  interop::KamailioRegistrar registrar;
  std::string error;
  ASSERT_TRUE(registrar.Start({}, error)) << error;
  TalvoxInstance talvox;
  ASSERT_TRUE(talvox.SetAccount(registrar.HostPort(), "alice", "secret"));
  talvox.SetInteger("SIP", "RegistrarTimeToLive", 20000);
  talvox.SetInteger("SIP", "NonInviteTimeout", 4000);
  ASSERT_TRUE(talvox.Start(error)) << error;
  ASSERT_TRUE(talvox.WaitOnline()) << talvox.Trace() << talvox.Log();

  ASSERT_TRUE(registrar.Pause());
  ASSERT_EQ(talvox.Send(talvox::platform::ControlNotification("Corrib_Close")), "0");
  // The window is gone and the instance is unregistering, its answer held by the silent
  // registrar.
  ASSERT_TRUE(talvox.WaitTraced("SetRegistrationState() State = 2")) << talvox.Trace();
  ASSERT_TRUE(talvox.WaitTraced("Main\tThe single-instance lock is free")) << talvox.Trace();
  Stopped closing(talvox.Pid());
  ASSERT_TRUE(closing.IsStopped());
  ASSERT_TRUE(talvox.IsRunning()) << talvox.Trace();
  ASSERT_FALSE(talvox.Traced("Uninitialize() Ended")) << talvox.Trace();

  // The user starts the program again.
  interop::PeerProcess again;
  ASSERT_TRUE(talvox.StartAgain(again, "again", error)) << error;
  auto againTraced = [&](const std::string& text) {
    return talvox.TraceOf("again").find(text) != std::string::npos;
  };
  ASSERT_TRUE(WaitUntil([&] { return againTraced("Set status:"); }, 15s))
      << again.ReadLog() << talvox.TraceOf("again");
  EXPECT_TRUE(again.IsRunning());
  EXPECT_TRUE(talvox.IsRunning()) << "the closing instance is still there";

  ASSERT_TRUE(registrar.Resume());
  EXPECT_TRUE(WaitUntil([&] { return againTraced("Set status: On-line"); }, 90s))
      << talvox.TraceOf("again");
  EXPECT_TRUE(WaitUntil([&] { return registrar.IsBound("alice"); }, 10s))
      << registrar.DumpLocations();
  // The closing one goes on and ends; the new one serves the control socket and closes as
  // usual.
  closing.Continue();
  EXPECT_EQ(talvox.Wait(20s), 0) << talvox.Log();
  EXPECT_FALSE(againTraced("PhoneAPI\tNo control socket")) << talvox.TraceOf("again");
  EXPECT_EQ(talvox.Send(talvox::platform::ControlNotification("Corrib_Close")), "0")
      << talvox.TraceOf("again");
  EXPECT_EQ(again.Wait(15s), 0) << again.ReadLog();
}

}  // namespace
