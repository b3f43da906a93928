// The engine's G.729A calls with linphonec 5.1 (Debian's linphone-cli) on loopback, both ways:
// a headless engine in the test process (the recording window, settings of its own, fake sound
// devices in real time: a WAV microphone playing our 700 Hz tone and a WAV speaker) whose only
// codec is G.729, and linphonec playing its 1300 Hz tone from a file and recording what it
// receives. A recording passes when the peer's tone is in at least 95 % of its 20 ms frames
// between connect and hang-up (the path's delay left out at both ends) and the recorder's own
// tone in none.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_fixture.h"
#include "interop/support/linphone_peer.h"
#include "interop/support/tone_check.h"
#include "support/wait.h"

namespace {

using enginetest::EngineFixture;
using interop::CountTones;
using interop::Print;
using interop::ReadSamples;
using interop::ToneCount;
using interop::WriteTone;
using talvox::test::WaitForEngine;
using talvox::test::WaitUntil;
using namespace std::chrono_literals;

constexpr double kOurTone = 700, kLinphonesTone = 1300;

class EngineLinphone : public EngineFixture {
protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(WriteTone(dir_.File("linphone.wav"), kLinphonesTone, 60));
    ASSERT_TRUE(WriteTone(dir_.File("mic.wav"), kOurTone, 10));
    std::string error;
    ASSERT_TRUE(linphone.Start(dir_.File("linphone.wav"), dir_.File("linphone-heard.wav"), error))
        << error;
    SetText("Audio", "SoundPlayDevice", ("Fake:wav,path=" + dir_.File("speaker.wav")).c_str());
    SetText("Audio", "SoundRecordDevice", ("Fake:wav,loop,path=" + dir_.File("mic.wav")).c_str());
    SetInt("Codecs", "UseLowBandwidthCodec", 1);
    SetText("Codecs", "CodecsOrderLowBandwidth", "G.729");
    SetInt("Audio", "EchoCancelation", 0);
    speakerOpened = PClock::TickMilliseconds();
    Initialize();
  }
  void TearDown() override {
    engine_.reset();
    linphone.Stop();
    EngineFixture::TearDown();
  }

  // Both recordings after a call connected at `connected` and hung up at `hungUp`.
  void ExpectToneBothWays(PInt64 connected, PInt64 hungUp) {
    engine_.reset();  // closes our speaker's file
    linphone.Stop();  // and linphonec's recording
    const std::vector<int16_t> heard = ReadSamples(dir_.File("speaker.wav"));
    ToneCount ours = CountTones(heard, kLinphonesTone, kOurTone, connected - speakerOpened + 500,
                                hungUp - speakerOpened - 300);
    Print("our speaker", ours);
    ASSERT_GT(ours.frames, 100u);
    EXPECT_GE(ours.peer * 100, ours.frames * 95) << ours.peer << " of " << ours.frames;
    EXPECT_EQ(ours.own, 0u);

    const std::vector<int16_t> linphoneHeard = ReadSamples(dir_.File("linphone-heard.wav"));
    const PInt64 length = PInt64(linphoneHeard.size() / 8);
    ToneCount its = CountTones(linphoneHeard, kOurTone, kLinphonesTone, 500, length - 300);
    Print("linphonec's recording", its);
    ASSERT_GE(its.frames, 75u) << linphone.Log();
    EXPECT_GE(its.peer * 100, its.frames * 95) << its.peer << " of " << its.frames;
    EXPECT_EQ(its.own, 0u);
    EXPECT_TRUE(linphone.LogContains("MSBCG729Dec")) << "the call was not G.729";
  }

  interop::LinphonePeer linphone;
  PInt64 speakerOpened = 0;
};

TEST_F(EngineLinphone, WeCallLinphonecWithG729A) {
  Command(2, ("linphone@127.0.0.1:" + std::to_string(linphone.GetPort())).c_str());
  ASSERT_TRUE(WaitForState(6)) << ::testing::PrintToString(States()) << linphone.Log();
  const PInt64 connected = PClock::TickMilliseconds();
  std::this_thread::sleep_for(3s);  // the call runs with audio both ways
  const PInt64 hungUp = PClock::TickMilliseconds();
  Command(4);
  ASSERT_TRUE(WaitForState(8));
  ExpectToneBothWays(connected, hungUp);
}

TEST_F(EngineLinphone, LinphonecCallsUsWithG729A) {
  linphone.Command("call sip:alice@127.0.0.1:" + std::to_string(ListenerPort()));
  ASSERT_TRUE(WaitForState(1)) << linphone.Log();
  Command(0);
  ASSERT_TRUE(WaitForState(6)) << ::testing::PrintToString(States()) << linphone.Log();
  const PInt64 connected = PClock::TickMilliseconds();
  std::this_thread::sleep_for(3s);
  const PInt64 hungUp = PClock::TickMilliseconds();
  linphone.Command("terminate");
  ASSERT_TRUE(WaitForState(8)) << linphone.Log();
  ExpectToneBothWays(connected, hungUp);
}

}  // namespace
