// Silence detection on the microphone's blocks, against signals whose right answer is known:
// which stretches of a recording leave empty (blanked) and which pass, within one block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/silencedetect.h"
#include "codec/support/audio.h"
#include "codec/support/pcmframe.h"

namespace {

using testaudio::PcmFrame;
using testaudio::RunFilter;
using Params = OpalSilenceDetector::Params;

constexpr size_t kBlock = 160;  // 20 ms
constexpr int kBlockMs = 20;

Params Adaptive() {  // what the engine sets when silence detection is on
  Params p;
  p.mode = OpalSilenceDetector::AdaptiveSilenceDetection;
  return p;
}

Params Fixed(unsigned threshold, int silenceDeadband = 3200) {
  Params p;
  p.mode = OpalSilenceDetector::FixedSilenceDetection;
  p.threshold = threshold;
  p.silenceDeadband = silenceDeadband;
  return p;
}

// A recording made of stretches: noise at a level (dBFS), speech, or digital silence.
struct Stretch {
  enum Kind { Silence, Noise, Speech } kind;
  int ms;
  double dbfs = 0;
};

std::vector<int16_t> Record(const std::vector<Stretch>& stretches) {
  std::vector<int16_t> out;
  unsigned seed = 1;
  for (const Stretch& s : stretches) {
    const size_t n = size_t(s.ms) * 8;
    std::vector<int16_t> part;
    switch (s.kind) {
      case Stretch::Silence: part.assign(n, 0); break;
      case Stretch::Noise: part = testaudio::WhiteNoise(n, s.dbfs, seed++); break;
      case Stretch::Speech: part = testaudio::SpeechLike(n, seed++, 16000); break;
    }
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Which blocks the detector empties.
std::vector<bool> Blanked(const Params& params, const std::vector<int16_t>& audio) {
  OpalPCM16SilenceDetector detector;
  detector.SetParameters(params);
  std::vector<bool> blanked;
  for (size_t at = 0; at + kBlock <= audio.size(); at += kBlock) {
    RTP_DataFrame frame = PcmFrame(audio.data() + at, kBlock, DWORD(at));
    EXPECT_TRUE(RunFilter(detector.GetReceiveHandler(), frame)) << "the chain goes on";
    const PINDEX size = frame.GetPayloadSize();
    EXPECT_TRUE(size == 0 || size == PINDEX(kBlock * 2));
    blanked.push_back(size == 0);
  }
  return blanked;
}

// The blocks starting in [fromMs, toMs) are all blanked (or all pass), the block at either edge
// excepted.
std::string Check(const std::vector<bool>& blanked, int fromMs, int toMs, bool expectBlanked) {
  std::string wrong;
  for (int ms = fromMs + kBlockMs; ms + kBlockMs < toMs; ms += kBlockMs) {
    const size_t block = size_t(ms / kBlockMs);
    if (block < blanked.size() && blanked[block] != expectBlanked)
      wrong += " " + std::to_string(ms);
  }
  return wrong;
}

TEST(SilenceDetector, BlanksWhatTheDecidedRuleCallsSilence) {
  struct Span {
    int fromMs, toMs;
    bool blanked;
  };
  struct Row {
    const char* name;
    Params params;
    std::vector<Stretch> audio;
    std::vector<Span> expected;
  } rows[] = {
      // Adaptive: every block passes until the first 600 ms period gives a floor; then the
      // 400 ms hang-over runs out.
      {"digital silence",
       Adaptive(),
       {{Stretch::Silence, 3000}},
       {{0, 600, false}, {600, 1000, false}, {1000, 3000, true}}},
      {"noise at -50 dBFS",
       Adaptive(),
       {{Stretch::Noise, 3000, -50}},
       {{0, 1000, false}, {1000, 3000, true}}},
      // Speech after noise: its pauses are shorter than the hang-over, so it passes whole, from
      // its first block on; the noise after it (it ends inside a syllable) is blanked 400 ms
      // later.
      {"speech after noise",
       Adaptive(),
       {{Stretch::Noise, 2000, -50}, {Stretch::Speech, 1900}, {Stretch::Noise, 2100, -50}},
       {{1000, 2000, true}, {2000, 4300, false}, {4300, 6000, true}}},
      // Noise 30 dB louder counts as signal until the louder periods fill the floor's memory of
      // four periods (2.4 s from the step, which falls on a period's end), plus the hang-over.
      // (At a floor this low the 24 codes are about 20 dB, since the µ-law code is linear
      // below a mean of about 100: a step to -40 dBFS would stay under the threshold.)
      {"noise stepping from -60 to -30 dBFS",
       Adaptive(),
       {{Stretch::Noise, 3000, -60}, {Stretch::Noise, 4000, -30}},
       {{1000, 3000, true}, {3000, 5800, false}, {5800, 7000, true}}},
      {"mode none",
       Params{},
       {{Stretch::Silence, 1000}, {Stretch::Noise, 1000, -50}, {Stretch::Speech, 1000}},
       {{0, 3000, false}}},
      // Fixed: the detector starts in silence; speech passes from its first loud block.
      {"fixed threshold",
       Fixed(40),
       {{Stretch::Noise, 1000, -50}, {Stretch::Speech, 1900}, {Stretch::Noise, 1100, -50}},
       {{0, 1000, true}, {1000, 3300, false}, {3300, 4000, true}}},
      {"negative deadbands count as 0",
       Fixed(40, -100),
       {{Stretch::Speech, 1000}, {Stretch::Silence, 500}},
       {{1000, 1500, true}}},
  };
  for (const Row& row : rows) {
    const std::vector<bool> blanked = Blanked(row.params, Record(row.audio));
    for (const Span& span : row.expected)
      EXPECT_EQ(Check(blanked, span.fromMs, span.toMs, span.blanked), "")
          << row.name << ": blocks (ms) not " << (span.blanked ? "blanked" : "passed") << " in "
          << span.fromMs << "-" << span.toMs;
  }
}

TEST(SilenceDetector, NewParametersStartAfresh) {
  OpalPCM16SilenceDetector detector;
  detector.SetParameters(Fixed(40, 0));
  std::vector<int16_t> quiet(kBlock, 0);
  RTP_DataFrame frame = PcmFrame(quiet.data(), kBlock);
  RunFilter(detector.GetReceiveHandler(), frame);
  EXPECT_TRUE(detector.IsSilent());

  // An adaptive detector after a quiet stretch: a new set of parameters forgets the floor and
  // lets blocks pass until its first period ends.
  detector.SetParameters(Adaptive());
  EXPECT_TRUE(detector.IsSilent());
  std::vector<bool> blanked = Blanked(Adaptive(), std::vector<int16_t>(8 * 2000, 0));
  EXPECT_EQ(Check(blanked, 0, 600, false), "");

  Params negative = Fixed(10);
  negative.signalDeadband = -5;
  detector.SetParameters(negative);
  EXPECT_EQ(detector.GetParameters().signalDeadband, 0);
  EXPECT_EQ(detector.GetParameters().silenceDeadband, 3200);
}

TEST(SilenceDetector, LeavesPayloadsShorterThanOneSample) {
  OpalPCM16SilenceDetector detector;
  detector.SetParameters(Fixed(127));
  for (PINDEX bytes : {0, 1}) {
    RTP_DataFrame frame(bytes);
    RunFilter(detector.GetReceiveHandler(), frame);
    EXPECT_EQ(frame.GetPayloadSize(), bytes);
  }
}

}  // namespace
