// The program's life as a user sees it: the first start with an account already stored
// registers with kamailio and says so on the status line; a second start only brings the first
// forward and ends; closing unregisters (the binding is gone) and ends the process with code 0.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "interop/support/kamailio_registrar.h"
#include "support/run_program.h"
#include "support/wait.h"
#include "system/support/talvox_instance.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::WaitUntil;

bool Bound(const interop::KamailioRegistrar& registrar, const std::string& user) {
  return registrar.IsBound(user);
}

TEST(ProgramLife, RegistersComesForwardOnASecondStartAndUnregistersOnClose) {
  interop::KamailioRegistrar registrar;
  std::string error;
  ASSERT_TRUE(registrar.Start({}, error)) << error;
  systest::TalvoxInstance talvox;
  ASSERT_TRUE(talvox.SetAccount(registrar.HostPort(), "alice", "secret"));
  ASSERT_TRUE(talvox.Start(error)) << error;
  ASSERT_TRUE(talvox.WaitOnline()) << talvox.Trace() << talvox.Log();
  EXPECT_TRUE(WaitUntil([&] { return Bound(registrar, "alice"); }, 5s))
      << registrar.DumpLocations();

  // A second start with the same environment ends at once and brings the first forward.
  const auto second = talvox::test::RunProgram({TALVOX_PROGRAM},
                                               {{"TALVOX_REGISTRY_DIR", talvox.Dir()},
                                                {"XDG_STATE_HOME", talvox.File("state")},
                                                {"XDG_RUNTIME_DIR", talvox.File("runtime")},
                                                {"XDG_CONFIG_HOME", talvox.File("config")},
                                                {"QT_QPA_PLATFORM", "offscreen"}},
                                               5s);
  EXPECT_FALSE(second.timedOut);
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_TRUE(talvox.WaitTraced("Main\tBringToFront()", 5s));
  EXPECT_TRUE(talvox.IsRunning());

  const auto closing = std::chrono::steady_clock::now();
  EXPECT_EQ(talvox.Close(5s), 0) << talvox.Log();
  EXPECT_LE(std::chrono::steady_clock::now() - closing, 5s);
  EXPECT_FALSE(Bound(registrar, "alice")) << registrar.DumpLocations();
}

}  // namespace
