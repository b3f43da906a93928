// The echo canceller in a room: the far end plays through the recorded room response into the
// microphone (echo 6 dB down, noise at -50 dBFS), in the block sizes of a call (20 ms played,
// 30 ms recorded), on the manual clock. Its echo return loss enhancement after 4 s, per kit
// engine, against the same engine fed the same recording directly, frame by frame, with the
// far end lined up as the canceller lines it up: pairing starts once the oldest far block is
// 80 ms old, that is with the microphone block read at 90 ms, whose audio began at 60 ms; so
// each near frame meets the far audio played 60 ms before it. (The engine fed the far audio of
// the same moment is printed too: speex does better with the echo later in its window.)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/echocancel.h"
#include "codec/support/audio.h"
#include "codec/support/pcmframe.h"
#include "codec/support/room.h"
#include "support/manual_clock.h"

namespace {

using testaudio::EchoMeasure;

constexpr int kSeconds = 8;
constexpr size_t kSettle = 4 * 8000;
constexpr size_t kCancellerLag = 60 * 8;

struct Recording {
  std::vector<int16_t> far, mic, out;
};

// The canceller between a speaker writing 20 ms blocks and a microphone read in 30 ms blocks.
Recording ThroughTheCanceller(const char* engine, int mode) {
  talvox::test::ManualClock clock;
  testaudio::Room room = testaudio::StandardRoom(TALVOX_TEST_DATA);
  Recording r;
  r.far = testaudio::SpeechLike(size_t(kSeconds) * 8000, 11, 20000);

  OpalEchoCanceler canceller(engine);
  OpalEchoCanceler::Params params;
  params.mode = mode;
  canceller.SetParameters(params);
  canceller.SetSampleRate(8000);

  for (int ms = 0; ms < kSeconds * 1000 - 20; ms += 10) {
    if (ms % 20 == 0) {
      RTP_DataFrame played = testaudio::PcmFrame(&r.far[size_t(ms) * 8], 160);
      testaudio::RunFilter(canceller.GetSendHandler(), played);
      room.Play(&r.far[size_t(ms) * 8], 160);
    }
    if (ms % 30 == 0 && ms > 0) {
      std::vector<int16_t> mic = room.Record(240);
      RTP_DataFrame recorded = testaudio::PcmFrame(mic.data(), mic.size());
      testaudio::RunFilter(canceller.GetReceiveHandler(), recorded);
      std::vector<int16_t> out = testaudio::PcmOf(recorded);
      r.mic.insert(r.mic.end(), mic.begin(), mic.end());
      r.out.insert(r.out.end(), out.begin(), out.end());
    }
    clock.Advance(10);
  }
  return r;
}

TEST(EchoCancellerRoom, ReachesWhatItsEngineReachesAlone) {
  for (const char* engine : {"speex", "webrtc"}) {
    const Recording r = ThroughTheCanceller(engine, OpalEchoCanceler::Cancelation);
    ASSERT_GT(r.mic.size(), kSettle);
    EchoMeasure chain, alone, sameMoment;
    chain.Add(r.mic, r.out, kSettle);
    alone.Add(r.mic, testaudio::CancelWithEngine(engine, r.mic, r.far, kCancellerLag), kSettle);
    sameMoment.Add(r.mic, testaudio::CancelWithEngine(engine, r.mic, r.far, 0), kSettle);
    std::printf("erle %s: through the canceller %.1f dB, engine alone %.1f dB (far of the same "
                "moment %.1f dB)\n",
                engine, chain.ErleDb(), alone.ErleDb(), sameMoment.ErleDb());
    // Measured: speex 30.0 (34.1), webrtc 25.0 (24.9); 3 dB below those.
    const double floor = std::string(engine) == "speex" ? 27.0 : 22.0;
    EXPECT_GE(chain.ErleDb(), floor) << engine;
    EXPECT_NEAR(chain.ErleDb(), alone.ErleDb(), 1.0) << engine;
  }
}

TEST(EchoCancellerRoom, ModeZeroTakesNothingOff) {
  const Recording r = ThroughTheCanceller("speex", OpalEchoCanceler::NoCancelation);
  EchoMeasure m;
  m.Add(r.mic, r.out, kSettle);
  EXPECT_NEAR(m.ErleDb(), 0.0, 0.1);
}

}  // namespace
