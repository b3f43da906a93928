// The audio filters of one call over the test room (tests/data/sound/room_ir.wav: echo 6 dB
// down, noise at -50 dBFS), run unpaced on a clock moved by hand, 20 ms played and 30 ms
// recorded blocks, in the order the sound-card connection chains them:
//   microphone: silence detector (off, as for the ERLE figure), echo canceller's near end;
//   speaker:    tones generator, signal detector; played: echo canceller's far end.
//
// Per engine: the echo return loss enhancement after 4 s through the canceller, and "alone",
// the same engine on the same recording with the far end paired as the canceller pairs it (its
// pairing starts once the oldest far block is 80 ms old: 60 ms here), and the canceller's cost
// as a fraction of real time. Then the cost of the tones generator (always mixing), the signal
// detector (always measuring) and the adaptive silence detector, each as a fraction of real
// time. Goals: ERLE at least 25 dB where the engine reaches that alone, else within 1 dB of it;
// echo cancelling at most 0.02 of a core; each detector at most 0.0005.
//
// Output:  erle chain-<engine> <dB> alone <dB> realtime <fraction>
//          cost tones <fraction> signal <fraction> silence <fraction>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/echocancel.h"
#include "codec/signaldetect.h"
#include "codec/silencedetect.h"
#include "codec/support/audio.h"
#include "codec/support/room.h"
#include "codec/tonesgenerator.h"
#include "ptlib/ptime.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 20;
constexpr size_t kSettle = 4 * 8000;
constexpr size_t kLag = 60 * 8;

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

struct ChainResult {
  std::vector<int16_t> mic, out;
  double echoSeconds = 0;
};

ChainResult RunChain(const char* engine, const std::vector<int16_t>& far) {
  testaudio::Room room = testaudio::StandardRoom(TALVOX_TEST_DATA);
  OpalPCM16SilenceDetector silence;  // mode none, as the ERLE is measured on every block
  OpalEchoCanceler echo(engine);
  OpalEchoCanceler::Params params;
  params.mode = OpalEchoCanceler::Cancelation;
  echo.SetParameters(params);
  echo.SetSampleRate(8000);
  OpalTonesGenerator tones;
  OpalSignalDetector signal(PNotifier(), 10);

  ChainResult r;
  for (int ms = 0; ms < kSeconds * 1000 - 20; ms += 10) {
    if (ms % 20 == 0) {
      RTP_DataFrame decoded = Frame(&far[size_t(ms) * 8], 160);
      Run(tones.GetReceiveHandler(), decoded);
      Run(signal.GetReceiveHandler(), decoded);
      auto start = Clock::now();
      Run(echo.GetSendHandler(), decoded);
      r.echoSeconds += Seconds(Clock::now() - start);
      room.Play(reinterpret_cast<const int16_t*>(decoded.GetPayloadPtr()), 160);
    }
    if (ms % 30 == 0 && ms > 0) {
      std::vector<int16_t> mic = room.Record(240);
      RTP_DataFrame recorded = Frame(mic.data(), mic.size());
      Run(silence.GetReceiveHandler(), recorded);
      auto start = Clock::now();
      Run(echo.GetReceiveHandler(), recorded);
      r.echoSeconds += Seconds(Clock::now() - start);
      const int16_t* out = reinterpret_cast<const int16_t*>(recorded.GetPayloadPtr());
      r.mic.insert(r.mic.end(), mic.begin(), mic.end());
      r.out.insert(r.out.end(), out, out + mic.size());
    }
    PClock::Advance(PTimeInterval(10));
  }
  return r;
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
    ChainResult r = RunChain(engine, far);
    testaudio::EchoMeasure chain, alone, sameMoment;
    chain.Add(r.mic, r.out, kSettle);
    alone.Add(r.mic, testaudio::CancelWithEngine(engine, r.mic, far, kLag), kSettle);
    sameMoment.Add(r.mic, testaudio::CancelWithEngine(engine, r.mic, far, 0), kSettle);
    std::fprintf(stderr, "# %s alone with the far end of the same moment: %.1f dB\n", engine,
                 sameMoment.ErleDb());
    std::printf("erle chain-%s %.1f alone %.1f realtime %.4f\n", engine, chain.ErleDb(),
                alone.ErleDb(), r.echoSeconds / (double(r.mic.size()) / 8000));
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
