// G.729A between the running program and linphonec 5.1, both ways: the program (alice at
// kamailio, G.729 its only codec, playing our 700 Hz tone) calls linphonec straight at its
// address, and linphonec calls alice through kamailio and is answered automatically. linphonec
// plays its 1300 Hz tone and records what it receives. Each recording must carry the other
// side's tone for the time the call ran, and never its own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "interop/support/kamailio_registrar.h"
#include "interop/support/linphone_peer.h"
#include "interop/support/tone_check.h"
#include "support/wait.h"
#include "system/support/codec_call.h"
#include "system/support/talvox_instance.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::WaitUntil;

constexpr double kOurTone = 700, kLinphonesTone = 1300;
// The program reports each direction's statistics every 100 packets: four seconds of G.729 at
// 20 ms a packet.
constexpr long kTalkPackets = 200;

class G729WithLinphonec : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(registrar.Start({}, error)) << error;
    ASSERT_TRUE(interop::WriteTone(talvox.File("mic.wav"), kOurTone, 10));
    ASSERT_TRUE(interop::WriteTone(talvox.File("linphone.wav"), kLinphonesTone, 30));
    ASSERT_TRUE(
        linphone.Start(talvox.File("linphone.wav"), talvox.File("linphone-heard.wav"), error))
        << error;
    ASSERT_TRUE(talvox.SetAccount(Registrar(), "alice", "secret"));
    talvox.SetSoundFiles(talvox.File("mic.wav"), talvox.File("speaker.wav"));
    talvox.SetBoolean("Codecs", "UseLowBandwidthCodec", true);
    talvox.SetString("Codecs", "CodecsOrderLowBandwidth", "G.729*");
    talvox.SetBoolean("Audio", "EchoCancelation", false);
    talvox.SetBoolean("Main", "AutoAnswer", true);
    ASSERT_TRUE(talvox.Start(error)) << error;
    ASSERT_TRUE(talvox.WaitOnline()) << talvox.Trace() << talvox.Log();
  }

  std::string Registrar() const { return registrar.HostPort(); }

  // Connected: audio goes both ways until the program counted four seconds of it each way.
  void TalkAwhile() {
    ASSERT_TRUE(WaitUntil(
        [&] {
          return talvox.LargestTracedNumber("Receive statistics:  packets=") >= kTalkPackets &&
                 talvox.LargestTracedNumber("Transmit statistics:  packets=") >= kTalkPackets;
        },
        20s))
        << talvox.Trace() << linphone.Log();
  }

  void ExpectToneBothWays() {
    ASSERT_TRUE(talvox.WaitTraced("Cleared call with")) << talvox.Trace() << linphone.Log();
    EXPECT_TRUE(linphone.LogContains("MSBCG729Dec")) << "the call was not G.729";
    EXPECT_TRUE(talvox.Traced("G.729 encoder created") && talvox.Traced("G.729 decoder created"));
    ASSERT_EQ(talvox.Close(), 0) << talvox.Log();  // closes our speaker's file
    linphone.Stop();                               // and linphonec's recording

    // Each recording carries the other side's tone without gaps for at least three of the four
    // seconds counted, and never its own.
    const systest::Heard ours =
        systest::Listen(talvox.File("speaker.wav"), kLinphonesTone, kOurTone);
    EXPECT_GE(ours.with, 150u);
    EXPECT_GE(ours.with * 100, ours.span * 95);
    EXPECT_EQ(ours.own, 0u);
    const systest::Heard theirs =
        systest::Listen(talvox.File("linphone-heard.wav"), kOurTone, kLinphonesTone);
    EXPECT_GE(theirs.with, 150u) << linphone.Log();
    EXPECT_GE(theirs.with * 100, theirs.span * 95);
    EXPECT_EQ(theirs.own, 0u);
  }

  interop::KamailioRegistrar registrar;
  interop::LinphonePeer linphone;
  systest::TalvoxInstance talvox{"g729"};
};

TEST_F(G729WithLinphonec, WeCallLinphonec) {
  ASSERT_EQ(talvox.Send("CALL linphone@127.0.0.1:" + std::to_string(linphone.GetPort())), "0");
  ASSERT_NO_FATAL_FAILURE(TalkAwhile());
  ASSERT_EQ(talvox.Send("HANGUP 0"), "0");
  ExpectToneBothWays();
}

TEST_F(G729WithLinphonec, LinphonecCallsUsThroughTheRegistrar) {
  ASSERT_TRUE(linphone.Command("call sip:alice@" + Registrar()));
  ASSERT_TRUE(talvox.WaitTraced("Answering automatically incoming call #"))
      << talvox.Trace() << linphone.Log();
  ASSERT_NO_FATAL_FAILURE(TalkAwhile());
  ASSERT_TRUE(linphone.Command("terminate"));
  ExpectToneBothWays();
}

}  // namespace
