// G.711 Appendix I packet-loss concealment: delay, repetition, fade-out, fade-in, and its
// overall behaviour against spandsp's implementation of the same appendix.
#include <gtest/gtest.h>

#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/g711plc.h"
#include "codec/support/audio.h"

namespace {

constexpr int kFrame = G711Concealment::kFrameSamples;
constexpr int kDelay = 30;

// Runs the signal through the concealment frame by frame; lost[k] drops frame k.
std::vector<int16_t> Conceal(const std::vector<int16_t>& in, const std::vector<bool>& lost,
                             G711Concealment* plc = nullptr) {
  G711Concealment local;
  if (plc == nullptr)
    plc = &local;
  std::vector<int16_t> out(in.size());
  for (size_t k = 0; k * kFrame + kFrame <= in.size(); ++k) {
    int16_t* frame = &out[k * kFrame];
    if (k < lost.size() && lost[k]) {
      plc->ConcealLostFrame(frame);
    } else {
      std::copy_n(&in[k * kFrame], kFrame, frame);
      plc->AddGoodFrame(frame);
    }
  }
  return out;
}

// The same with spandsp's concealment, shifted by our 30-sample delay so the two line up.
std::vector<int16_t> ConcealSpandsp(const std::vector<int16_t>& in, const std::vector<bool>& lost) {
  plc_state_t* s = plc_init(nullptr);
  std::vector<int16_t> out(in.size() + kDelay, 0);
  for (size_t k = 0; k * kFrame + kFrame <= in.size(); ++k) {
    int16_t* frame = &out[kDelay + k * kFrame];
    if (k < lost.size() && lost[k]) {
      plc_fillin(s, frame, kFrame);
    } else {
      std::copy_n(&in[k * kFrame], kFrame, frame);
      plc_rx(s, frame, kFrame);
    }
  }
  plc_free(s);
  out.resize(in.size());
  return out;
}

// The input as it would have been played without loss: delayed by 30 samples.
std::vector<int16_t> Delayed(const std::vector<int16_t>& in) {
  std::vector<int16_t> d(in.size(), 0);
  std::copy(in.begin(), in.end() - kDelay, d.begin() + kDelay);
  return d;
}

std::vector<bool> Pattern(size_t frames, std::initializer_list<std::pair<int, int>> bursts) {
  std::vector<bool> lost(frames, false);
  for (auto [first, count] : bursts)
    for (int k = first; k < first + count; ++k)
      lost[k] = true;
  return lost;
}

double Rms(const std::vector<int16_t>& v, size_t from, size_t n) {
  double e = 0;
  for (size_t i = from; i < from + n; ++i)
    e += double(v[i]) * v[i];
  return std::sqrt(e / n);
}

double Snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& out, size_t from,
           size_t n) {
  double s = 0, e = 0;
  for (size_t i = from; i < from + n; ++i) {
    s += double(ref[i]) * ref[i];
    e += double(ref[i] - out[i]) * (ref[i] - out[i]);
  }
  return 10 * std::log10(s / std::max(e, 1.0));
}

TEST(G711Concealment, GoodFramesAreDelayedBy30Samples) {
  std::vector<int16_t> in = testaudio::SpeechLike(kFrame * 50, 3);
  std::vector<int16_t> out = Conceal(in, {});
  EXPECT_EQ(out, Delayed(in));
  for (int i = 0; i < kDelay; ++i)
    ASSERT_EQ(out[i], 0);
}

// A constant level makes the per-sample gains visible: the first lost frame plays at full
// level, the second to sixth fall by 0.2 across each frame, the seventh is silent, and the
// next good frame fades in from silence over 80 samples.
TEST(G711Concealment, FadeOutAndFadeInGains) {
  const int level = 10000;
  std::vector<int16_t> in(kFrame * 20, level);
  std::vector<int16_t> out = Conceal(in, Pattern(20, {{10, 7}}));
  // Output frame k carries samples 0..49 of input frame k at its positions 30..79.
  for (int n = 1; n <= 7; ++n) {
    const int k = 9 + n;
    for (int j = kDelay; j < kFrame; ++j) {
      double g = n == 1 ? 1.0 : n == 7 ? 0.0 : 1.0 - 0.2 * (n - 2) - 0.0025 * (j - kDelay);
      EXPECT_NEAR(out[k * kFrame + j], level * g, 2.0) << "lost frame " << n << " sample " << j;
    }
  }
  const int k = 17;  // the first good frame after the loss
  for (int j = kDelay; j < kFrame; ++j)
    EXPECT_NEAR(out[k * kFrame + j], level * (j - kDelay + 1) / 80.0, 1.0) << "sample " << j;
  for (int j = 0; j < kFrame; ++j)
    EXPECT_NEAR(out[19 * kFrame + j], level, 1.0);
}

struct LossRow {
  const char* name;
  std::vector<std::pair<int, int>> bursts;  // (first frame, count)
};

class LossPatternTest : public ::testing::TestWithParam<LossRow> {};

// On a steady vowel (pitch period 61.3 samples) every pattern behaves as the appendix says,
// and spandsp's concealment of the same losses behaves alike.
TEST_P(LossPatternTest, ConcealsAVowelLikeSpandsp) {
  const LossRow& row = GetParam();
  const size_t frames = 40;
  std::vector<int16_t> in = testaudio::Vowel(kFrame * frames, 61.3);
  std::vector<bool> lost = Pattern(frames, {});
  for (auto [first, count] : row.bursts)
    for (int k = first; k < first + count; ++k)
      lost[k] = true;
  G711Concealment plc;
  std::vector<int16_t> ours = Conceal(in, lost, &plc);
  std::vector<int16_t> theirs = ConcealSpandsp(in, lost);
  std::vector<int16_t> ideal = Delayed(in);

  for (auto [first, count] : row.bursts) {
    // The concealed stretch in the output, and the first good frame after it.
    const size_t from = first * kFrame + kDelay;
    const size_t full = std::min(count, 1) * kFrame;  // the first 10 ms: no attenuation yet
    if (first == 0) {
      // Nothing to repeat yet: silence, pitch from an empty history.
      EXPECT_EQ(Rms(ours, 0, count * kFrame), 0.0);
      EXPECT_EQ(Rms(theirs, 0, count * kFrame), 0.0);
      continue;
    }
    double snrOurs = Snr(ideal, ours, from, full);
    double snrTheirs = Snr(ideal, theirs, from, full);
    std::printf("%-9s loss at %2d x%2d: first 10 ms SNR ours %5.1f dB, spandsp %5.1f dB\n",
                row.name, first, count, snrOurs, snrTheirs);
    // Both continue the waveform at full level through the first 10 ms (a repeated period of
    // 61 samples against the true 61.3 drifts a little more with each repetition); ours
    // blends into the loss thanks to its 3.75 ms lag, spandsp has no lag and starts rougher.
    EXPECT_GT(snrOurs, 6.0);
    EXPECT_GT(snrTheirs, 0.0);
    EXPECT_GE(snrOurs, snrTheirs - 1.0);
    const double idealLevel = Rms(ideal, from, full);
    EXPECT_NEAR(20 * std::log10(Rms(ours, from, full) / idealLevel), 0.0, 1.0);
    EXPECT_NEAR(20 * std::log10(Rms(theirs, from, full) / idealLevel), 0.0, 3.0);
    // Then both fade, their level relative to the lost audio never rising from one 10 ms to
    // the next, with about the same energy over the fade, and both are silent after 60 ms.
    double fadeOurs = 0, fadeTheirs = 0;
    for (int f = 1; f < std::min(count, 6); ++f) {
      for (const auto* v : {&ours, &theirs}) {
        double prev =
            Rms(*v, from + (f - 1) * kFrame, kFrame) / Rms(ideal, from + (f - 1) * kFrame, kFrame);
        double cur = Rms(*v, from + f * kFrame, kFrame) / Rms(ideal, from + f * kFrame, kFrame);
        EXPECT_LE(cur, prev * 1.05) << (v == &ours ? "ours" : "spandsp") << " frame " << f;
      }
      fadeOurs += std::pow(Rms(ours, from + f * kFrame, kFrame), 2);
      fadeTheirs += std::pow(Rms(theirs, from + f * kFrame, kFrame), 2);
    }
    if (count >= 6) {
      EXPECT_NEAR(10 * std::log10(fadeOurs / fadeTheirs), 0.0, 4.0);
    }
    if (count >= 7) {
      const size_t silent = from + 6 * kFrame;
      const size_t n = (count - 6) * kFrame - kDelay;
      EXPECT_EQ(Rms(ours, silent, n), 0.0);
      EXPECT_LT(Rms(theirs, silent, n), 1.0);
    }
    // Back to the real signal after the first good frame.
    const size_t after = from + count * kFrame + kFrame;
    if (after + kFrame <= ours.size()) {
      EXPECT_EQ(std::vector<int16_t>(ours.begin() + after, ours.begin() + after + kFrame),
                std::vector<int16_t>(ideal.begin() + after, ideal.begin() + after + kFrame));
    }
  }
  // No clicks: no step between neighbouring samples much larger than the signal's own.
  int maxStepIdeal = 0, maxStepOurs = 0;
  for (size_t i = 1; i < ideal.size(); ++i) {
    maxStepIdeal = std::max(maxStepIdeal, std::abs(ideal[i] - ideal[i - 1]));
    maxStepOurs = std::max(maxStepOurs, std::abs(ours[i] - ours[i - 1]));
  }
  EXPECT_LE(maxStepOurs, maxStepIdeal * 3 / 2);
  if (row.bursts.front().first > 0) {
    EXPECT_NEAR(plc.GetPitch(), 61, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, LossPatternTest,
                         ::testing::Values(LossRow{"single", {{12, 1}}},
                                           LossRow{"two_three", {{8, 2}, {20, 3}}},
                                           LossRow{"burst6", {{12, 6}}},
                                           LossRow{"burst10", {{12, 10}}},
                                           LossRow{"at_start", {{0, 3}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The start of a stream lost: with nothing heard yet the concealment plays silence, whatever
// the lost frames' buffers held.
TEST(G711Concealment, SilentHistoryGivesSilence) {
  G711Concealment plc;
  int16_t frame[kFrame];
  for (int k = 0; k < 3; ++k) {
    std::fill_n(frame, kFrame, int16_t{123});
    plc.ConcealLostFrame(frame);
    for (int16_t s : frame)
      ASSERT_EQ(s, 0);
  }
  EXPECT_EQ(plc.GetLostCount(), 3);
}

// Full-scale audio through every stage (blend in, repeat, attenuate, fade in) is clipped where
// a stage overshoots, never wrapped round: a wrapped sample would jump by nearly the whole
// range, far more than the input's own steepest step.
TEST(G711Concealment, LoudInputIsClippedNotWrapped) {
  // A trapezoid wave between the two limits, 74 samples a period, 8 samples a ramp.
  std::vector<int16_t> in(kFrame * 40);
  for (size_t i = 0; i < in.size(); ++i) {
    const int phase = int(i % 74);
    double v;
    if (phase < 8)
      v = -1.0 + 2.0 * phase / 8;
    else if (phase < 37)
      v = 1.0;
    else if (phase < 45)
      v = 1.0 - 2.0 * (phase - 37) / 8;
    else
      v = -1.0;
    in[i] = int16_t(std::clamp(std::lround(v * 32768), -32768L, 32767L));
  }
  std::vector<int16_t> out = Conceal(in, Pattern(40, {{5, 1}, {10, 2}, {15, 8}, {30, 3}}));
  // From the second frame on: the first begins with the 30 samples of delay, silent.
  int maxStepIn = 0, maxStepOut = 0;
  for (size_t i = kFrame; i < in.size(); ++i) {
    maxStepIn = std::max(maxStepIn, std::abs(in[i] - in[i - 1]));
    maxStepOut = std::max(maxStepOut, std::abs(out[i] - out[i - 1]));
  }
  EXPECT_LE(maxStepOut, maxStepIn * 3 / 2);
  EXPECT_GT(Snr(Delayed(in), out, 5 * kFrame + kDelay, kFrame), 3.0);
}

// On speech-like audio the two implementations keep the concealed level alike.
TEST(G711Concealment, SpeechLevelsLikeSpandsp) {
  const size_t frames = 300;
  std::vector<int16_t> in = testaudio::SpeechLike(kFrame * frames, 11);
  std::vector<bool> lost(frames, false);
  for (size_t k = 7; k < frames; k += 13)
    lost[k] = true;  // 7.7 % loss, single frames
  std::vector<int16_t> ours = Conceal(in, lost);
  std::vector<int16_t> theirs = ConcealSpandsp(in, lost);
  std::vector<int16_t> ideal = Delayed(in);
  double eo = 0, et = 0, ei = 0;
  for (size_t k = 0; k < frames; ++k) {
    if (!lost[k])
      continue;
    double o = Rms(ours, k * kFrame + kDelay, kFrame - kDelay);
    double t = Rms(theirs, k * kFrame + kDelay, kFrame - kDelay);
    double i = Rms(ideal, k * kFrame + kDelay, kFrame - kDelay);
    eo += o * o;
    et += t * t;
    ei += i * i;
  }
  double oursDb = 10 * std::log10(eo / ei), theirsDb = 10 * std::log10(et / ei);
  std::printf("concealed level against the lost audio: ours %.2f dB, spandsp %.2f dB\n", oursDb,
              theirsDb);
  EXPECT_NEAR(oursDb, theirsDb, 2.0);
  EXPECT_NEAR(oursDb, 0.0, 3.0);
}

}  // namespace
