// iLBC engine: round trip in both modes, decoding of our bitstreams by libavcodec's
// independent decoder, loss concealment, and rejection of bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/ilbc/ilbcengine.h"
#include "codec/ilbc/ilbcframe.h"
#include "ilbc/avilbc.h"
#include "ilbc/speechsignal.h"
#include "ilbc/tablefile.h"

namespace {

struct ModeRow {
  int frameMs;
  const char* name;
  unsigned samples;
  unsigned bytes;
};

const ModeRow kModes[] = {{30, "iLBC-13k3", 240, 50}, {20, "iLBC-15k2", 160, 38}};

std::string RowName(const testing::TestParamInfo<ModeRow>& info) {
  return std::to_string(info.param.frameMs) + "ms";
}

// The input as the codec's fixed input and output high-pass filters (RFC 3951 sections
// 3.1 and 4.8) leave it. Those filters are part of every conforming encoder and decoder;
// they remove the content below about 90 Hz and turn the phase of the low harmonics, which
// a waveform SNR would otherwise count as coding noise. Their coefficients are read from the
// published data files, computed here in double precision.
std::vector<int16_t> HighPassed(const std::vector<int16_t>& in) {
  const std::vector<double> inB = ilbctest::ReadTable("hp_in_zero"),
                            inA = ilbctest::ReadTable("hp_in_pole"),
                            outB = ilbctest::ReadTable("hp_out_zero"),
                            outA = ilbctest::ReadTable("hp_out_pole");
  EXPECT_EQ(inB.size() + inA.size() + outB.size() + outA.size(), 12u);
  if (inB.size() + inA.size() + outB.size() + outA.size() != 12u)
    return in;
  struct Section {
    const std::vector<double>& b;
    const std::vector<double>& a;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double Step(double x) {
      double y = b[0] * x + b[1] * x1 + b[2] * x2 - a[1] * y1 - a[2] * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      return y;
    }
  } pre{inB, inA}, post{outB, outA};
  std::vector<int16_t> out(in.size());
  for (size_t i = 0; i < in.size(); ++i)
    out[i] =
        static_cast<int16_t>(std::clamp(std::lrint(post.Step(pre.Step(in[i]))), -32768L, 32767L));
  return out;
}

// Samples by which the enhancer delays the output (RFC 3951 section 4.6: one 80-sample block
// for 30 ms frames, half of one for 20 ms frames).
int EnhancerDelay(int frameMs) {
  return frameMs == 30 ? 80 : 40;
}

double Rms(const int16_t* x, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i)
    e += static_cast<double>(x[i]) * x[i];
  return n ? std::sqrt(e / n) : 0.0;
}

struct Coded {
  std::vector<int16_t> input;
  std::vector<std::vector<uint8_t>> frames;
};

Coded EncodeSpeech(int frameMs, int seconds, uint32_t seed = 1) {
  ILBCEngine enc(frameMs);
  Coded c;
  c.input = ilbctest::SpeechLike(8000 * seconds, seed);
  const size_t n = enc.GetSamplesPerFrame();
  for (size_t f = 0; f + n <= c.input.size(); f += n) {
    std::vector<uint8_t> frame(enc.GetBytesPerFrame());
    EXPECT_EQ(enc.Encode(&c.input[f], n, frame.data(), frame.size()),
              static_cast<int>(frame.size()));
    c.frames.push_back(frame);
  }
  return c;
}

std::vector<int16_t> DecodeAll(int frameMs, const std::vector<std::vector<uint8_t>>& frames,
                               const std::vector<bool>* lost = nullptr, bool enhance = true) {
  ILBCEngine dec(frameMs, enhance);
  std::vector<int16_t> out;
  int16_t pcm[240];
  for (size_t i = 0; i < frames.size(); ++i) {
    bool drop = lost && (*lost)[i];
    int r = drop ? dec.Decode(nullptr, 0, pcm, 240)
                 : dec.Decode(frames[i].data(), frames[i].size(), pcm, 240);
    EXPECT_EQ(r, static_cast<int>(dec.GetSamplesPerFrame()));
    out.insert(out.end(), pcm, pcm + dec.GetSamplesPerFrame());
  }
  return out;
}

class IlbcModeTest : public testing::TestWithParam<ModeRow> {};

TEST_P(IlbcModeTest, ReportsFrameGeometry) {
  const ModeRow& m = GetParam();
  ILBCEngine e(m.frameMs);
  EXPECT_STREQ(e.GetName(), m.name);
  EXPECT_EQ(e.GetSamplesPerFrame(), m.samples);
  EXPECT_EQ(e.GetBytesPerFrame(), m.bytes);
}

// Our own decoder on our own bitstream. The threshold of 12 dB segmental SNR against the
// high-passed input is well above what a broken stage gives (a wrong gain, codebook or
// predictor drops it below 5 dB) and below what the coder of RFC 3951 reaches on this clean
// synthetic signal (about 20 dB without the enhancer and 17 dB with it: the enhancer trades
// waveform match for periodicity). The enhanced output is compared at the enhancer's delay.
TEST_P(IlbcModeTest, RoundTripKeepsSpeechQuality) {
  const ModeRow& m = GetParam();
  Coded c = EncodeSpeech(m.frameMs, 4);
  std::vector<int16_t> ref = HighPassed(c.input);
  for (bool enhance : {false, true}) {
    std::vector<int16_t> out = DecodeAll(m.frameMs, c.frames, nullptr, enhance);
    double snr = ilbctest::SegmentalSnr(ref, out, enhance ? EnhancerDelay(m.frameMs) : 0);
    RecordProperty("segsnr_db_" + std::string(enhance ? "enh" : "plain"), std::to_string(snr));
    EXPECT_GT(snr, 12.0) << "enhance=" << enhance;
  }
}

// Mean, over loud 20 ms blocks, of the highest normalised autocorrelation at lags of 40 to 80
// samples (pitch 100 to 200 Hz).
double Periodicity(const std::vector<int16_t>& x) {
  double total = 0.0;
  int blocks = 0;
  for (size_t s = 400; s + 160 <= x.size(); s += 160) {
    double e0 = 0.0;
    for (int i = 0; i < 160; ++i)
      e0 += static_cast<double>(x[s + i]) * x[s + i];
    if (e0 < 160 * 1e4)
      continue;
    double best = 0.0;
    for (int lag = 40; lag <= 80; ++lag) {
      double c = 0.0, e1 = 0.0;
      for (int i = 0; i < 160; ++i) {
        c += static_cast<double>(x[s + i]) * x[s + i - lag];
        e1 += static_cast<double>(x[s + i - lag]) * x[s + i - lag];
      }
      best = std::max(best, c / std::sqrt(e0 * e1 + 1e-9));
    }
    total += best;
    ++blocks;
  }
  return blocks ? total / blocks : 0.0;
}

// The enhancer makes voiced speech more periodic while changing the signal only a little,
// and delays it by its fixed look-ahead: aligned at that delay the enhanced output is close to
// the plain one, unaligned it is not.
TEST_P(IlbcModeTest, EnhancerRaisesPeriodicityWithinItsBound) {
  const ModeRow& m = GetParam();
  Coded c = EncodeSpeech(m.frameMs, 6);
  std::vector<int16_t> plain = DecodeAll(m.frameMs, c.frames, nullptr, false);
  std::vector<int16_t> enhanced = DecodeAll(m.frameMs, c.frames, nullptr, true);
  const size_t delay = EnhancerDelay(m.frameMs);
  std::vector<int16_t> plainHead(plain.begin(), plain.end() - delay);
  std::vector<int16_t> aligned(enhanced.begin() + delay, enhanced.end());
  double change = ilbctest::Snr(plainHead, aligned);
  RecordProperty("enhanced_vs_plain_snr_db", std::to_string(change));
  EXPECT_GT(change, 10.0) << "the enhancer changed too much";
  EXPECT_LT(change, 40.0) << "the enhancer did nothing";
  EXPECT_LT(ilbctest::Snr(plain, enhanced), change - 6.0) << "the output is not delayed";
  EXPECT_GT(Periodicity(aligned), Periodicity(plainHead) + 0.005);
}

// Inputs far from speech still give valid frames that both decoders take without trouble:
// silence (a degenerate autocorrelation), a full-scale square wave, full-scale noise, a
// lone impulse, a DC offset.
TEST_P(IlbcModeTest, EncodesExtremeInputs) {
  const ModeRow& m = GetParam();
  const int frames = 12;
  const size_t n = m.samples * frames;
  std::mt19937 rng(3);
  struct Input {
    const char* name;
    std::vector<int16_t> pcm;
  };
  std::vector<Input> inputs = {{"silence", std::vector<int16_t>(n, 0)},
                               {"square", std::vector<int16_t>(n)},
                               {"noise", std::vector<int16_t>(n)},
                               {"impulse", std::vector<int16_t>(n, 0)},
                               {"dc", std::vector<int16_t>(n, 20000)}};
  for (size_t i = 0; i < n; ++i) {
    inputs[1].pcm[i] = (i / 20) % 2 ? 32767 : -32768;
    inputs[2].pcm[i] = static_cast<int16_t>(rng());
  }
  inputs[3].pcm[n / 2] = 32767;
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    ILBCEngine enc(m.frameMs), dec(m.frameMs);
    ilbctest::AvIlbcDecoder av(static_cast<int>(m.bytes));
    std::vector<int16_t> theirs;
    int16_t pcm[240];
    for (int f = 0; f < frames; ++f) {
      uint8_t frame[64];
      ASSERT_EQ(enc.Encode(&in.pcm[f * m.samples], m.samples, frame, sizeof frame),
                static_cast<int>(m.bytes));
      ilbc::FrameParams p;
      EXPECT_TRUE(ilbc::UnpackFrame(m.frameMs == 20 ? ilbc::Mode20() : ilbc::Mode30(), frame, p));
      ASSERT_EQ(dec.Decode(frame, m.bytes, pcm, 240), static_cast<int>(m.samples));
      ASSERT_TRUE(av.Decode(frame, static_cast<int>(m.bytes), theirs));
    }
    if (std::string(in.name) == "silence") {
      EXPECT_LT(Rms(pcm, m.samples), 50.0);
    }
  }
}

// Each encoder is its own state: two engines fed the same input produce the same frames,
// even when a third one is used in between.
TEST_P(IlbcModeTest, EnginesKeepSeparateState) {
  const ModeRow& m = GetParam();
  ILBCEngine a(m.frameMs), b(m.frameMs), other(m.frameMs);
  std::vector<int16_t> in = ilbctest::SpeechLike(8000);
  std::vector<int16_t> noise = ilbctest::SpeechLike(8000, 99);
  uint8_t fa[64], fb[64], fo[64];
  for (size_t f = 0; f + m.samples <= in.size(); f += m.samples) {
    ASSERT_EQ(a.Encode(&in[f], m.samples, fa, sizeof fa), static_cast<int>(m.bytes));
    ASSERT_EQ(other.Encode(&noise[f], m.samples, fo, sizeof fo), static_cast<int>(m.bytes));
    ASSERT_EQ(b.Encode(&in[f], m.samples, fb, sizeof fb), static_cast<int>(m.bytes));
    ASSERT_EQ(0, std::memcmp(fa, fb, m.bytes)) << "frame at " << f;
  }
}

TEST_P(IlbcModeTest, RejectsWrongSizesAndMissingBuffers) {
  const ModeRow& m = GetParam();
  ILBCEngine e(m.frameMs);
  std::vector<int16_t> pcm(m.samples + 1, 0);
  std::vector<uint8_t> frame(m.bytes + 1, 0);
  EXPECT_EQ(e.Encode(pcm.data(), m.samples - 1, frame.data(), frame.size()), -1);
  EXPECT_EQ(e.Encode(pcm.data(), m.samples + 1, frame.data(), frame.size()), -1);
  EXPECT_EQ(e.Encode(pcm.data(), m.samples, frame.data(), m.bytes - 1), -1);
  EXPECT_EQ(e.Encode(nullptr, m.samples, frame.data(), frame.size()), -1);
  ASSERT_EQ(e.Encode(pcm.data(), m.samples, frame.data(), frame.size()), static_cast<int>(m.bytes));
  EXPECT_EQ(e.Decode(frame.data(), m.bytes - 1, pcm.data(), pcm.size()), -1);
  EXPECT_EQ(e.Decode(frame.data(), m.bytes + 1, pcm.data(), pcm.size()), -1);
  EXPECT_EQ(e.Decode(frame.data(), m.bytes, pcm.data(), m.samples - 1), -1);
  EXPECT_EQ(e.Decode(frame.data(), m.bytes, nullptr, pcm.size()), -1);
  EXPECT_EQ(e.Decode(nullptr, 3, pcm.data(), pcm.size()), -1);
  EXPECT_EQ(e.Decode(frame.data(), m.bytes, pcm.data(), pcm.size()), static_cast<int>(m.samples));
}

// Frames the decoder cannot use are concealed instead: the padding bit set, an impossible
// start-state position, random bytes. Output stays bounded and the decoder recovers.
TEST_P(IlbcModeTest, ConcealsUnusableFramesAndRecovers) {
  const ModeRow& m = GetParam();
  Coded c = EncodeSpeech(m.frameMs, 2);
  ILBCEngine dec(m.frameMs);
  int16_t pcm[240];
  size_t half = c.frames.size() / 2;
  for (size_t i = 0; i < half; ++i)
    ASSERT_EQ(dec.Decode(c.frames[i].data(), m.bytes, pcm, 240), static_cast<int>(m.samples));

  std::vector<uint8_t> padded = c.frames[half];
  padded[m.bytes - 1] |= 1;                // the last bit is padding and must be zero
  std::vector<uint8_t> zeros(m.bytes, 0);  // start-state position 0 does not exist
  for (const auto* f : {&padded, &zeros})
    EXPECT_EQ(dec.Decode(f->data(), m.bytes, pcm, 240), static_cast<int>(m.samples));
  // A long run of random bytes (most of it decodable, with unstable filters among it).
  std::mt19937 rng(7);
  std::vector<uint8_t> garbage(m.bytes);
  for (int i = 0; i < 300; ++i) {
    for (auto& b : garbage)
      b = static_cast<uint8_t>(rng());
    EXPECT_EQ(dec.Decode(garbage.data(), m.bytes, pcm, 240), static_cast<int>(m.samples));
  }

  std::vector<int16_t> tail;
  for (size_t i = half + 3; i < c.frames.size(); ++i) {
    ASSERT_EQ(dec.Decode(c.frames[i].data(), m.bytes, pcm, 240), static_cast<int>(m.samples));
    tail.insert(tail.end(), pcm, pcm + m.samples);
  }
  std::vector<int16_t> ref = HighPassed(c.input);
  std::vector<int16_t> refTail(ref.begin() + (half + 3) * m.samples, ref.end());
  // After a few frames of settling the decoder is back to normal quality (the output lags by
  // the enhancer's delay).
  std::vector<int16_t> refLate(refTail.begin() + 4 * m.samples, refTail.end());
  std::vector<int16_t> tailLate(tail.begin() + 4 * m.samples, tail.end());
  EXPECT_GT(ilbctest::SegmentalSnr(refLate, tailLate, EnhancerDelay(m.frameMs)), 10.0);
}

struct LossRow {
  const char* name;
  int firstLost;  // frame index
  int count;
};

// Loss concealment: a single lost frame is replaced by a continuation of similar level; a
// burst fades out (RFC 3951 section 4.5 lowers the gain as losses accumulate and mutes after
// 1280 lost samples); decoding is back to normal after the burst.
TEST_P(IlbcModeTest, ConcealsLostFrames) {
  const ModeRow& m = GetParam();
  Coded c = EncodeSpeech(m.frameMs, 3);
  std::vector<int16_t> clean = DecodeAll(m.frameMs, c.frames);
  // Pick a voiced, loud moment: the middle of the fifth syllable.
  const int voicedFrame = static_cast<int>((4 * 0.25 + 0.1) * 8000) / static_cast<int>(m.samples);
  const LossRow rows[] = {{"single", voicedFrame, 1}, {"burst", voicedFrame, 12}};
  for (const LossRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<bool> lost(c.frames.size(), false);
    for (int i = 0; i < row.count; ++i)
      lost[row.firstLost + i] = true;
    std::vector<int16_t> out = DecodeAll(m.frameMs, c.frames, &lost);
    ASSERT_EQ(out.size(), clean.size());
    const size_t n = m.samples;
    double before = Rms(&clean[(row.firstLost - 1) * n], n);
    ASSERT_GT(before, 100.0);
    double first = Rms(&out[row.firstLost * n], n);
    EXPECT_GT(first, 0.2 * before) << "the first concealed frame should not drop out";
    EXPECT_LT(first, 2.0 * before) << "nor jump up";
    if (row.count * static_cast<int>(n) > 1280 + static_cast<int>(n)) {
      double last = Rms(&out[(row.firstLost + row.count - 1) * n], n);
      EXPECT_LT(last, 0.05 * before) << "a long burst mutes";
    }
    // Everything outside the loss and a short recovery is untouched.
    for (size_t i = 0; i < static_cast<size_t>(row.firstLost) * n; ++i)
      ASSERT_EQ(out[i], clean[i]);
    size_t from = (row.firstLost + row.count + 6) * n;
    std::vector<int16_t> a(clean.begin() + from, clean.end()), b(out.begin() + from, out.end());
    EXPECT_GT(ilbctest::SegmentalSnr(a, b), 15.0) << "recovery after the loss";
  }
}

// Decoding a lost frame before anything was received gives silence, not noise.
TEST_P(IlbcModeTest, ConcealmentBeforeFirstFrameIsSilent) {
  const ModeRow& m = GetParam();
  ILBCEngine dec(m.frameMs);
  int16_t pcm[240];
  ASSERT_EQ(dec.Decode(nullptr, 0, pcm, 240), static_cast<int>(m.samples));
  EXPECT_EQ(Rms(pcm, m.samples), 0.0);
}

// Every bitstream our encoder makes is decoded by libavcodec's iLBC decoder and by ours (with
// the enhancer off, as libavcodec applies none). libavcodec's first frames diverge (its
// decoder rings for a few hundred milliseconds after the first frame), so the comparison
// starts after 0.5 s. libavcodec computes in fixed point with a noise floor of its own, which
// limits the agreement on this signal's quiet stretches: it rises by about 7 dB when the same
// signal is coded three times louder, so it measures libavcodec's precision more than ours.
// Tolerances: the two outputs agree within 20 dB SNR, energy weighted (an RFC 3951 decoder
// reaches about 23 dB here); libavcodec's output reaches 11 dB segmental SNR against the
// high-passed input (about 13.5 dB for streams of the RFC's encoder), ours 12 dB (about 20 dB).
TEST_P(IlbcModeTest, LibavcodecDecodesOurStream) {
  const ModeRow& m = GetParam();
  Coded c = EncodeSpeech(m.frameMs, 6);
  ilbctest::AvIlbcDecoder av(static_cast<int>(m.bytes));
  ASSERT_TRUE(av.Ok());
  std::vector<int16_t> theirs;
  for (const auto& f : c.frames)
    ASSERT_TRUE(av.Decode(f.data(), static_cast<int>(f.size()), theirs));
  std::vector<int16_t> ours = DecodeAll(m.frameMs, c.frames, nullptr, false);
  ASSERT_EQ(theirs.size(), ours.size());
  std::vector<int16_t> ref = HighPassed(c.input);
  const size_t skip = 4000;
  std::vector<int16_t> r(ref.begin() + skip, ref.begin() + ours.size());
  std::vector<int16_t> t(theirs.begin() + skip, theirs.end());
  std::vector<int16_t> o(ours.begin() + skip, ours.end());
  double agreement = ilbctest::Snr(t, o);
  double theirsSeg = ilbctest::SegmentalSnr(r, t);
  double oursSeg = ilbctest::SegmentalSnr(r, o);
  RecordProperty("agreement_snr_db", std::to_string(agreement));
  RecordProperty("libav_segsnr_db", std::to_string(theirsSeg));
  RecordProperty("ours_segsnr_db", std::to_string(oursSeg));
  EXPECT_GT(agreement, 20.0);
  EXPECT_GT(theirsSeg, 11.0);
  EXPECT_GT(oursSeg, 12.0);
}

// The same cross-check on spoken speech: a sentence from the espeak-ng synthesiser, 8000 Hz
// 16-bit little-endian. On natural speech libavcodec's precision matters less: a decoder that
// follows RFC 3951 with its published tables agrees with it to about 37 dB, while one table
// gone astray costs several dB (a codebook refitted by hand reached only 29 to 32 dB).
// Tolerance 33 dB; both decoders must reach 11 dB segmental SNR against the high-passed input
// (about 13 dB for either).
TEST_P(IlbcModeTest, LibavcodecAgreesOnSpokenSentence) {
  const ModeRow& m = GetParam();
  std::vector<int16_t> input;
  {
    std::string path = std::string(TALVOX_SOURCE_DIR) + "/tests/ilbc/data/spoken_8k_s16le.raw";
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    uint8_t b[2];
    while (std::fread(b, 1, 2, f) == 2)
      input.push_back(static_cast<int16_t>(b[0] | (b[1] << 8)));
    std::fclose(f);
  }
  ASSERT_GT(input.size(), 16000u);
  ILBCEngine enc(m.frameMs), dec(m.frameMs, false);
  ilbctest::AvIlbcDecoder av(static_cast<int>(m.bytes));
  ASSERT_TRUE(av.Ok());
  std::vector<int16_t> ours, theirs;
  int16_t pcm[240];
  for (size_t f = 0; f + m.samples <= input.size(); f += m.samples) {
    uint8_t frame[64];
    ASSERT_EQ(enc.Encode(&input[f], m.samples, frame, sizeof frame), static_cast<int>(m.bytes));
    ASSERT_EQ(dec.Decode(frame, m.bytes, pcm, 240), static_cast<int>(m.samples));
    ours.insert(ours.end(), pcm, pcm + m.samples);
    ASSERT_TRUE(av.Decode(frame, static_cast<int>(m.bytes), theirs));
  }
  ASSERT_EQ(ours.size(), theirs.size());
  std::vector<int16_t> ref = HighPassed(input);
  const size_t skip = 4000;
  std::vector<int16_t> r(ref.begin() + skip, ref.begin() + ours.size());
  std::vector<int16_t> t(theirs.begin() + skip, theirs.end());
  std::vector<int16_t> o(ours.begin() + skip, ours.end());
  double agreement = ilbctest::Snr(t, o);
  RecordProperty("agreement_snr_db", std::to_string(agreement));
  EXPECT_GT(agreement, 33.0);
  EXPECT_GT(ilbctest::SegmentalSnr(r, t), 11.0);
  EXPECT_GT(ilbctest::SegmentalSnr(r, o), 11.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, IlbcModeTest, testing::ValuesIn(kModes), RowName);

}  // namespace
