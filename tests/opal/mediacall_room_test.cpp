// The echo canceller in a whole sound-card call over the test room (tests/data/sound/room_ir.wav:
// about 100 ms delay, echo 6 dB below the far end, noise at -50 dBFS): the far end's speech
// arrives as G.711, goes through the speaker patch to the room's loudspeaker, and the room's
// microphone goes through the microphone patch with the connection's filters in their places,
// in step with the manual clock. Per engine, the echo return loss enhancement after 4 s on the
// microphone patch's audio, against the same engine alone on the same recording, fed what the
// loudspeaker played as the canceller paired it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/support/audio.h"
#include "codec/support/room.h"
#include "opal/support/room_call.h"
#include "support/manual_clock.h"

namespace {

using talvox::test::RoomCallResult;
using talvox::test::RoomCallSettings;
using testaudio::EchoMeasure;

constexpr size_t kSeconds = 8;
constexpr size_t kSettle = 4 * 8000;

TEST(SoundCardCallInTheRoom, CancelsTheEchoAsItsEngineDoesAlone) {
  talvox::test::ManualClock clock;
  const std::vector<int16_t> far = testaudio::SpeechLike((kSeconds + 2) * 8000, 11, 20000);
  const struct {
    const char* engine;
    int mode;
    double minErle;  // dB
  } rows[] = {
      // Measured: speex 26.7, webrtc 25.0 (each the same as the engine alone); 3 dB below.
      {"speex", OpalEchoCanceler::Cancelation, 23.7},
      {"webrtc", OpalEchoCanceler::Cancelation, 22.0},
      {"speex", OpalEchoCanceler::NoCancelation, 0.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.engine) + " mode " + std::to_string(row.mode));
    RoomCallSettings settings;
    settings.engine = row.engine;
    settings.echo.mode = row.mode;
    settings.far = far;
    settings.micSamples = kSeconds * 8000;
    const RoomCallResult r = RunRoomCall(testaudio::StandardRoom(TALVOX_TEST_DATA), settings);
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.underrunSamples, 0u) << "the loudspeaker ran dry";

    EchoMeasure chain;
    chain.Add(r.mic, r.out, kSettle);
    if (row.mode == OpalEchoCanceler::NoCancelation) {
      std::printf("erle with the canceller off: %.1f dB\n", chain.ErleDb());
      EXPECT_NEAR(chain.ErleDb(), 0.0, 0.1);
      continue;
    }
    EchoMeasure alone;
    alone.Add(r.mic, testaudio::CancelWithEngine(row.engine, r.mic, r.played, r.cancellerLag),
              kSettle);
    std::printf("erle %s: through the call %.1f dB, engine alone %.1f dB (paired with the audio "
                "played %zu ms before)\n",
                row.engine, chain.ErleDb(), alone.ErleDb(), r.cancellerLag / 8);
    EXPECT_GE(chain.ErleDb(), row.minErle);
    EXPECT_NEAR(chain.ErleDb(), alone.ErleDb(), 1.0);
  }
}

// A loudspeaker that keeps 40 ms of its own ahead of what is heard, in a room whose echo comes
// 10 ms after the sound: the echo reaches the microphone some 30 ms after its far block was
// handed over, well before the canceller's 80 ms minimum. The loudspeaker's delay moves the
// start forward, so the far block is in the canceller before its echo.
TEST(SoundCardCallInTheRoom, CancelsAnEchoThatComesBeforeTheMinimumBufferTime) {
  talvox::test::ManualClock clock;
  std::vector<double> response =
      testaudio::ReadWavSamples(std::string(TALVOX_TEST_DATA) + "/sound/room_ir.wav");
  const auto first =
      std::find_if(response.begin(), response.end(), [](double v) { return v != 0; });
  ASSERT_NE(first, response.end());
  const size_t keep = 10 * 8;  // 10 ms of leading silence
  response.erase(response.begin(),
                 first - std::min<std::ptrdiff_t>(first - response.begin(), std::ptrdiff_t(keep)));

  RoomCallSettings settings;
  settings.engine = "speex";
  settings.echo.mode = OpalEchoCanceler::Cancelation;
  settings.far = testaudio::SpeechLike((kSeconds + 2) * 8000, 11, 20000);
  settings.micSamples = kSeconds * 8000;
  settings.loudspeakerLeadMs = 40;
  const RoomCallResult r = RunRoomCall(testaudio::Room(response, -6, -50), settings);
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.underrunSamples, 0u) << "the loudspeaker ran dry";

  EchoMeasure chain, alone;
  chain.Add(r.mic, r.out, kSettle);
  alone.Add(r.mic, testaudio::CancelWithEngine("speex", r.mic, r.played, r.cancellerLag), kSettle);
  std::printf("erle speex, 40 ms loudspeaker lead, 10 ms echo path: through the call %.1f dB, "
              "engine alone %.1f dB (paired with the audio played %zu ms before)\n",
              chain.ErleDb(), alone.ErleDb(), r.cancellerLag / 8);
  // Measured 35.7 dB (29.5 with the start at the 80 ms minimum); 3 dB below.
  EXPECT_GE(chain.ErleDb(), 32.7);
  EXPECT_NEAR(chain.ErleDb(), alone.ErleDb(), 1.0);
}

}  // namespace
