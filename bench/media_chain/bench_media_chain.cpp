// The audio of one call over the test room (tests/data/sound/room_ir.wav: echo 6 dB down, noise
// at -50 dBFS): a sound-card connection whose loudspeaker and microphone are the room's, and a
// network leg sending the far end's speech as G.711, through the call's two real patches (the
// speaker patch and the microphone patch, with the connection's filters in their places), run
// unpaced on a clock moved by hand in step with the devices (tests/opal/support/room_call.h).
//
// Per engine: the echo return loss enhancement after 4 s on the microphone patch's audio, and
// "alone", the same engine on the same recording fed what the loudspeaker played as the
// canceller paired it, and the time spent in the canceller's two filters as a fraction of real
// time. Then the cost of the tones generator (always mixing), the signal detector (always
// measuring) and the adaptive silence detector, each alone over the far end's speech, as a
// fraction of real time. Goals: ERLE at least 25 dB where the engine reaches that alone, else
// within 1 dB of it; echo cancelling at most 0.02 of a core; each detector at most 0.0005.
//
// Output:  erle chain-<engine> <dB> alone <dB> realtime <fraction>
//          cost tones <fraction> signal <fraction> silence <fraction>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codec/echocancel.h"
#include "codec/signaldetect.h"
#include "codec/silencedetect.h"
#include "codec/support/audio.h"
#include "codec/support/room.h"
#include "codec/tonesgenerator.h"
#include "opal/support/room_call.h"
#include "ptlib/ptime.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 20;
constexpr size_t kSettle = 4 * 8000;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

RTP_DataFrame Frame(const int16_t* samples, size_t count) {
  RTP_DataFrame frame(PINDEX(count * 2));
  std::memcpy(frame.GetPayloadPtr(), samples, count * 2);
  return frame;
}

void Run(const PNotifier& filter, RTP_DataFrame& frame) {
  BOOL go = TRUE;
  filter(frame, FilterFlagArgument(go));
}

// CPU seconds per second of audio of one filter over the far signal in 20 ms frames.
template <typename Prepare>
double FilterCost(const PNotifier& filter, const std::vector<int16_t>& audio, Prepare prepare) {
  double seconds = 0;
  for (size_t at = 0; at + 160 <= audio.size(); at += 160) {
    prepare();
    RTP_DataFrame frame = Frame(&audio[at], 160);
    auto start = Clock::now();
    Run(filter, frame);
    seconds += Seconds(Clock::now() - start);
  }
  return seconds / (double(audio.size()) / 8000);
}

}  // namespace

int main() {
  PClock::SetManual(true);
  const std::vector<int16_t> far = testaudio::SpeechLike(size_t(kSeconds) * 8000, 11, 20000);

  for (const char* engine : {"speex", "webrtc"}) {
    talvox::test::RoomCallSettings settings;
    settings.engine = engine;
    settings.echo.mode = OpalEchoCanceler::Cancelation;
    settings.far = far;
    settings.micSamples = size_t(kSeconds - 2) * 8000;
    const talvox::test::RoomCallResult r =
        talvox::test::RunRoomCall(testaudio::StandardRoom(TALVOX_TEST_DATA), settings);
    if (!r.failure.empty()) {
      std::fprintf(stderr, "%s: %s\n", engine, r.failure.c_str());
      return 1;
    }
    testaudio::EchoMeasure chain, alone, sameMoment;
    chain.Add(r.mic, r.out, kSettle);
    alone.Add(r.mic, testaudio::CancelWithEngine(engine, r.mic, r.played, r.cancellerLag), kSettle);
    sameMoment.Add(r.mic, testaudio::CancelWithEngine(engine, r.mic, r.played, 0), kSettle);
    std::fprintf(stderr,
                 "# %s: the canceller paired the microphone with the audio played %.1f ms "
                 "before; alone with the far end of the same moment: %.1f dB\n",
                 engine, double(r.cancellerLag) / 8, sameMoment.ErleDb());
    std::printf("erle chain-%s %.1f alone %.1f realtime %.4f\n", engine, chain.ErleDb(),
                alone.ErleDb(), r.echoSeconds / (double(r.mic.size()) / 8000));
    std::fflush(stdout);
  }

  OpalTonesGenerator tones;
  const double tonesCost = FilterCost(tones.GetReceiveHandler(), far, [&] {
    tones.Stop();  // a fresh key each frame: the generator always mixes
    tones.PlayTone('5');
  });
  OpalSignalDetector signal(PNotifier(), 127);  // never fires, so it measures every frame
  const double signalCost = FilterCost(signal.GetReceiveHandler(), far, [] {});
  OpalPCM16SilenceDetector silence;
  OpalSilenceDetector::Params adaptive;
  adaptive.mode = OpalSilenceDetector::AdaptiveSilenceDetection;
  silence.SetParameters(adaptive);
  const double silenceCost = FilterCost(silence.GetReceiveHandler(), far, [] {});
  std::printf("cost tones %.6f signal %.6f silence %.6f\n", tonesCost, signalCost, silenceCost);
  return 0;
}
