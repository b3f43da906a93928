// Quantisation of the excitation as RFC 3951 sections 3.5 and 3.6 describe it.
//
// Start state: the residual is filtered circularly by the all-pass A~(z)/A(z), scaled by its
// quantised peak (64 log levels) and quantised sample by sample with 3 bits, where each
// sample's error is shaped by the perceptual weighting filter (the quantiser sees the
// weighted input minus the weighted past of the quantised signal).
//
// Codebook: every stage picks the vector of highest normalised correlation with the weighted
// target whose optimal gain stays below 1.3 (the first stage only positive gains), then
// quantises that gain (stages 2 and 3 relative to the previous stage's gain). The plain
// section of the codebook is searched over the published search length of the stage, its
// augmented vectors over all their lags; the filtered section only within 34 vectors of the
// best plain one. Finally the first gain is raised while the decoded vector's energy stays
// below the target's.
#include "codec/ilbc/ilbcsearch.h"

#include <algorithm>
#include <cmath>

namespace ilbc {

namespace {

constexpr float kMaxGain = 1.3f;
constexpr int kRestrictedRange = 34;
constexpr float kEps = 2.220446049250313e-16f;

// Scalar quantiser over an ascending table: the nearest level, ties to the lower one.
int QuantizeScalar(float x, const float* levels, int count) {
  if (x <= levels[0])
    return 0;
  int i = 0;
  while (x > levels[i] && i < count - 1)
    ++i;
  return x > 0.5f * (levels[i] + levels[i - 1]) ? i : i - 1;
}

// All-pole filter 1/A(z) in place over x[0..len), whose state is x[-10..-1].
void AllPole(float* x, int len, const float* a) {
  for (int n = 0; n < len; ++n)
    for (int k = 1; k <= kLpcOrder; ++k)
      x[n] -= a[k] * x[n - k];
}

float QuantizeGain(float g, float scaleIn, int levels, int* index) {
  const float scale = std::max(scaleIn, 0.1f);
  const float* table = levels == 8 ? kGain3 : (levels == 16 ? kGain4 : kGain5);
  int best = 0;
  float bestErr = 1e7f;
  for (int i = 0; i < levels; ++i) {
    const float d = g - scale * table[i];
    if (d * d < bestErr) {
      bestErr = d * d;
      best = i;
    }
  }
  *index = best;
  return scale * table[best];
}

}  // namespace

void SearchState(const float* residual, const float* a, const float* aWeight, int len,
                 bool stateFirst, int* scale, int* idx) {
  // Circular convolution with the all-pass filter, on a zero-padded buffer folded back.
  float buf[kLpcOrder + 2 * kMaxStateShort] = {};
  float* y = buf + kLpcOrder;
  {
    float xin[kLpcOrder + 2 * kMaxStateShort] = {};
    float* x = xin + kLpcOrder;
    std::copy(residual, residual + len, x);
    for (int n = 0; n < 2 * len; ++n) {
      float s = a[kLpcOrder] * x[n];
      for (int k = 1; k <= kLpcOrder; ++k)
        s += a[kLpcOrder - k] * x[n - k];
      y[n] = s;
    }
    AllPole(y, 2 * len, a);
    for (int k = 0; k < len; ++k)
      y[k] += y[k + len];
  }

  float peak = y[0];
  for (int k = 1; k < len; ++k)
    if (y[k] * y[k] > peak * peak)
      peak = y[k];
  float maxVal = std::max(std::fabs(peak), 10.0f);
  *scale = QuantizeScalar(std::log10(maxVal), kStateMaxLevels, 64);
  const float gain = 4.5f / std::pow(10.0f, kStateMaxLevels[*scale]);
  for (int k = 0; k < len; ++k)
    y[k] *= gain;

  // Noise-shaped quantisation: y becomes the weighted input (the filter switches to the
  // second sub-block's where the samples cross into it), out the weighted quantised signal.
  const int firstLen = stateFirst ? kSubLen : len - kSubLen;
  const float* w = aWeight;
  std::fill(buf, buf + kLpcOrder, 0.0f);
  AllPole(y, firstLen, w);
  float outBuf[kLpcOrder + kMaxStateShort] = {};
  float* out = outBuf + kLpcOrder;
  for (int n = 0; n < len; ++n) {
    if (n == firstLen) {
      w += kLpcLen;
      AllPole(y + n, len - n, w);
    }
    out[n] = 0.0f;
    AllPole(out + n, 1, w);
    const float prediction = out[n];
    idx[n] = QuantizeScalar(y[n] - prediction, kStateScalarLevels, 8);
    out[n] = kStateScalarLevels[idx[n]];
    AllPole(out + n, 1, w);
  }
}

namespace {

// The search: candidate vectors are read with CodebookVector from the weighted memory.
class CodebookSearch {
public:
  CodebookSearch(const float* wmem, const float* wfilt, int lMem, int len, const float* target)
      : wmem_(wmem), wfilt_(wfilt), lMem_(lMem), len_(len), target_(target) {
    plain_ = lMem - len + 1;
    base_ = plain_ + (len == kSubLen ? kSubLen / 2 : 0);
    std::fill(invEnergy_, invEnergy_ + 2 * kCbMemLen, -1.0f);
  }

  int BaseSize() const { return base_; }

  // Tries vector index; keeps it when its measure beats the best so far.
  void Try(int index, int stage) {
    float v[kSubLen];
    CodebookVector(wmem_, wfilt_, lMem_, len_, index, v);
    if (invEnergy_[index] < 0.0f) {
      const float e = Dot(v, v, len_);
      invEnergy_[index] = e > 0.0f ? 1.0f / (e + kEps) : 0.0f;
    }
    const float cross = Dot(target_, v, len_);
    float measure = cross * cross * invEnergy_[index];
    if (stage == 0 && !(cross > 0.0f))
      measure = -1e7f;
    const float g = cross * invEnergy_[index];
    if (measure > bestMeasure_ && std::fabs(g) < kMaxGain) {
      bestMeasure_ = measure;
      best_ = index;
      gain_ = g;
    }
  }

  void Reset() {
    bestMeasure_ = -1e7f;
    best_ = 0;
    gain_ = 0.0f;
  }
  int best_ = 0;
  float gain_ = 0.0f;

private:
  const float* wmem_;
  const float* wfilt_;
  int lMem_, len_;
  const float* target_;
  int plain_ = 0, base_ = 0;
  float bestMeasure_ = -1e7f;
  float invEnergy_[2 * kCbMemLen];
};

}  // namespace

void SearchCodebook(const float* mem, int lMem, const float* targetIn, int len,
                    const float* aWeight, int targetRow, int* cb, int* gainIdx) {
  // Memory and target through the weighting filter, from a zero state.
  float buf[kLpcOrder + kCbMemLen + kSubLen] = {};
  float* w = buf + kLpcOrder;
  std::copy(mem, mem + lMem, w);
  std::copy(targetIn, targetIn + len, w + lMem);
  AllPole(w, lMem + len, aWeight);
  float target[kSubLen];
  std::copy(w + lMem, w + lMem + len, target);
  const float targetEnergy = Dot(target, target, len);
  float wfilt[kCbMemLen];
  FilterCodebookMemory(w, lMem, wfilt);

  CodebookSearch search(w, wfilt, lMem, len, target);
  const int base = search.BaseSize();
  const bool augmented = len == kSubLen;
  float decoded[kSubLen] = {};
  float gains[kStages];
  for (int stage = 0; stage < kStages; ++stage) {
    const int range = kSearchRange[targetRow * kStages + stage];
    search.Reset();
    for (int i = 0; i < range; ++i)
      search.Try(i, stage);
    if (augmented)
      for (int lag = 20; lag <= 39; ++lag)
        search.Try(base - 20 + (lag - 20), stage);

    // Filtered section: kRestrictedRange vectors around the best plain one (for sub-block
    // targets the window may run into the augmented vectors of the filtered section).
    const int bestPlain = search.best_;
    int from = bestPlain - kRestrictedRange / 2;
    int to = from + kRestrictedRange;
    int augFrom = 0, augTo = 0;
    if (augmented) {
      if (from < 0) {
        augFrom = 40 + from;
        augTo = 39;
        from = 0;
      } else if (bestPlain < base - 20) {
        if (to > range) {
          from -= to - range;
          to = range;
        }
      } else if (from < base - 20) {
        augFrom = 20;
        from = to = 0;
        augTo = 19 + kRestrictedRange;
        if (augTo > 39) {
          to = augTo - 39;
          augTo = 39;
        }
      } else {
        augFrom = 20 + from - (base - 20);
        augTo = 39;
        from = 0;
        to = kRestrictedRange - (augTo - augFrom + 1);
      }
    } else {
      if (from < 0) {
        to -= from;
        from = 0;
      }
      if (to > range) {
        from -= to - range;
        to = range;
      }
    }
    for (int i = std::max(from, 0); i < to; ++i)
      search.Try(base + i, stage);
    if (augmented && augFrom != 0)
      for (int lag = augFrom; lag <= augTo; ++lag)
        search.Try(2 * base - 20 + (lag - 20), stage);

    cb[stage] = search.best_;
    float g = search.gain_;
    if (stage == 0) {
      g = std::clamp(g, 0.0f, kMaxGain);
      g = QuantizeGain(g, 1.0f, 32, &gainIdx[0]);
    } else {
      g = QuantizeGain(g, std::fabs(gains[stage - 1]), stage == 1 ? 16 : 8, &gainIdx[stage]);
    }
    float v[kSubLen];
    CodebookVector(w, wfilt, lMem, len, cb[stage], v);
    for (int n = 0; n < len; ++n) {
      decoded[n] += g * v[n];
      target[n] -= g * v[n];
    }
    gains[stage] = g;
  }

  // Energy matching: the largest first-stage gain that keeps the decoded energy below the
  // target's (and the gain below twice the one found).
  const float decodedEnergy = Dot(decoded, decoded, len);
  int j = gainIdx[0];
  for (int i = gainIdx[0]; i < 32; ++i) {
    if (decodedEnergy * kGain5[i] * kGain5[i] < targetEnergy * gains[0] * gains[0] &&
        kGain5[j] < 2.0f * gains[0])
      j = i;
  }
  gainIdx[0] = j;
}

}  // namespace ilbc
