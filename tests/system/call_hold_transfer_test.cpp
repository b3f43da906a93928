// bob (baresip) acts on a call with the running program: he holds it and takes it back, and he
// transfers us to carol (a second baresip), whom the program then calls. The program is driven
// only through its control socket; what it played is read from its speaker's WAV afterwards,
// placed in time by the program's own trace.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "interop/support/baresip_peer.h"
#include "interop/support/tone_check.h"
#include "support/wait.h"
#include "system/support/peer_scene.h"

namespace {

using namespace std::chrono_literals;
using systest::PeerScene;
using talvox::test::WaitUntil;

constexpr double kCarolsTone = 1000;
// What the ring-back player has handed its device when it is stopped plays out after the stop:
// its four buffers of 200 ms at most.
constexpr long long kRingBackPlayedOutMs = 4 * 200;

// The 100 ms stretches of our speaker's WAV between two of its times where most frames carry the
// tone: a tone being played fills them, while a lone frame that a held-back device cut through
// is no tone.
int ToneStretches(const PeerScene& scene, double hz, long long fromMs, long long toMs) {
  int stretches = 0;
  for (long long at = fromMs; at + 100 <= toMs; at += 100)
    stretches += scene.Heard(hz, at, at + 100) > 0.5 ? 1 : 0;
  return stretches;
}

// The share of 20 ms frames with the tone in a peer's recording, over its last `lastMs` (0: from
// its first half second on) up to its last 300 ms.
double RecordedShare(const std::string& wav, double hz, long long lastMs = 0) {
  const std::vector<int16_t> samples = interop::ReadSamples(wav);
  const long long length = static_cast<long long>(samples.size() / 8);
  return interop::Share(samples, hz, lastMs == 0 ? 500 : length - lastMs, length - 300);
}

// bob holds the call and takes it back: nothing of him reaches our speaker while it is held,
// and his tone comes back once he resumes; after that he hears us again.
TEST(PeerActs, BobHoldsAndResumesTheCall) {
  PeerScene scene;
  std::string error;
  ASSERT_TRUE(scene.Start({}, error)) << error;
  systest::TalvoxInstance& talvox = scene.talvox;
  ASSERT_TRUE(scene.BobDials()) << talvox.Trace() << scene.bob.Log();
  EXPECT_EQ(talvox.Send("ANSWER " + talvox.IncomingToken(1)), "0");
  ASSERT_TRUE(scene.WaitBobSaw("Call established")) << scene.bob.Log();
  ASSERT_TRUE(talvox.WaitTraced("Talking to bob"));

  std::this_thread::sleep_for(2s);  // the call runs with audio both ways
  scene.bob.Command("hold");
  ASSERT_TRUE(talvox.WaitTraced("Remote hold detected")) << scene.bob.Log();
  std::this_thread::sleep_for(2s);
  scene.bob.Command("resume");
  ASSERT_TRUE(talvox.WaitTraced("Remote retrieve from hold detected")) << scene.bob.Log();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(talvox.Count("Cleared call with"), 0u) << "the call went on through hold";
  EXPECT_EQ(talvox.Send("HANGUP 0"), "0");
  ASSERT_TRUE(talvox.WaitTraced("Cleared call with"));
  ASSERT_TRUE(scene.WaitBobSaw("session closed")) << scene.bob.Log();
  EXPECT_EQ(talvox.Close(), 0) << talvox.Log();

  const long long talking = scene.SpeakerTime("Talking to bob");
  const long long held = scene.SpeakerTime("Remote hold detected");
  const long long resumed = scene.SpeakerTime("Remote retrieve from hold detected");
  const long long ended = scene.SpeakerTime("Cleared call with");
  ASSERT_GE(talking, 0) << talvox.Trace();
  ASSERT_LT(talking, held);
  ASSERT_LT(held, resumed);
  ASSERT_LT(resumed, ended);
  EXPECT_GE(scene.Heard(PeerScene::kBobsTone, talking + 500, held), 0.9);
  EXPECT_LE(scene.Heard(PeerScene::kBobsTone, held + 500, resumed), 0.02);
  EXPECT_GE(scene.Heard(PeerScene::kBobsTone, resumed + 700, ended - 300), 0.9);
  EXPECT_LE(scene.Heard(PeerScene::kOurTone, 0, ended + 1000), 0.0) << "our own tone echoed";

  // The end of bob's recording, after the resumption, carries our tone.
  scene.bob.Stop();  // closes his recordings
  const std::vector<std::string> recordings = scene.bob.Recordings();
  ASSERT_FALSE(recordings.empty()) << scene.bob.Log();
  EXPECT_GE(RecordedShare(recordings.back(), PeerScene::kOurTone, 1800), 0.9);
}

// bob transfers our call to carol: the program calls her at the address his REFER names, his own
// leg ends, and the call goes on with carol's audio both ways until we hang up.
TEST(PeerActs, BobTransfersUsToCarol) {
  PeerScene scene;
  std::string error;
  ASSERT_TRUE(scene.Start({}, error)) << error;
  systest::TalvoxInstance& talvox = scene.talvox;
  interop::BaresipPeer carol;
  interop::BaresipPeer::Options carols;
  carols.user = "carol";
  carols.source = talvox.File("carol.wav");
  ASSERT_TRUE(interop::WriteTone(carols.source, kCarolsTone, 60));
  ASSERT_TRUE(carol.Start(carols, error)) << error;

  EXPECT_EQ(talvox.Send("CALL bob"), "0");
  ASSERT_TRUE(scene.WaitBobSaw("Call established")) << talvox.Trace() << scene.bob.Log();
  ASSERT_TRUE(talvox.WaitTraced("Talking to bob"));
  std::this_thread::sleep_for(1500ms);
  scene.bob.Command("transfer", "sip:carol@127.0.0.1:" + std::to_string(carol.GetPort()));
  ASSERT_TRUE(WaitUntil([&] { return carol.LogContains("Call established"); }, 15s))
      << talvox.Trace() << scene.bob.Log() << carol.Log();
  // The window says so again: talking, no longer ringing.
  EXPECT_TRUE(WaitUntil([&] { return talvox.Count("SetCallState(6)") == 2; }, 5s));
  ASSERT_TRUE(scene.WaitBobSaw("terminated")) << "his own leg ends" << scene.bob.Log();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(talvox.Send("HANGUP 0"), "0");
  ASSERT_TRUE(WaitUntil([&] { return carol.LogContains("session closed"); }, 15s)) << carol.Log();
  ASSERT_TRUE(talvox.WaitTraced("Cleared call with"));
  EXPECT_EQ(talvox.Close(), 0) << talvox.Log();

  // Her answer is the second 200 to an INVITE of ours (bob's was the first); the call is
  // established again with her a moment later (the second talking state), which stops the
  // ring-back her ringing started. However long that moment takes, no ring-back is heard after
  // the stop has played out.
  const long long withCarol = scene.SpeakerTime("Received INVITE OK response", 2);
  const long long talking = scene.SpeakerTime("SetCallState(6)", 2);
  const long long ended = scene.SpeakerTime("Cleared call with");
  ASSERT_GE(withCarol, 0) << talvox.Trace();
  ASSERT_LE(withCarol, talking);
  ASSERT_LT(talking + kRingBackPlayedOutMs, ended);
  EXPECT_GE(scene.Heard(kCarolsTone, talking + 500, ended - 300), 0.9);
  EXPECT_LE(scene.Heard(PeerScene::kBobsTone, withCarol + 500, ended), 0.0);
  for (double ringBack : {440.0, 480.0})
    EXPECT_EQ(ToneStretches(scene, ringBack, talking + kRingBackPlayedOutMs, ended), 0)
        << "ring-back over the call";
  carol.Stop();
  const std::vector<std::string> recordings = carol.Recordings();
  ASSERT_FALSE(recordings.empty()) << carol.Log();
  EXPECT_GE(RecordedShare(recordings.back(), PeerScene::kOurTone), 0.9);
}

}  // namespace
