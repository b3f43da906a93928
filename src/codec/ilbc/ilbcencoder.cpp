// The iLBC encoder as RFC 3951 section 3 describes it: high-pass input filter, LPC analysis
// with the published windows, split VQ of the LSFs, start-state placement by weighted residual
// energy, the noise-shaped scalar start state and the adaptive-codebook search of every other
// sub-block (ilbcsearch.cpp), forwards from the start state and then backwards in time.
#include "codec/ilbc/ilbcencoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/ilbc/ilbcsearch.h"

namespace ilbc {

namespace {

constexpr int kLookback = 60;
constexpr float kChirpSynth = 0.9025f;   // bandwidth expansion ahead of LSF conversion
constexpr float kChirpWeight = 0.4222f;  // perceptual weighting filter 1/A(z/0.4222)

}  // namespace

Encoder::Encoder(const ModeInfo& mode) : mode_(mode) {
  std::copy(kLsfMean, kLsfMean + kLpcOrder, lsfOld_);
  std::copy(kLsfMean, kLsfMean + kLpcOrder, lsfDeqOld_);
}

// One LSF vector per analysis: 30 ms frames get a symmetric window over the look-back and
// most of the frame, and the asymmetric one ending at the frame's end; 20 ms frames only the
// asymmetric one.
void Encoder::AnalyzeLpc(const float* block, float* lsf) {
  const int len = mode_.blockLen;
  const int total = kLookback + kMaxBlockLen;
  std::memmove(lpcBuffer_, lpcBuffer_ + len, sizeof(float) * (total - len));
  std::copy(block, block + len, lpcBuffer_ + total - len);
  for (int set = 0; set < mode_.lsfSets; ++set) {
    const bool last = set == mode_.lsfSets - 1;
    const float* win = last ? kLpcAsymWindow : kLpcWindow;
    const float* src = last ? lpcBuffer_ + kLookback : lpcBuffer_;
    float x[kWindowLen];
    for (int n = 0; n < kWindowLen; ++n)
      x[n] = src[n] * win[n];
    float r[kLpcLen];
    for (int k = 0; k < kLpcLen; ++k) {
      float s = 0.0f;
      for (int n = 0; n < kWindowLen - k; ++n)
        s += x[n] * x[n + k];
      r[k] = s * kLpcLagWindow[k];
    }
    float a[kLpcLen], aexp[kLpcLen];
    float* out = lsf + set * kLpcOrder;
    Levinson(r, a);
    BandwidthExpand(a, aexp, kChirpSynth);
    if (!PolyToLsf(aexp, out))
      std::copy(kLsfMean, kLsfMean + kLpcOrder, out);
  }
}

void Encoder::QuantizeLsf(const float* lsf, int* idx, float* lsfq) {
  for (int set = 0; set < mode_.lsfSets; ++set) {
    int pos = 0, offset = 0;
    for (int s = 0; s < kLsfSplits; ++s) {
      const int dim = kLsfSplitDim[s];
      int best = 0;
      float bestErr = 1e37f;
      for (int i = 0; i < kLsfSplitSize[s]; ++i) {
        float err = 0.0f;
        for (int j = 0; j < dim; ++j) {
          const float d = lsf[set * kLpcOrder + pos + j] - kLsfCodebook[offset + i * dim + j];
          err += d * d;
        }
        if (err < bestErr) {
          bestErr = err;
          best = i;
        }
      }
      idx[set * kLsfSplits + s] = best;
      offset += kLsfSplitSize[s] * dim;
      pos += dim;
    }
  }
  DequantizeLsf(mode_, idx, lsfq);
}

// Start of the pair of sub-blocks (1-based position of the second) with the most residual
// energy, each pair's edges tapered over five samples and pairs near the frame's ends
// weighted down (RFC 3951 section 3.5.1).
int Encoder::ClassifyFrame(const float* residual) const {
  static const float kRamp[5] = {1.0f / 6.0f, 2.0f / 6.0f, 3.0f / 6.0f, 4.0f / 6.0f, 5.0f / 6.0f};
  static const float kPairWeight[kMaxSub - 1] = {0.8f, 0.9f, 1.0f, 0.9f, 0.8f};
  const int nsub = mode_.nsub;
  float front[kMaxSub] = {}, back[kMaxSub] = {};
  for (int n = 0; n < nsub; ++n) {
    const float* x = residual + n * kSubLen;
    for (int l = 0; l < kSubLen; ++l) {
      const float e = x[l] * x[l];
      if (n < nsub - 1)
        front[n] += (l < 5 ? kRamp[l] : 1.0f) * e;
      if (n > 0)
        back[n] += (l >= kSubLen - 5 ? kRamp[kSubLen - l - 1] : 1.0f) * e;
    }
  }
  int l = mode_.frameMs == 20 ? 1 : 0;
  float best = (front[0] + back[1]) * kPairWeight[l];
  int start = 1;
  for (int n = 2; n < nsub; ++n) {
    ++l;
    const float e = (front[n - 1] + back[n]) * kPairWeight[l];
    if (e > best) {
      best = e;
      start = n;
    }
  }
  return start;
}

void Encoder::Encode(const float* pcm, FrameParams& p) {
  p = FrameParams{};
  const int len = mode_.blockLen;
  const int nsub = mode_.nsub;
  float x[kMaxBlockLen];
  for (int n = 0; n < len; ++n)
    x[n] = hp_.Step(pcm[n], kHpInZeros, kHpInPoles);

  // LPC analysis and LSF quantisation; the weighting filters come from the unquantised LSFs.
  float lsf[kMaxLsfSets * kLpcOrder], lsfq[kMaxLsfSets * kLpcOrder];
  AnalyzeLpc(x, lsf);
  QuantizeLsf(lsf, p.lsf, lsfq);
  float aq[kMaxSub * kLpcLen], au[kMaxSub * kLpcLen], aw[kMaxSub * kLpcLen];
  InterpolateLsf(mode_, lsfDeqOld_, lsfq, aq);
  InterpolateLsf(mode_, lsfOld_, lsf, au);
  for (int s = 0; s < nsub; ++s)
    BandwidthExpand(au + s * kLpcLen, aw + s * kLpcLen, kChirpWeight);
  std::copy(lsfq + (mode_.lsfSets - 1) * kLpcOrder, lsfq + mode_.lsfSets * kLpcOrder, lsfDeqOld_);
  std::copy(lsf + (mode_.lsfSets - 1) * kLpcOrder, lsf + mode_.lsfSets * kLpcOrder, lsfOld_);

  float res[kMaxBlockLen];
  for (int s = 0; s < nsub; ++s)
    AnalysisFilter(x + s * kSubLen, res + s * kSubLen, kSubLen, aq + s * kLpcLen, anaMem_);

  // Start state: the scalar part at the louder end of the 80 samples.
  const int start = ClassifyFrame(res);
  p.start = start;
  const int stateStart = (start - 1) * kSubLen;
  const int shortLen = mode_.stateShortLen;
  const int extraLen = kStateLen - shortLen;
  const float enFirst = Dot(res + stateStart, res + stateStart, shortLen);
  const float enLast = Dot(res + stateStart + extraLen, res + stateStart + extraLen, shortLen);
  p.stateFirst = enFirst > enLast ? 1 : 0;
  const int shortPos = stateStart + (p.stateFirst ? 0 : extraLen);
  const float* aState = aq + (start - 1) * kLpcLen;
  SearchState(res + shortPos, aState, aw + (start - 1) * kLpcLen, shortLen, p.stateFirst != 0,
              &p.scale, p.state);

  // The decoder's view of the residual, built up as the indices are chosen.
  float dec[kMaxBlockLen] = {};
  ConstructState(aState, p.scale, p.state, shortLen, dec + shortPos);

  float mem[kCbMemLen];
  float tgt[kSubLen];
  float* stateMem = mem + kCbMemLen - kStateMemLength[0];
  std::fill(mem, mem + kCbMemLen, 0.0f);
  if (p.stateFirst) {
    std::copy(dec + shortPos, dec + shortPos + shortLen, mem + kCbMemLen - shortLen);
    SearchCodebook(stateMem, kStateMemLength[0], res + shortPos + shortLen, extraLen,
                   aw + start * kLpcLen, 0, p.extraCb, p.extraGain);
    ConstructExcitation(stateMem, kStateMemLength[0], extraLen, p.extraCb, p.extraGain,
                        dec + shortPos + shortLen);
  } else {
    for (int k = 0; k < shortLen; ++k)
      mem[kCbMemLen - 1 - k] = dec[shortPos + k];
    for (int k = 0; k < extraLen; ++k)
      tgt[k] = res[shortPos - 1 - k];
    SearchCodebook(stateMem, kStateMemLength[0], tgt, extraLen, aw + (start - 1) * kLpcLen, 0,
                   p.extraCb, p.extraGain);
    float out[kSubLen];
    ConstructExcitation(stateMem, kStateMemLength[0], extraLen, p.extraCb, p.extraGain, out);
    for (int k = 0; k < extraLen; ++k)
      dec[shortPos - 1 - k] = out[k];
  }

  int coded = 0;
  auto code = [&](const float* target, const float* weight, float* out) {
    int cb[kStages], gain[kStages];
    const int lMem = kCbMemLengths[coded];
    SearchCodebook(mem + kCbMemLen - lMem, lMem, target, kSubLen, weight, coded + 1, cb, gain);
    ConstructExcitation(mem + kCbMemLen - lMem, lMem, kSubLen, cb, gain, out);
    for (int k = 0; k < kStages; ++k) {
      // The first coded sub-block's later stages carry 7-bit indices; the search ranges keep
      // them within the vectors those can address.
      p.cb[coded][k] = (coded == 0 && k > 0) ? std::max(CompressFirstIndex(cb[k]), 0) : cb[k];
      p.gain[coded][k] = gain[k];
    }
    std::memmove(mem, mem + kSubLen, sizeof(float) * (kCbMemLen - kSubLen));
    std::copy(out, out + kSubLen, mem + kCbMemLen - kSubLen);
    ++coded;
  };

  // Sub-blocks after the start state.
  const int forward = nsub - start - 1;
  if (forward > 0) {
    std::fill(mem, mem + kCbMemLen, 0.0f);
    std::copy(dec + stateStart, dec + stateStart + kStateLen, mem + kCbMemLen - kStateLen);
    for (int s = 0; s < forward; ++s) {
      const int sub = start + 1 + s;
      code(res + sub * kSubLen, aw + sub * kLpcLen, dec + sub * kSubLen);
    }
  }
  // Sub-blocks ahead of it, on the time-reversed signal.
  const int backward = start - 1;
  if (backward > 0) {
    const int have = std::min(kSubLen * (nsub + 1 - start), kCbMemLen);
    std::fill(mem, mem + kCbMemLen, 0.0f);
    for (int k = 0; k < have; ++k)
      mem[kCbMemLen - 1 - k] = dec[stateStart + k];
    for (int s = 0; s < backward; ++s) {
      const int sub = start - 2 - s;
      float out[kSubLen];
      for (int k = 0; k < kSubLen; ++k)
        tgt[k] = res[sub * kSubLen + kSubLen - 1 - k];
      code(tgt, aw + sub * kLpcLen, out);
      for (int k = 0; k < kSubLen; ++k)
        dec[sub * kSubLen + kSubLen - 1 - k] = out[k];
    }
  }
}

}  // namespace ilbc
