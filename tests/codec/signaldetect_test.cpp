// The far end's first audible frame: the level rule at its edge, one notification per detector,
// frames played unchanged, and a local key tone that counts as sound.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "codec/signaldetect.h"
#include "codec/support/audio.h"
#include "codec/support/pcmframe.h"
#include "codec/tonesgenerator.h"
#include "support/trace_capture.h"

namespace {

using talvox::test::TraceCapture;
using testaudio::PcmFrame;
using testaudio::RunFilter;

constexpr size_t kFrame = 160;
const char kDetectedTrace[] = "SignalDetector\tThere is a signal inside incoming voice stream.";

// Counts the detector's notifications and remembers who sent the last one.
class Listener : public PObject {
  PCLASSINFO(Listener, PObject);

public:
  PNotifier Notifier() { return PCREATE_NOTIFIER(OnDetected); }
  std::atomic<int> count{0};
  PObject* sender = nullptr;

private:
  PDECLARE_NOTIFIER(PObject, Listener, OnDetected) {
    static_cast<void>(extra);
    sender = &note;
    ++count;
  }
};

TEST(SignalDetector, FiresOnceAtTheFirstFrameAboveTheThreshold) {
  struct Row {
    std::vector<int16_t> frame;
    bool fires;
  } rows[] = {
      {std::vector<int16_t>(kFrame, 83), false},     {std::vector<int16_t>(kFrame, 84), true},
      {std::vector<int16_t>(kFrame, -84), true},     {testaudio::WhiteNoise(kFrame, -60), false},
      {testaudio::SpeechLike(kFrame * 10, 2), true},
  };
  for (const Row& row : rows) {
    Listener listener;
    OpalSignalDetector detector(listener.Notifier(), 10);
    TraceCapture trace(3);
    RTP_DataFrame frame = PcmFrame(row.frame.data(), row.frame.size());
    const PBYTEArray before = frame;
    EXPECT_TRUE(RunFilter(detector.GetReceiveHandler(), frame));
    EXPECT_EQ(static_cast<const PBYTEArray&>(frame), before) << "played unchanged";
    EXPECT_EQ(listener.count.load(), row.fires ? 1 : 0) << row.frame[0];
    EXPECT_EQ(trace.Count(kDetectedTrace), row.fires ? 1u : 0u);
    if (row.fires) {
      EXPECT_EQ(listener.sender, &detector);
    }
  }

  // Louder frames after the first detection: nothing more.
  Listener listener;
  OpalSignalDetector detector(listener.Notifier(), 10);
  TraceCapture trace(3);
  std::vector<int16_t> loud(kFrame, 20000);
  for (int i = 0; i < 5; ++i) {
    RTP_DataFrame frame = PcmFrame(loud.data(), loud.size());
    RunFilter(detector.GetReceiveHandler(), frame);
  }
  EXPECT_EQ(listener.count.load(), 1);
  EXPECT_EQ(trace.Count(kDetectedTrace), 1u);
}

TEST(SignalDetector, MeasuresNoPayloadShorterThanOneSample) {
  Listener listener;
  OpalSignalDetector detector(listener.Notifier(), 10);
  for (PINDEX bytes : {0, 1}) {
    RTP_DataFrame frame(bytes);
    if (bytes > 0)
      frame.GetPayloadPtr()[0] = 0x7f;
    RunFilter(detector.GetReceiveHandler(), frame);
  }
  EXPECT_EQ(listener.count.load(), 0);
  EXPECT_FALSE(detector.HasDetected());
}

// The tones generator runs first on the speaker patch: a key mixed into a quiet far end is
// sound enough.
TEST(SignalDetector, ALocalKeyToneOnAQuietFarEndTriggersIt) {
  Listener listener;
  OpalTonesGenerator tones;
  OpalSignalDetector detector(listener.Notifier(), 10);
  const std::vector<int16_t> quiet = testaudio::WhiteNoise(kFrame, -60);

  RTP_DataFrame before = PcmFrame(quiet.data(), quiet.size());
  RunFilter(tones.GetReceiveHandler(), before);
  RunFilter(detector.GetReceiveHandler(), before);
  EXPECT_EQ(listener.count.load(), 0);

  tones.PlayTone('#');
  RTP_DataFrame frame = PcmFrame(quiet.data(), quiet.size());
  RunFilter(tones.GetReceiveHandler(), frame);
  RunFilter(detector.GetReceiveHandler(), frame);
  EXPECT_EQ(listener.count.load(), 1);
}

}  // namespace
