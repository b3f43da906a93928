// Call legs with baresip both ways: it takes our offer and answers, or offers and takes our
// answer; its RTP reaches the party through the port our SDP named, ours reaches it, its RTCP
// reports on our stream come to the endpoint through the leg; a BYE from either side ends the
// call on both.
#include <gtest/gtest.h>

#include <string>

#include "interop/support/baresip_peer.h"
#include "sip/call_leg_fixture.h"

namespace {

using interop::BaresipPeer;
using siptest::CallLegFixture;
using siptest::TestPartyConnection;
using siptest::TestPartyEndPoint;
using siptest::WaitFor;

class CallLegBaresipTest : public CallLegFixture {
protected:
  // Media both ways and RTCP about ours.
  void ExpectMedia() {
    PSafePtr<TestPartyConnection> p = party->Party();
    ASSERT_FALSE(p.IsNULL());
    EXPECT_TRUE(WaitFor([&] { return p->SinkWrites() > 20; }, 10000)) << "no RTP from baresip";
    EXPECT_TRUE(WaitFor([&] { return p->SourceReads() > 20; }, 10000));
    EXPECT_TRUE(
        WaitFor([&] { return endpoint->receiverReports + endpoint->senderReports > 0; }, 15000))
        << "no RTCP report from baresip";
  }
};

TEST_F(CallLegBaresipTest, WeCallBaresipAndHangUp) {
  BaresipPeer baresip;
  std::string error;
  ASSERT_TRUE(baresip.Start({}, 0, error)) << error;
  PString token;
  ASSERT_TRUE(manager.SetUpCall("t:alice", PString(baresip.Uri().c_str()), token));
  ASSERT_TRUE(WaitFor([&] { return endpoint->established.load() == 1; }, 10000)) << baresip.Log();
  ExpectMedia();
  EXPECT_TRUE(HangUp());
  EXPECT_TRUE(WaitFor([&] { return baresip.LogContains("BYE"); }, 5000) ||
              WaitFor([&] { return baresip.LogContains("closed"); }, 5000))
      << baresip.Log();
}

TEST_F(CallLegBaresipTest, BaresipCallsUsAndHangsUp) {
  party->answerMode = TestPartyEndPoint::Answer;
  BaresipPeer baresip;
  std::string error;
  ASSERT_TRUE(baresip.Start({"/dial sip:alice@127.0.0.1:" + std::to_string(listenPort)}, 12, error))
      << error;
  ASSERT_TRUE(WaitFor([&] { return endpoint->established.load() == 1; }, 10000)) << baresip.Log();
  ExpectMedia();
  // baresip's quit time hangs up: its BYE ends the call here.
  EXPECT_TRUE(WaitFor([&] { return endpoint->HasEvent("released EndedByRemoteUser"); }, 30000))
      << baresip.Log();
  EXPECT_TRUE(AllGone());
  EXPECT_EQ(baresip.WaitForEnd(std::chrono::seconds(10)), 0);
}

}  // namespace
