// Call legs with baresip both ways: it takes our offer and answers, or offers and takes our
// answer; its RTP reaches the party through the port our SDP named, ours reaches it, its RTCP
// reports on our stream come to the endpoint through the leg; a BYE from either side ends the
// call on both.
#include <gtest/gtest.h>

#include <string>

#include "interop/support/baresip_peer.h"
#include "interop/support/kamailio_registrar.h"
#include "interop/support/tone_check.h"
#include "sip/call_leg_fixture.h"
#include "support/temp_dir.h"

namespace {

using interop::BaresipPeer;
using siptest::CallLegFixture;
using siptest::TestPartyConnection;
using siptest::TestPartyEndPoint;
using talvox::test::WaitUntil;

class CallLegBaresipTest : public CallLegFixture {
protected:
  // Media both ways and RTCP about ours.
  void ExpectMedia() {
    PSafePtr<TestPartyConnection> p = party->Party();
    ASSERT_FALSE(p.IsNULL());
    EXPECT_TRUE(WaitUntil([&] { return p->SinkWrites() > 20; }, std::chrono::milliseconds(10000)))
        << "no RTP from baresip";
    EXPECT_TRUE(WaitUntil([&] { return p->SourceReads() > 20; }, std::chrono::milliseconds(10000)));
    EXPECT_TRUE(WaitUntil([&] { return endpoint->receiverReports + endpoint->senderReports > 0; },
                          std::chrono::milliseconds(15000)))
        << "no RTCP report from baresip";
  }
};

TEST_F(CallLegBaresipTest, WeCallBaresipAndHangUp) {
  BaresipPeer baresip;
  std::string error;
  ASSERT_TRUE(baresip.Start({}, 0, error)) << error;
  PString token;
  ASSERT_TRUE(manager.SetUpCall("t:alice", PString(baresip.Uri().c_str()), token));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; },
                        std::chrono::milliseconds(10000)))
      << baresip.Log();
  ExpectMedia();
  EXPECT_TRUE(HangUp());
  EXPECT_TRUE(
      WaitUntil([&] { return baresip.LogContains("BYE"); }, std::chrono::milliseconds(5000)) ||
      WaitUntil([&] { return baresip.LogContains("closed"); }, std::chrono::milliseconds(5000)))
      << baresip.Log();
}

TEST_F(CallLegBaresipTest, BaresipCallsUsAndHangsUp) {
  party->answerMode = TestPartyEndPoint::Answer;
  BaresipPeer baresip;
  std::string error;
  ASSERT_TRUE(baresip.Start({"/dial sip:alice@127.0.0.1:" + std::to_string(listenPort)}, 12, error))
      << error;
  ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; },
                        std::chrono::milliseconds(10000)))
      << baresip.Log();
  ExpectMedia();
  // baresip's quit time hangs up: its BYE ends the call here.
  EXPECT_TRUE(WaitUntil([&] { return endpoint->HasEvent("released EndedByRemoteUser"); },
                        std::chrono::milliseconds(30000)))
      << baresip.Log();
  EXPECT_TRUE(AllGone());
  EXPECT_EQ(baresip.WaitForEnd(std::chrono::seconds(10)), 0);
}

// Hold both ways: ours is answered and keeps the call, baresip's own is seen as remote hold and
// its resume as retrieve.
TEST_F(CallLegBaresipTest, HoldAndResumeBothWays) {
  // A minute of silence for baresip to send (8000 Hz mono, 16 bit).
  talvox::test::TempDir dir;
  const uint32_t bytes = 8000 * 2 * 60;
  std::string wav = "RIFF";
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i)
      wav += char((v >> (8 * i)) & 0xff);
  };
  put32(36 + bytes);
  wav += "WAVEfmt ";
  auto put16 = [&](uint16_t v) { wav += char(v & 0xff), wav += char(v >> 8); };
  put32(16), put16(1), put16(1), put32(8000), put32(16000), put16(2), put16(16);
  wav += "data";
  put32(bytes);
  wav += std::string(bytes, '\0');
  ASSERT_TRUE(talvox::test::WriteText(dir.File("silence.wav"), wav));
  BaresipPeer::Options options;
  options.source = dir.File("silence.wav");
  options.autoAnswer = false;  // answered by hand below
  BaresipPeer baresip;
  std::string error;
  ASSERT_TRUE(baresip.Start(options, error)) << error;
  PString token;
  ASSERT_TRUE(manager.SetUpCall("t:alice", PString(baresip.Uri().c_str()), token));
  ASSERT_TRUE(WaitUntil([&] { return baresip.LogContains("Incoming call"); },
                        std::chrono::milliseconds(10000)))
      << baresip.Log();
  baresip.Command("accept");
  ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; },
                        std::chrono::milliseconds(10000)))
      << baresip.Log();
  PSafePtr<SIPConnection> leg = endpoint->Leg();
  ASSERT_FALSE(leg.IsNULL());
  auto answered = [&](PINDEX invites) {
    return WaitUntil(
        [&] { return leg->GetInvitationCount() == invites && !leg->IsReInviteInProgress(); },
        std::chrono::milliseconds(10000));
  };

  EXPECT_TRUE(leg->HoldConnection());
  EXPECT_TRUE(answered(2)) << baresip.Log();
  EXPECT_TRUE(leg->IsLocalHold()) << baresip.Log();
  EXPECT_TRUE(leg->RetrieveConnection());
  EXPECT_TRUE(answered(3)) << baresip.Log();
  EXPECT_FALSE(leg->IsConnectionOnHold());
  EXPECT_EQ(endpoint->holdEvents.load(), 2);

  baresip.Command("hold");
  EXPECT_TRUE(WaitUntil([&] { return leg->IsRemoteHold(); }, std::chrono::milliseconds(10000)))
      << baresip.Log();
  baresip.Command("resume");
  EXPECT_TRUE(WaitUntil([&] { return !leg->IsRemoteHold(); }, std::chrono::milliseconds(10000)))
      << baresip.Log();
  EXPECT_LT(leg->GetPhase(), OpalConnection::ReleasingPhase);
  leg = nullptr;
  EXPECT_TRUE(HangUp());
}

}  // namespace

namespace {

// The same through kamailio: both register, the calls go through it, and what follows in the
// dialogue takes the route it recorded.
class CallLegKamailioTest : public CallLegBaresipTest {
protected:
  void SetUp() override {
    CallLegBaresipTest::SetUp();
    std::string error;
    ASSERT_TRUE(kamailio.Start(kamailioOptions, error)) << error;
    kport = std::to_string(kamailio.GetPort());
    ASSERT_TRUE(endpoint->Register("127.0.0.1:" + PString(kport.c_str()), "alice", "alice",
                                   PString(password.c_str()), "", 60));
    ASSERT_TRUE(WaitUntil([&] { return endpoint->HasEvent(registered ? "registered" : "failed"); },
                          std::chrono::milliseconds(10000)));
    baresip.SetRegistrar(kamailio.GetPort());
    ASSERT_TRUE(baresip.Start({}, 0, error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return kamailio.DumpLocations().find("bob") != std::string::npos; },
                          std::chrono::milliseconds(10000)))
        << baresip.Log();
  }
  void TearDown() override {
    baresip.Stop();
    CallLegBaresipTest::TearDown();
    kamailio.Stop();
  }
  // The leg's route set names kamailio.
  void ExpectRoutedThroughKamailio() {
    PSafePtr<SIPConnection> leg = endpoint->Leg();
    ASSERT_FALSE(leg.IsNULL());
    PStringList route = leg->GetRouteSet();
    ASSERT_EQ(route.GetSize(), 1);
    EXPECT_NE(route[0].Find(PString(kport.c_str())), P_MAX_INDEX) << route[0];
  }

  interop::KamailioRegistrar::Options kamailioOptions{20, 60};
  std::string password = "secret";
  bool registered = true;  // whether the registration with that password succeeds
  interop::KamailioRegistrar kamailio;
  BaresipPeer baresip;
  std::string kport;
};

TEST_F(CallLegKamailioTest, WeCallBaresipThroughKamailio) {
  PString token;
  ASSERT_TRUE(manager.SetUpCall("t:alice", PString(baresip.AddressOfRecord().c_str()), token));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; },
                        std::chrono::milliseconds(10000)))
      << baresip.Log() << kamailio.ReadLog();
  ExpectRoutedThroughKamailio();
  ExpectMedia();
  EXPECT_TRUE(HangUp());
  // Our BYE went along the route: kamailio relayed it.
  EXPECT_TRUE(WaitUntil([&] { return kamailio.ReadLog().find("REQ BYE") != std::string::npos; },
                        std::chrono::milliseconds(5000)));
}

TEST_F(CallLegKamailioTest, BaresipCallsUsThroughKamailioAndHangsUp) {
  party->answerMode = TestPartyEndPoint::Answer;
  baresip.Stop();
  std::string error;
  ASSERT_TRUE(baresip.Start({"/dial sip:alice@127.0.0.1:" + kport}, 12, error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; },
                        std::chrono::milliseconds(15000)))
      << baresip.Log() << kamailio.ReadLog();
  ExpectRoutedThroughKamailio();
  ExpectMedia();
  EXPECT_TRUE(WaitUntil([&] { return endpoint->HasEvent("released EndedByRemoteUser"); },
                        std::chrono::milliseconds(30000)))
      << baresip.Log() << kamailio.ReadLog();
  EXPECT_TRUE(AllGone());
  EXPECT_NE(kamailio.ReadLog().find("REQ BYE"), std::string::npos);
}

// Transfers through kamailio both ways. bob calls us from a baresip driven through its control
// socket; carol is a second baresip on a port of its own, answering at once.
class CallLegKamailioTransferTest : public CallLegKamailioTest {
protected:
  void SetUp() override {
    CallLegKamailioTest::SetUp();
    if (HasFatalFailure())
      return;
    party->answerMode = TestPartyEndPoint::Answer;
    baresip.Stop();
    ASSERT_TRUE(interop::WriteTone(dir.File("bob.wav"), 440, 60));
    BaresipPeer::Options options;
    options.source = dir.File("bob.wav");
    options.registrarPort = kamailio.GetPort();
    std::string error;
    ASSERT_TRUE(bob.Start(options, error)) << error;
    ASSERT_TRUE(carol.Start({}, 0, error)) << error;
    bob.Command("dial", "sip:alice@127.0.0.1:" + kport);
    ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; },
                          std::chrono::milliseconds(15000)))
        << bob.Log() << kamailio.ReadLog();
    // Its requests in the dialogue wait until it has our 200 (under load that may come later).
    ASSERT_TRUE(WaitUntil([&] { return bob.LogContains("Call established"); },
                          std::chrono::milliseconds(15000)))
        << bob.Log();
    ExpectRoutedThroughKamailio();
    first = endpoint->Leg();
    ASSERT_FALSE(first.IsNULL());
  }
  void TearDown() override {
    first = nullptr;
    CallLegKamailioTest::TearDown();
    bob.Stop();
    carol.Stop();
  }

  talvox::test::TempDir dir;
  BaresipPeer bob;
  BaresipPeer carol;
  PSafePtr<SIPConnection> first;
};

TEST_F(CallLegKamailioTransferTest, BaresipTransfersUsToASecondBaresip) {
  bob.Command("transfer", carol.Uri());
  // Our new leg reaches carol, the referrer's leg ends as forwarded.
  EXPECT_TRUE(WaitUntil([&] { return endpoint->established.load() == 2; },
                        std::chrono::milliseconds(15000)))
      << bob.Log() << carol.Log();
  EXPECT_TRUE(WaitUntil([&] { return endpoint->HasEvent("released EndedByCallForwarded"); },
                        std::chrono::milliseconds(15000)))
      << bob.Log();
  EXPECT_NE(kamailio.ReadLog().find("REQ REFER"), std::string::npos) << kamailio.ReadLog();
  EXPECT_TRUE(WaitUntil([&] { return endpoint->GetConnectionCount() == 1; }));
  first = nullptr;
  PSafePtr<SIPConnection> second = endpoint->Leg();
  ASSERT_FALSE(second.IsNULL());
  EXPECT_NE(second->GetRemotePartyAddress().Find(PString(std::to_string(carol.GetPort()).c_str())),
            P_MAX_INDEX)
      << second->GetRemotePartyAddress();
  second = nullptr;
  ExpectMedia();
  EXPECT_TRUE(HangUp());
}

TEST_F(CallLegKamailioTransferTest, WeTransferBaresipAndItsNotifyEndsOurLeg) {
  EXPECT_TRUE(first->TransferConnection(PString(carol.Uri().c_str())));
  // baresip calls carol and reports the 200 in a final NOTIFY: that ends our leg.
  EXPECT_TRUE(
      WaitUntil([&] { return carol.LogContains("established"); }, std::chrono::milliseconds(15000)))
      << carol.Log() << bob.Log();
  // Ended by that NOTIFY (forwarded), not by a BYE of baresip (remote user).
  EXPECT_TRUE(WaitUntil([&] { return endpoint->HasEvent("released EndedByCallForwarded"); },
                        std::chrono::milliseconds(15000)))
      << bob.Log();
  first = nullptr;
  EXPECT_TRUE(AllGone());
  EXPECT_NE(kamailio.ReadLog().find("REQ NOTIFY"), std::string::npos) << kamailio.ReadLog();
}

}  // namespace

namespace {

// kamailio challenges our INVITE: the leg answers with the registration's digest for the realm.
class CallLegKamailioChallengeTest : public CallLegKamailioTest {
protected:
  CallLegKamailioChallengeTest() { kamailioOptions.challengeInvites = true; }
};

TEST_F(CallLegKamailioChallengeTest, OurCallCompletesAfterOneChallenge) {
  PString token;
  ASSERT_TRUE(manager.SetUpCall("t:alice", PString(baresip.AddressOfRecord().c_str()), token));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; },
                        std::chrono::milliseconds(10000)))
      << baresip.Log() << kamailio.ReadLog();
  PSafePtr<SIPConnection> leg = endpoint->Leg();
  ASSERT_FALSE(leg.IsNULL());
  EXPECT_EQ(leg->GetAuthenticationAttempts(), 1u);
  leg = nullptr;
  ExpectMedia();
  EXPECT_TRUE(HangUp());
}

class CallLegKamailioWrongPasswordTest : public CallLegKamailioChallengeTest {
protected:
  CallLegKamailioWrongPasswordTest() {
    password = "wrong";
    registered = false;
  }
};

TEST_F(CallLegKamailioWrongPasswordTest, WrongPasswordEndsTheCallWithSecurityDenial) {
  endpoint->SetMaxRetries(3);
  PString token;
  ASSERT_TRUE(manager.SetUpCall("t:alice", PString(baresip.AddressOfRecord().c_str()), token));
  EXPECT_TRUE(WaitUntil([&] { return endpoint->HasEvent("released EndedBySecurityDenial"); },
                        std::chrono::milliseconds(15000)))
      << kamailio.ReadLog();
  EXPECT_TRUE(AllGone());
  EXPECT_EQ(endpoint->established.load(), 0);
}

}  // namespace
