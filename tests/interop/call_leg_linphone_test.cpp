// A call leg with linphonec 5.1 over G.729 only: its pause puts the call on hold with an
// audio-only description (no video line), which the leg takes for remote hold; its resume takes
// the call back, and its G.729 (payload 18) flows again.
#include <gtest/gtest.h>

#include <string>

#include "interop/support/linphone_peer.h"
#include "interop/support/tone_check.h"
#include "sip/call_leg_fixture.h"
#include "support/temp_dir.h"

namespace {

using siptest::CallLegFixture;
using siptest::FormatList;
using siptest::TestPartyConnection;
using siptest::TestPartyEndPoint;
using talvox::test::WaitUntil;

class CallLegLinphoneTest : public CallLegFixture {
protected:
  void SetUp() override {
    CallLegFixture::SetUp();
    if (HasFatalFailure())
      return;
    party->SetFormats(FormatList({"G.729"}));
    ASSERT_TRUE(interop::WriteTone(dir.File("linphone.wav"), 1300, 60));
    std::string error;
    ASSERT_TRUE(linphone.Start(dir.File("linphone.wav"), dir.File("heard.wav"), error)) << error;
  }
  void TearDown() override {
    CallLegFixture::TearDown();
    linphone.Stop();
  }
  // G.729 from linphonec keeps coming to the party.
  bool Flowing() {
    PSafePtr<TestPartyConnection> p = party->Party();
    if (p.IsNULL())
      return false;
    const auto before = p->SinkWrites();
    return WaitUntil([&] { return p->SinkWrites() > before + 20; },
                     std::chrono::milliseconds(10000));
  }

  talvox::test::TempDir dir;
  interop::LinphonePeer linphone;
};

TEST_F(CallLegLinphoneTest, ItsPauseIsRemoteHoldAndItsResumeTakesTheCallBack) {
  PString token;
  ASSERT_TRUE(manager.SetUpCall("t:alice", PString(linphone.Uri().c_str()), token));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; },
                        std::chrono::milliseconds(15000)))
      << linphone.Log();
  PSafePtr<SIPConnection> leg = endpoint->Leg();
  ASSERT_FALSE(leg.IsNULL());
  {
    PSafePtr<TestPartyConnection> p = party->Party();
    ASSERT_FALSE(p.IsNULL());
    EXPECT_EQ(p->SinkFormat().str(), "G.729");
  }
  EXPECT_TRUE(Flowing()) << "no G.729 from linphonec";

  ASSERT_TRUE(linphone.Command("pause"));
  EXPECT_TRUE(WaitUntil([&] { return leg->IsRemoteHold(); }, std::chrono::milliseconds(15000)))
      << linphone.Log();
  EXPECT_FALSE(leg->IsLocalHold());
  // It takes "resume" only once it counts the call as paused (our answer came back).
  EXPECT_TRUE(WaitUntil([&] { return linphone.LogContains("is now paused"); },
                        std::chrono::milliseconds(15000)))
      << linphone.Log();

  ASSERT_TRUE(linphone.Command("resume"));
  EXPECT_TRUE(WaitUntil([&] { return !leg->IsRemoteHold(); }, std::chrono::milliseconds(15000)))
      << linphone.Log();
  EXPECT_TRUE(Flowing()) << "G.729 does not flow again after the resume";
  EXPECT_LT(leg->GetPhase(), OpalConnection::ReleasingPhase);
  leg = nullptr;
  EXPECT_TRUE(HangUp());
}

}  // namespace
