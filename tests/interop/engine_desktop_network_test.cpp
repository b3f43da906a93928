// The engine on a desktop with several addresses (support/desktop_network.h: the LAN card whose
// far end is another network namespace, an idle Docker bridge with its masquerading rule, a
// VPN's link), against real peers at the far end: baresip 1.0.0 and the kamailio registrar,
// with dumpcap and tshark listening there (interop/support/sip_capture.h).
//
// Each INVITE and REGISTER must reach the far end once, from the LAN address, its Via, Contact
// and session description naming that address; baresip must hold no call a second after our
// BYE; kamailio's location table must hold one binding of alice, at the LAN address. When a VPN
// comes to carry the way to the registrar, the next attempt registers from the VPN's address
// and the binding of the LAN address goes. Where the host has no route, a call and a
// registration end at once, saying why (704 with the address).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "interop/support/baresip_peer.h"
#include "interop/support/kamailio_registrar.h"
#include "interop/support/sip_capture.h"
#include "interop/support/tone_check.h"
#include "support/desktop_network.h"
#include "support/own_network.h"
#include "support/wait.h"

namespace {

using enginetest::EngineFixture;
using interop::SipCapture;
using talvox::test::DesktopNetwork;
using talvox::test::WaitUntil;
using namespace std::chrono_literals;

// Entered while the program runs no thread but its main one.
::testing::Environment* const ownNetwork =
    ::testing::AddGlobalTestEnvironment(new talvox::test::NetworkOfItsOwn(/*netnsFolder=*/true));

constexpr int kCalls = 10;

class EngineDesktopNetwork : public EngineFixture {
protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(network.Error(), "");
    ASSERT_TRUE(interop::WriteTone(dir_.File("bob.wav"), 1300, 10));
    std::string error;
    ASSERT_TRUE(capture.Start(network.InFarEnd(), DesktopNetwork::kFarEnd, error)) << error;
  }
  void TearDown() override {
    engine_.reset();
    bob.Stop();
    kamailio.Stop();
    EngineFixture::TearDown();
  }

  void StartKamailio() {
    interop::KamailioRegistrar::Options options;
    options.minGranted = 20;
    options.address = DesktopNetwork::kFarEnd;
    options.prefix = network.InFarEnd();
    std::string error;
    ASSERT_TRUE(kamailio.Start(options, error)) << error;
  }
  // baresip as bob at the far end, registered at kamailio when it runs.
  void StartBob() {
    interop::BaresipPeer::Options options;
    options.address = DesktopNetwork::kFarEnd;
    options.prefix = network.InFarEnd();
    options.registrarPort = kamailio.GetPort();
    options.source = dir_.File("bob.wav");
    std::string error;
    ASSERT_TRUE(bob.Start(options, error)) << error;
  }
  // alice's account at kamailio; the engine started and registered.
  void RegisterAlice() {
    SetInt("SIP", "RegistrarTimeToLive", 20000);
    SetAccount(kamailio.HostPort().c_str(), "alice", "secret");
    Initialize();
    ASSERT_TRUE(WaitUntil([&] { return Engine().GetRegistrationState() == 3; }, 15s));
  }

  // Calls `number` kCalls times: each is answered, hung up by us, and baresip holds no call a
  // second after our BYE.
  void CallRepeatedly(const PString& number) {
    for (int i = 0; i < kCalls; ++i) {
      SCOPED_TRACE("call " + std::to_string(i + 1));
      window_.Clear();
      Command(2, number);
      ASSERT_TRUE(WaitForState(6)) << ::testing::PrintToString(States()) << bob.Log();
      Command(4);
      ASSERT_TRUE(WaitForState(8));
      EXPECT_TRUE(WaitUntil([&] { return bob.ActiveCalls() == 0; }, 1s))
          << "baresip still holds " << bob.ActiveCalls() << " call(s) a second after our BYE";
      ASSERT_TRUE(WaitUntil([&] { return Engine().GetActiveCallCount() == 0; }));
    }
  }

  // Our requests of `method` to `toPort` at the far end (those that came from the host, not from
  // the far end's own peers), checked for the LAN address as their source and in their Via,
  // Contact and session description; by Call-ID, how many transactions each had.
  std::map<std::string, int> Ours(const std::vector<SipCapture::Request>& requests,
                                  const std::string& method, unsigned toPort) {
    std::map<std::string, int> perCall;
    for (const SipCapture::Request& r : requests) {
      if (r.method != method || r.toPort != toPort || r.source == DesktopNetwork::kFarEnd)
        continue;
      SCOPED_TRACE(r.method + " " + r.callId + " via " + r.via);
      EXPECT_EQ(r.source, DesktopNetwork::kLan);
      EXPECT_EQ(r.via, DesktopNetwork::kLan);
      EXPECT_EQ(r.contact, DesktopNetwork::kLan);
      if (!r.media.empty()) {
        EXPECT_EQ(r.media, DesktopNetwork::kLan);
      }
      ++perCall[r.callId];
    }
    return perCall;
  }
  static void ExpectOneEach(const std::map<std::string, int>& perCall, size_t calls) {
    EXPECT_EQ(perCall.size(), calls);
    for (const auto& [callId, count] : perCall)
      EXPECT_EQ(count, 1) << callId << ": transactions of one request at the far end";
  }

  DesktopNetwork network;
  SipCapture capture;
  interop::KamailioRegistrar kamailio;
  interop::BaresipPeer bob;
};

TEST_F(EngineDesktopNetwork, DirectCallsToBaresipLeaveOnceFromTheLan) {
  StartBob();
  Initialize();
  const PString number = "bob@" + PString(DesktopNetwork::kFarEnd) + ":" + PString(bob.GetPort());
  ASSERT_NO_FATAL_FAILURE(CallRepeatedly(number));
  std::string error;
  const std::vector<SipCapture::Request> requests = capture.Stop("", error);
  ASSERT_EQ(error, "");
  ExpectOneEach(Ours(requests, "INVITE", bob.GetPort()), kCalls);
}

TEST_F(EngineDesktopNetwork, CallsThroughKamailioLeaveOnceFromTheLanAndAliceIsBoundThere) {
  ASSERT_NO_FATAL_FAILURE(StartKamailio());
  ASSERT_NO_FATAL_FAILURE(StartBob());
  ASSERT_TRUE(WaitUntil([&] { return kamailio.IsBound("bob"); }, 15s)) << bob.Log();
  ASSERT_NO_FATAL_FAILURE(RegisterAlice());
  const std::vector<std::string> bindings = kamailio.Bindings("alice");
  ASSERT_EQ(bindings.size(), 1u) << kamailio.DumpLocations();
  EXPECT_EQ(SIPURL(PString(bindings[0])).GetHostName().str(), DesktopNetwork::kLan) << bindings[0];

  ASSERT_NO_FATAL_FAILURE(CallRepeatedly("bob"));
  std::string error;
  const std::vector<SipCapture::Request> requests = capture.Stop("", error);
  ASSERT_EQ(error, "");
  // The challenged REGISTER and the authorised one: once each.
  const std::map<std::string, int> registers = Ours(requests, "REGISTER", kamailio.GetPort());
  ASSERT_EQ(registers.size(), 1u) << "one Call-ID for alice's registration";
  EXPECT_EQ(registers.begin()->second, 2) << "REGISTER transactions at the registrar";
  ExpectOneEach(Ours(requests, "INVITE", kamailio.GetPort()), kCalls);
  // What kamailio relayed to bob: one INVITE per call.
  std::map<std::string, int> relayed;
  for (const SipCapture::Request& r : requests)
    if (r.method == "INVITE" && r.toPort == bob.GetPort())
      ++relayed[r.callId];
  ExpectOneEach(relayed, kCalls);
}

// The VPN comes up and carries the way to the registrar, whose side of it takes only the VPN's
// address: the refresh, which keeps its binding, fails; the next attempt (the re-register
// timer's, posted here at once) registers from the VPN's address and ends the LAN's binding.
TEST_F(EngineDesktopNetwork, ANewRegistrationAfterTheRouteChangedLeavesNoStaleBinding) {
  ASSERT_NO_FATAL_FAILURE(StartKamailio());
  ASSERT_NO_FATAL_FAILURE(RegisterAlice());
  ASSERT_EQ(kamailio.Bindings("alice").size(), 1u) << kamailio.DumpLocations();

  ASSERT_EQ(network.RouteFarEndThroughVpn(), "");
  const size_t before = window_.Count("GuiRegistrationStateMessage");
  Engine().GetSipEndPoint()->ForceRefresh();
  ASSERT_TRUE(WaitUntil([&] { return Engine().GetRegistrationState() == 0; }, 15s))
      << "the refresh from the LAN's address was answered";
  Post(new SIPRegisterMsg(kamailio.HostPort().c_str(), "alice", "alice", "secret", "", 0));
  ASSERT_TRUE(WaitUntil([&] { return Engine().GetRegistrationState() == 3; }, 15s))
      << ::testing::PrintToString(States(before + 2));
  EXPECT_TRUE(WaitUntil([&] { return kamailio.Bindings("alice").size() == 1; }, 5s))
      << kamailio.DumpLocations();
  const std::vector<std::string> bindings = kamailio.Bindings("alice");
  ASSERT_FALSE(bindings.empty());
  EXPECT_EQ(SIPURL(PString(bindings[0])).GetHostName().str(), DesktopNetwork::kVpn) << bindings[0];
}

TEST_F(EngineDesktopNetwork, NoRouteEndsACallAndARegistrationAtOnceSayingSo) {
  const std::string noRoute = DesktopNetwork::kNoRoute;
  SetAccount((noRoute + ":5060").c_str(), "alice", "secret");
  Initialize();
  ASSERT_TRUE(WaitUntil([&] { return window_.RegistrationStates().size() >= 2; }, 5s));
  EXPECT_EQ(window_.RegistrationStates(), (std::vector<std::string>{"1/200", "0/704"}));

  window_.Clear();
  const auto start = std::chrono::steady_clock::now();
  Command(2, ("bob@" + noRoute).c_str());
  ASSERT_TRUE(WaitForState(8, 5s)) << ::testing::PrintToString(States());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(window_.CallEnds(), std::vector<std::string>{"19 704 " + noRoute});
  EXPECT_EQ(window_.Count("GuiErrorMessage"), 0u) << "taken for a wrong number";
}

}  // namespace
