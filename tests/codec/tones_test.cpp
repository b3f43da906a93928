// Local key tones: the DTMF encoder's keys, levels and tone descriptions, and the tones generator
// mixing them into the far end's frames, with spandsp's DTMF receiver as the independent judge
// of what the user hears.
#include <gtest/gtest.h>

#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "codec/support/audio.h"
#include "codec/support/pcmframe.h"
#include "codec/tonesgenerator.h"
#include "ptlibex/dtmf.h"
#include "support/trace_capture.h"

namespace {

using talvox::test::TraceCapture;
using testaudio::GoertzelAmplitude;
using testaudio::PcmFrame;
using testaudio::PcmOf;
using testaudio::RunFilter;

constexpr size_t kFrame = 160;  // 20 ms, the decoder's frames
const char kKeys[] = "0123456789*#ABCD";

double Db(double ratio) {
  return 20 * std::log10(ratio);
}

struct KeyPair {
  double row, column;
};

KeyPair PairOf(char key) {
  KeyPair p{};
  EXPECT_TRUE(PDTMFEncoder::KeyFrequencies(key, p.row, p.column)) << key;
  return p;
}

// Runs the far-end audio through the generator in 20 ms frames; the audio as played.
std::vector<int16_t> Play(OpalTonesGenerator& generator, const std::vector<int16_t>& far) {
  std::vector<int16_t> out;
  for (size_t at = 0; at + kFrame <= far.size(); at += kFrame) {
    RTP_DataFrame frame = PcmFrame(far.data() + at, kFrame);
    RunFilter(generator.GetReceiveHandler(), frame);
    std::vector<int16_t> played = PcmOf(frame);
    out.insert(out.end(), played.begin(), played.end());
  }
  return out;
}

std::string SpandspDigits(const std::vector<int16_t>& audio) {
  dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
  dtmf_rx(rx, audio.data(), int(audio.size()));
  char digits[64] = {};
  dtmf_rx_get(rx, digits, int(sizeof digits - 1));
  dtmf_rx_free(rx);
  return digits;
}

TEST(DTMFEncoder, EveryKeyIsItsStandardPairAtTheDecidedLevel) {
  for (unsigned volume : {100u, 50u}) {
    for (const char* k = kKeys; *k != '\0'; ++k) {
      PDTMFEncoder tones;
      ASSERT_TRUE(tones.AddTone(*k, 120, volume));
      ASSERT_EQ(tones.GetSize(), 960);
      const KeyPair pair = PairOf(*k);
      const double expected = 8000.0 * volume / 100;
      const int16_t* s = static_cast<const PTones&>(tones).GetPointer();
      EXPECT_NEAR(Db(GoertzelAmplitude(s, 960, pair.row) / expected), 0, 0.2) << *k << volume;
      EXPECT_NEAR(Db(GoertzelAmplitude(s, 960, pair.column) / expected), 0, 0.2) << *k << volume;
      const auto peak = std::max_element(
          tones.begin(), tones.end(), [](short a, short b) { return std::abs(a) < std::abs(b); });
      EXPECT_LE(std::abs(*peak), 2 * expected) << *k;
    }
  }

  PDTMFEncoder tones;
  for (char notKey : {'a', 'E', '!', ' ', '\0', 'p'})
    EXPECT_FALSE(tones.AddTone(notKey, 120)) << notKey;
  EXPECT_EQ(tones.GetSize(), 0);

  PDTMFEncoder dialled("12", 50);  // each key, then as much silence
  ASSERT_EQ(dialled.GetSize(), 4 * 400);
  EXPECT_TRUE(
      std::all_of(dialled.begin() + 400, dialled.begin() + 800, [](short s) { return s == 0; }));
}

TEST(DTMFEncoder, ToneDescriptionsAreSummedFrequenciesThenSilence) {
  struct Row {
    const char* description;
    std::vector<double> frequencies;
    size_t onSamples, offSamples;
  } valid[] = {
      {"440+480:2-4", {440, 480}, 16000, 32000},  // the ring-back tone
      {"350+440:1", {350, 440}, 8000, 0},
      {"1000:0.25-0.5", {1000}, 2000, 4000},
  };
  for (const Row& row : valid) {
    PTones tones;
    tones.AddSilence(10);  // what is there stays: a description appends
    ASSERT_TRUE(tones.Generate(row.description)) << row.description;
    ASSERT_EQ(size_t(tones.GetSize()), 80 + row.onSamples + row.offSamples) << row.description;
    const int16_t* on = static_cast<const PTones&>(tones).GetPointer() + 80;
    for (double f : row.frequencies)
      EXPECT_NEAR(Db(GoertzelAmplitude(on, row.onSamples, f) / 8000), 0, 0.2)
          << row.description << " " << f;
    EXPECT_TRUE(std::all_of(on + row.onSamples, on + row.onSamples + row.offSamples, [](short s) {
      return s == 0;
    })) << row.description;
  }

  for (const char* invalid :
       {"", "440", "440:", ":2", "440+:2", "+440:2", "0:1", "4000:1", "abc:1", "440:2-", "440:2-x",
        "440:61", "-440:1", "440:1e3", "440:1-2-3", "440;480:2", " 440:2"}) {
    PTones tones;
    tones.AddSilence(10);
    EXPECT_FALSE(tones.Generate(invalid)) << invalid;
    EXPECT_EQ(tones.GetSize(), 80) << invalid;
  }
}

// One key over a far end that is never quiet: nine frames carry tone/2 + far/2 (the pause too),
// the tenth empties the queue and plays the far end as it came.
TEST(TonesGenerator, MixesOneKeyIntoTheNextNineFrames) {
  std::vector<int16_t> far = testaudio::WhiteNoise(10 * kFrame, -30, 3);
  PDTMFEncoder expected;
  expected.AddTone('D', 120);
  expected.AddSilence(60);
  ASSERT_EQ(expected.GetSize(), 1440);

  OpalTonesGenerator generator;
  TraceCapture trace(3);
  generator.PlayTone('d');  // letters in either case
  std::vector<int16_t> out =
      Play(generator, std::vector<int16_t>(far.begin(), far.begin() + 9 * kFrame));
  ASSERT_EQ(out.size(), 1440u);
  for (size_t i = 0; i < 1440; ++i)
    ASSERT_EQ(out[i], int16_t(expected[PINDEX(i)] / 2 + far[i] / 2)) << i;
  EXPECT_FALSE(trace.Contains("Stopped tone")) << "before the tenth frame";
  EXPECT_EQ(Play(generator, std::vector<int16_t>(far.begin() + 9 * kFrame, far.end())),
            std::vector<int16_t>(far.begin() + 9 * kFrame, far.end()));
  EXPECT_EQ(trace.Count("TonesGenerator\tStopped tone"), 1u);
  EXPECT_TRUE(trace.Contains("TonesGenerator\tPlaying DTMF tone *")) << "the key is not traced";
  EXPECT_FALSE(trace.Contains("tone D")) << trace.Text();

  // A payload of an odd length: its whole samples are mixed, the last byte stays.
  generator.PlayTone('1');
  RTP_DataFrame odd(7);
  std::fill(odd.GetPayloadPtr(), odd.GetPayloadPtr() + 7, BYTE(0x55));
  RunFilter(generator.GetReceiveHandler(), odd);
  EXPECT_EQ(odd.GetPayloadPtr()[6], 0x55);
  EXPECT_NE(std::vector<BYTE>(odd.GetPayloadPtr(), odd.GetPayloadPtr() + 6),
            std::vector<BYTE>(6, 0x55));
}

TEST(TonesGenerator, FramesItLeavesAlone) {
  const std::vector<int16_t> loud(kFrame, 20000);
  struct Row {
    const char* name;
    bool keyQueued;
    PINDEX payloadBytes;
  } rows[] = {
      {"nothing queued, loud far end", false, PINDEX(kFrame * 2)},
      {"empty payload, key queued", true, 0},
      {"less than one sample, key queued", true, 1},
  };
  for (const Row& row : rows) {
    OpalTonesGenerator generator;
    if (row.keyQueued)
      generator.PlayTone('5');
    TraceCapture trace(3);
    RTP_DataFrame frame = PcmFrame(loud.data(), kFrame);
    frame.SetPayloadSize(row.payloadBytes);
    const PBYTEArray before = frame;
    EXPECT_TRUE(RunFilter(generator.GetReceiveHandler(), frame)) << row.name;
    EXPECT_EQ(static_cast<const PBYTEArray&>(frame), before) << row.name;
    EXPECT_FALSE(trace.Contains("signal")) << row.name << ": measured";
  }
}

TEST(TonesGenerator, NoticesTheFarEndOnceAndStillPlaysTheTone) {
  struct Row {
    int16_t level;
    bool noticed;
  } rows[] = {{83, false}, {84, true}, {-84, true}, {0, false}};
  for (const Row& row : rows) {
    OpalTonesGenerator generator;
    TraceCapture trace(3);
    generator.PlayTone('1');
    std::vector<int16_t> far(kFrame, row.level);
    Play(generator, far);
    EXPECT_EQ(trace.Count("TonesGenerator\tThere is a signal inside incoming voice stream. Tone "
                          "will be stopped."),
              row.noticed ? 1u : 0u)
        << row.level;
  }

  // Loud frames throughout two keys: one trace, both keys mixed to their ends.
  OpalTonesGenerator generator;
  TraceCapture trace(3);
  generator.PlayTone('1');
  std::vector<int16_t> far(20 * kFrame, 3000);
  std::vector<int16_t> out = Play(generator, far);
  generator.PlayTone('2');
  std::vector<int16_t> later = Play(generator, far);
  EXPECT_EQ(trace.Count("There is a signal inside incoming voice stream"), 1u);
  PDTMFEncoder one, two;
  one.AddTone('1', 120);
  two.AddTone('2', 120);
  for (PINDEX i = 0; i < 960; ++i) {
    ASSERT_EQ(out[size_t(i)], int16_t(one[i] / 2 + 1500)) << i;
    ASSERT_EQ(later[size_t(i)], int16_t(two[i] / 2 + 1500)) << i;
  }
}

// A character that is no key plays as silence: its pause alone is mixed in, nothing else.
TEST(TonesGenerator, ACharacterThatIsNoKeyIsSilence) {
  const std::vector<int16_t> far = testaudio::WhiteNoise(5 * kFrame, -30, 4);
  for (char notKey : {'x', '!', ' ', 'E'}) {
    OpalTonesGenerator generator;
    generator.PlayTone(notKey);
    const std::vector<int16_t> out = Play(generator, far);
    ASSERT_EQ(out.size(), far.size());
    for (size_t i = 0; i < out.size(); ++i)
      ASSERT_EQ(out[i], i < 480 ? int16_t(far[i] / 2) : far[i]) << notKey << " at " << i;
  }
}

TEST(TonesGenerator, StopTracesOnlyWhatItDrops) {
  OpalTonesGenerator generator;
  TraceCapture trace(3);
  EXPECT_TRUE(generator.Stop());
  EXPECT_FALSE(trace.Contains("Stopped tone"));

  generator.PlayTones("123");
  EXPECT_TRUE(generator.Stop());
  EXPECT_EQ(trace.Count("Stopped tone"), 1u);
  const std::vector<int16_t> far(kFrame, 1000);
  EXPECT_EQ(Play(generator, far), far);
}

// What the user hears, judged by spandsp: every key exactly once, at the decided level (each
// sine 8000, halved by the mix) and with 120 ms of tone and 60 ms of pause per key.
TEST(TonesGenerator, SpandspHearsEveryKeyOverSilenceAndOverSpeech) {
  const size_t total = 16 * 1440 + 10 * kFrame;

  OpalTonesGenerator quietCall;
  quietCall.PlayTones(kKeys);
  std::vector<int16_t> overSilence = Play(quietCall, std::vector<int16_t>(total, 0));
  EXPECT_EQ(SpandspDigits(overSilence), kKeys);

  for (size_t k = 0; k < 16; ++k) {
    const int16_t* tone = overSilence.data() + k * 1440;
    const KeyPair pair = PairOf(kKeys[k]);
    EXPECT_NEAR(Db(GoertzelAmplitude(tone, 960, pair.row) / 4000), 0, 0.5) << kKeys[k];
    EXPECT_NEAR(Db(GoertzelAmplitude(tone, 960, pair.column) / 4000), 0, 0.5) << kKeys[k];
    // Tone and pause by 10 ms blocks: twelve of tone, six silent.
    for (size_t b = 0; b < 18; ++b) {
      const double rms = testaudio::Rms(tone + b * 80, 80);
      if (b < 12)
        EXPECT_GT(rms, 2000) << kKeys[k] << " block " << b;
      else
        EXPECT_EQ(rms, 0) << kKeys[k] << " block " << b;
    }
  }

  // Speech 20 dB below the tone as played: the tone pair's RMS is 4000, the speech is halved
  // by the mix, so it comes in at an RMS of 800.
  std::vector<int16_t> speech = testaudio::SpeechLike(total, 5);
  const double scale = 800 / testaudio::Rms(speech.data(), speech.size());
  for (int16_t& s : speech)
    s = int16_t(std::lround(s * scale));
  OpalTonesGenerator busyCall;
  busyCall.PlayTones(kKeys);
  EXPECT_EQ(SpandspDigits(Play(busyCall, speech)), kKeys);
}

}  // namespace
