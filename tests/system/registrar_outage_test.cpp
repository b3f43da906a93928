// The registrar goes away in the middle of a call and comes back: the call (its media straight
// between the phones) goes on with audio throughout, and the program registers again once the
// registrar is back. Two outages: kamailio stopped and started again on its port with an empty
// location table (the next refresh puts the binding back), and kamailio frozen, so that it stops
// answering as when the network is gone (the refresh fails; the re-register timer registers anew
// once it has thawed). Registrations ask for 20 s, the timer ticks every 30 s, a request is given
// up after 4 s.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/wait.h"
#include "system/support/peer_scene.h"

namespace {

using namespace std::chrono_literals;
using systest::PeerScene;
using systest::TalvoxInstance;
using talvox::test::WaitUntil;

enum class Outage { StoppedAndRestarted, FrozenAndThawed };

void PrintTo(Outage outage, std::ostream* os) {
  *os << (outage == Outage::StoppedAndRestarted ? "StoppedAndRestarted" : "FrozenAndThawed");
}

class RegistrarOutage : public ::testing::TestWithParam<Outage> {};

TEST_P(RegistrarOutage, TheCallGoesOnAndTheProgramRegistersAgain) {
  PeerScene::Options options;
  options.registrar.minGranted = 20;
  options.settings = [](TalvoxInstance& talvox) {
    talvox.SetInteger("SIP", "RegistrarTimeToLive", 20000);
    talvox.SetInteger("SIP", "NonInviteTimeout", 4000);
  };
  PeerScene scene;
  std::string error;
  ASSERT_TRUE(scene.Start(options, error)) << error;
  TalvoxInstance& talvox = scene.talvox;
  const std::string registered = "SetRegistrationState() State = 3";
  ASSERT_EQ(talvox.Count(registered), 1u);

  ASSERT_TRUE(scene.BobDials()) << talvox.Trace() << scene.bob.Log();
  EXPECT_EQ(talvox.Send("ANSWER " + talvox.IncomingToken(1)), "0");
  ASSERT_TRUE(scene.WaitBobSaw("Call established")) << scene.bob.Log();
  ASSERT_TRUE(talvox.WaitTraced("Talking to bob"));
  std::this_thread::sleep_for(1500ms);  // some audio before the outage

  if (GetParam() == Outage::StoppedAndRestarted) {
    scene.registrar.Stop();
    std::this_thread::sleep_for(3s);  // the outage
    ASSERT_TRUE(scene.registrar.Restart(error)) << error;
    // Its location table starts empty: the refresh puts the binding back.
    EXPECT_TRUE(WaitUntil([&] { return scene.Bound("alice"); }, 45s))
        << scene.registrar.DumpLocations() << talvox.Trace();
  } else {
    ASSERT_TRUE(scene.registrar.Pause());
    // The refresh goes unanswered and is given up; then the registrar is back.
    const std::string failed = "REGISTER for <sip:alice@" + scene.Registrar() + "> failed";
    ASSERT_TRUE(talvox.WaitTraced(failed, 45s)) << talvox.Trace();
    ASSERT_TRUE(scene.registrar.Resume());
    // The timer registers anew, and the window says so.
    EXPECT_TRUE(WaitUntil([&] { return talvox.Count(registered) == 2; }, 45s)) << talvox.Trace();
    EXPECT_TRUE(WaitUntil([&] { return talvox.Count("Set status: On-line") == 2; }, 5s));
    EXPECT_TRUE(scene.Bound("alice")) << scene.registrar.DumpLocations();
  }
  EXPECT_EQ(talvox.Count("SetCallState(8)"), 0u) << "the call went on";
  // The BYE takes the route through the registrar that is back.
  EXPECT_EQ(talvox.Send("HANGUP 0"), "0");
  ASSERT_TRUE(scene.WaitBobSaw("session closed")) << scene.bob.Log();
  ASSERT_TRUE(talvox.WaitTraced("Cleared call with"));
  EXPECT_EQ(talvox.Close(), 0) << talvox.Log();

  // bob was heard all the while.
  const long long talking = scene.SpeakerTime("Talking to bob");
  const long long ended = scene.SpeakerTime("Cleared call with");
  ASSERT_GE(talking, 0) << talvox.Trace();
  ASSERT_GT(ended - talking, 15000);
  EXPECT_GE(scene.Heard(PeerScene::kBobsTone, talking + 500, ended - 300), 0.95);
}

INSTANTIATE_TEST_SUITE_P(Outages, RegistrarOutage,
                         ::testing::Values(Outage::StoppedAndRestarted, Outage::FrozenAndThawed));

}  // namespace
