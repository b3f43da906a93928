// A registrar that goes away while the phone is registered (kamailio granting 60 s, stopped right
// after the registration): the refresh the phone sends before the binding runs out goes
// unanswered, and once it is given up the window says the phone is not registered, not minutes
// later at the re-register timer's next period. With kamailio back (its location table empty),
// the phone registers again on the back-off of a failed registration: 30 s after the failure.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "interop/support/kamailio_registrar.h"
#include "support/wait.h"
#include "system/support/talvox_instance.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::WaitUntil;

TEST(RefreshLost, TheWindowSaysSoAndThePhoneRegistersAgainOnTheBackOff) {
  // Granted: kamailio's own lower bound of 60 s, below the program's 360 s.
  interop::KamailioRegistrar registrar;
  std::string error;
  ASSERT_TRUE(registrar.Start({}, error)) << error;
  systest::TalvoxInstance talvox;
  ASSERT_TRUE(talvox.SetAccount(registrar.HostPort(), "alice", "secret"));
  ASSERT_TRUE(talvox.Start(error)) << error;
  ASSERT_TRUE(talvox.WaitOnline()) << talvox.Trace() << talvox.Log();
  const std::string registered = "SetRegistrationState() State = 3";
  const std::string failed = "SetRegistrationState() State = 0";
  const std::string offline = "Main\tSet status: Off-line";
  const std::string tip = "Main\tTray tip: Ambrel\nNot registered";
  ASSERT_EQ(talvox.Count(registered), 1u);
  // What the start-up said before the registration.
  const size_t failedBefore = talvox.Count(failed);
  const size_t offlineBefore = talvox.Count(offline);
  const size_t tipBefore = talvox.Count(tip);

  registrar.Stop();
  // The refresh leaves at 9/10 of the granted 60 s, up to 5 s later, and is given up after the
  // program's time-out for requests other than INVITE (16 s).
  constexpr long long kRefreshGivenUpMs = (60 * 9 / 10 + 5 + 16) * 1000;
  ASSERT_TRUE(WaitUntil([&] { return talvox.Count(failed) > failedBefore; },
                        std::chrono::milliseconds(kRefreshGivenUpMs) + 15s))
      << talvox.Trace();
  const long long lost = talvox.TracedAt(failed, failedBefore + 1);
  EXPECT_LE(lost - talvox.TracedAt(registered), kRefreshGivenUpMs + 3000) << talvox.Trace();
  // The window says so as of any failed registration: the status lines and the tray tip.
  EXPECT_TRUE(WaitUntil([&] { return talvox.Count(offline) > offlineBefore; }, 5s))
      << talvox.Trace();
  EXPECT_TRUE(talvox.WaitTraced("Main\tSet detailed status: Server " + registrar.HostPort() +
                                    " does not answer. Trying again soon.",
                                5s))
      << talvox.Trace();
  EXPECT_TRUE(WaitUntil([&] { return talvox.Count(tip) > tipBefore; }, 5s)) << talvox.Trace();
  EXPECT_TRUE(talvox.Traced("SetRegistrationState() Registering again in 30 s")) << talvox.Trace();

  ASSERT_TRUE(registrar.Restart(error)) << error;
  // The next attempt 30 s after the failure; its answer comes at once.
  EXPECT_TRUE(WaitUntil([&] { return talvox.Count(registered) == 2; }, 45s)) << talvox.Trace();
  const long long again = talvox.TracedAt(registered, 2) - lost;
  EXPECT_GE(again, 29000) << talvox.Trace();
  EXPECT_LE(again, 35000) << talvox.Trace();
  EXPECT_TRUE(WaitUntil([&] { return talvox.Count("Main\tSet status: On-line") == 2; }, 5s))
      << talvox.Trace();
  EXPECT_TRUE(registrar.IsBound("alice")) << registrar.DumpLocations();
  EXPECT_EQ(talvox.Close(), 0) << talvox.Log();
}

}  // namespace
