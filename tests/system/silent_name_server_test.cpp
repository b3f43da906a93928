// The name server goes silent, as a laptop's does when its network goes or a VPN drops: the
// program's look-ups of chosen names (".test" names) wait a while and then fail, through the
// stand-in for the system's look-up (support/name_stand_in.h). Registered at kamailio by a name
// that then stops resolving, the program still calls a registered user, through the address it
// found at the registration, and a call to a domain that cannot be found says so once its one
// look-up has failed. Its end keeps its time whatever the network does: with a look-up of its
// registrar still waiting, with the registrar frozen, or both.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "interop/support/kamailio_registrar.h"
#include "support/name_stand_in.h"
#include "support/wait.h"
#include "system/support/peer_scene.h"
#include "system/support/talvox_instance.h"

namespace {

using namespace std::chrono_literals;
using systest::PeerScene;
using systest::TalvoxInstance;
using talvox::test::MsSince;
using talvox::test::NameStandIn;
using talvox::test::WaitUntil;
using Clock = std::chrono::steady_clock;

constexpr int kLookUpMs = 2500;  // how long the silent name server takes to fail one look-up
const std::string kRegistrar = "registrar.talvox.test";

void UseStandIn(TalvoxInstance& talvox, const NameStandIn& names) {
  for (const auto& [name, value] : names.Environment())
    talvox.SetEnvironment(name, value);
}

TEST(SilentNameServer, RegisteredByNameTheProgramStillCallsAndNamesADomainNotFound) {
  PeerScene scene;
  NameStandIn names(scene.talvox.Dir());
  names.Answer(kRegistrar, "127.0.0.1");
  PeerScene::Options options;
  options.settings = [&](TalvoxInstance& talvox) {
    talvox.SetString("SIP", "SIPRegistrarAddress",
                     kRegistrar + ":" + std::to_string(scene.registrar.GetPort()));
    UseStandIn(talvox, names);
  };
  std::string error;
  ASSERT_TRUE(scene.Start(options, error)) << error;
  TalvoxInstance& talvox = scene.talvox;
  const size_t registrarLookUps = names.LookUps(kRegistrar);
  EXPECT_GE(registrarLookUps, 1u);
  names.Silent(kRegistrar, kLookUpMs);
  names.Silent("sip.partner.test", kLookUpMs);

  // bob is registered at the same registrar: the call goes there at the address found.
  EXPECT_EQ(talvox.Send("CALL bob"), "0");
  ASSERT_TRUE(talvox.WaitTraced("Set detailed status: Talking to bob")) << talvox.Trace();
  EXPECT_EQ(names.LookUps(kRegistrar), registrarLookUps) << "the registrar was looked up again";
  EXPECT_EQ(talvox.Send("HANGUP 0"), "0");
  ASSERT_TRUE(talvox.WaitTraced("Cleared call with"));

  // A domain of its own is looked up once, and not found, the window says so.
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(talvox.Send("CALL carol@sip.partner.test"), "0");
  const std::string said =
      "Set detailed status: The server name sip.partner.test could not be found.";
  ASSERT_TRUE(talvox.WaitTraced(said, 20s)) << talvox.Trace();
  const long long took = MsSince(start);
  EXPECT_LT(took, 2 * kLookUpMs) << "said after " << took << " ms";
  EXPECT_EQ(names.LookUps("sip.partner.test"), 1u);
  EXPECT_FALSE(talvox.Traced("is incomplete or no number")) << talvox.Trace();
  EXPECT_EQ(talvox.Close(), 0) << talvox.Log();
}

// From the request to end (SIGTERM, or the window's close) to the process gone: 5 s at most,
// the unregistration's own wait of 4 s included.
TEST(SilentNameServer, TheEndKeepsItsTime) {
  enum class Network { RegistrarNameSilent, RegistrarFrozen, Both };
  const struct Row {
    const char* name;
    Network network;
    bool signal;  // SIGTERM, else the window's close
  } rows[] = {
      {"a look-up of the registrar waits, SIGTERM", Network::RegistrarNameSilent, true},
      {"the registrar frozen, SIGTERM", Network::RegistrarFrozen, true},
      {"both, SIGTERM", Network::Both, true},
      {"both, closed", Network::Both, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    interop::KamailioRegistrar registrar;
    std::string error;
    ASSERT_TRUE(registrar.Start({}, error)) << error;
    TalvoxInstance talvox{"end"};
    NameStandIn names(talvox.Dir());
    UseStandIn(talvox, names);
    const std::string port = std::to_string(registrar.GetPort());
    if (row.network == Network::RegistrarNameSilent) {
      // Its look-up outlasts the test.
      names.Silent(kRegistrar, 120000);
      ASSERT_TRUE(talvox.SetAccount(kRegistrar + ":" + port, "alice", "secret"));
      ASSERT_TRUE(talvox.Start(error)) << error;
      ASSERT_TRUE(WaitUntil([&] { return names.LookUps(kRegistrar) == 1; }, 15s)) << talvox.Trace();
    } else {
      names.Answer(kRegistrar, "127.0.0.1");
      ASSERT_TRUE(talvox.SetAccount(row.network == Network::Both ? kRegistrar + ":" + port
                                                                 : registrar.HostPort(),
                                    "alice", "secret"));
      ASSERT_TRUE(talvox.Start(error)) << error;
      ASSERT_TRUE(talvox.WaitOnline()) << talvox.Trace() << talvox.Log();
      ASSERT_TRUE(registrar.Pause());
      if (row.network == Network::Both)
        names.Silent(kRegistrar, 120000);
    }

    const Clock::time_point start = Clock::now();
    int status = -1;
    if (row.signal) {
      ASSERT_EQ(::kill(talvox.Pid(), SIGTERM), 0);
      status = talvox.Wait(5s);
    } else {
      status = talvox.Close(5s);
    }
    const long long took = MsSince(start);
    EXPECT_EQ(status, 0) << "after " << took << " ms\n" << talvox.Trace() << talvox.Log();
    EXPECT_LE(took, 5000);
    talvox.Stop();
    registrar.Stop();
  }
}

}  // namespace
