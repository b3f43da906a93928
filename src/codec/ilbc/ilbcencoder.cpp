#include "codec/ilbc/ilbcencoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ilbc {

namespace {

constexpr int kLookback = 60;
constexpr float kChirpSynth = 0.9025f;   // bandwidth expansion ahead of LSF conversion
constexpr float kChirpWeight = 0.4222f;  // perceptual weighting filter 1/A(z/0.4222)
constexpr double kPi = 3.14159265358979323846;

// Analysis windows of RFC 3951 section 3.2.1: a Hanning window over 240 samples and an
// asymmetric one rising over 220 samples and falling over the last 20.
struct Windows {
  float sym[kMaxBlockLen];
  float asym[kMaxBlockLen];
  float lag[kLpcLen];
  Windows() {
    for (int n = 0; n < kMaxBlockLen; ++n) {
      sym[n] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * kPi * (n + 1) / (kMaxBlockLen + 1))));
      if (n < 220) {
        double s = std::sin(kPi * (n + 1) / 441.0);
        asym[n] = static_cast<float>(s * s);
      } else {
        asym[n] = static_cast<float>(std::cos(kPi / 2.0 * (n - 219) / 20.0));
      }
    }
    lag[0] = 1.0001f;
    for (int k = 1; k < kLpcLen; ++k) {
      double x = 2.0 * kPi * 60.0 * k / 8000.0;
      lag[k] = static_cast<float>(std::exp(-0.5 * x * x));
    }
  }
};

const Windows& GetWindows() {
  static const Windows w;
  return w;
}

// Zero-state all-pole filtering, used for the weighted domain.
void WeightFilter(const float* in, float* out, int len, const float* a) {
  float mem[kLpcOrder] = {};
  std::copy(in, in + len, out);
  SynthesisFilter(out, len, a, mem);
}

int NearestGain(int stage, float target, float prev, float* q) {
  int levels = stage == 0 ? 32 : stage == 1 ? 16 : 8;
  int best = 0;
  float bestErr = 1e30f;
  for (int i = 0; i < levels; ++i) {
    float g = DequantizeGain(stage, i, prev);
    float err = std::fabs(g - target);
    if (err < bestErr) {
      bestErr = err;
      best = i;
      *q = g;
    }
  }
  return best;
}

// Three-stage search of one target in the weighted domain (RFC 3951 section 3.6). mem is the
// decoded excitation preceding the target; restrictFirst limits stages 2 and 3 to the
// vectors that 7-bit indices of the first coded sub-block can address. Returns the
// decoded excitation in out.
void SearchCodebook(const float* mem, int lMem, const float* target, int len, const float* aWeight,
                    bool restrictFirst, int* cbOut, int* gainOut, float* out) {
  float buf[kCbMemLen + kSubLen];
  std::copy(mem, mem + lMem, buf);
  std::copy(target, target + len, buf + lMem);
  float wbuf[kCbMemLen + kSubLen];
  WeightFilter(buf, wbuf, lMem + len, aWeight);
  const float* wmem = wbuf;
  float wfilt[kCbMemLen];
  FilterCodebookMemory(wmem, lMem, wfilt);
  float residue[kSubLen];
  std::copy(wbuf + lMem, wbuf + lMem + len, residue);

  int size = CodebookSize(lMem, len);
  float vec[kSubLen];
  float prevGain = 1.0f;
  for (int stage = 0; stage < kStages; ++stage) {
    int bestIdx = 0, bestGainIdx = 0;
    float bestScore = -1e30f, bestGain = 0.0f;
    for (int i = 0; i < size; ++i) {
      if (restrictFirst && stage > 0 && CompressFirstIndex(i) < 0)
        continue;
      CodebookVector(wmem, wfilt, lMem, len, i, vec);
      float en = Dot(vec, vec, len);
      if (en < 1e-6f)
        continue;
      float cross = Dot(residue, vec, len);
      float g = 0.0f;
      int gi = NearestGain(stage, cross / en, prevGain, &g);
      float score = 2.0f * g * cross - g * g * en;
      if (score > bestScore) {
        bestScore = score;
        bestIdx = i;
        bestGainIdx = gi;
        bestGain = g;
      }
    }
    if (bestScore <= -1e29f) {
      // Silent memory: any vector, smallest gain.
      bestIdx = 0;
      bestGainIdx = stage == 0 ? 0 : (stage == 1 ? 7 : 3);
      bestGain = DequantizeGain(stage, bestGainIdx, prevGain);
    }
    CodebookVector(wmem, wfilt, lMem, len, bestIdx, vec);
    for (int n = 0; n < len; ++n)
      residue[n] -= bestGain * vec[n];
    cbOut[stage] = bestIdx;
    gainOut[stage] = bestGainIdx;
    prevGain = bestGain;
  }
  // Decoded excitation from the unweighted memory, exactly as the decoder builds it.
  ConstructExcitation(mem, lMem, len, cbOut, gainOut, out);
}

}  // namespace

Encoder::Encoder(const ModeInfo& mode) : mode_(mode) {
  std::copy(kLsfMean, kLsfMean + kLpcOrder, lsfOld_);
  std::copy(kLsfMean, kLsfMean + kLpcOrder, lsfDeqOld_);
}

void Encoder::AnalyzeLpc(const float* block, float* lsf) {
  const Windows& w = GetWindows();
  const int len = mode_.blockLen;
  // Slide the analysis buffer: 60 samples of look-back ahead of the block.
  const int total = kLookback + kMaxBlockLen;
  std::memmove(lpcBuffer_, lpcBuffer_ + len, sizeof(float) * (total - len));
  std::copy(block, block + len, lpcBuffer_ + total - len);
  for (int set = 0; set < mode_.lsfSets; ++set) {
    float x[kMaxBlockLen];
    const float* win;
    const float* src;
    if (mode_.lsfSets == 2 && set == 0) {
      win = w.sym;
      src = lpcBuffer_;
    } else {
      win = w.asym;
      src = lpcBuffer_ + kLookback;
    }
    for (int n = 0; n < kMaxBlockLen; ++n)
      x[n] = src[n] * win[n];
    float r[kLpcLen];
    for (int k = 0; k < kLpcLen; ++k) {
      double s = 0;
      for (int n = k; n < kMaxBlockLen; ++n)
        s += static_cast<double>(x[n]) * x[n - k];
      r[k] = static_cast<float>(s) * w.lag[k];
    }
    float a[kLpcLen], aexp[kLpcLen];
    float* out = lsf + set * kLpcOrder;
    if (Levinson(r, a)) {
      BandwidthExpand(a, aexp, kChirpSynth);
      if (!PolyToLsf(aexp, out))
        std::copy(kLsfMean, kLsfMean + kLpcOrder, out);
    } else {
      std::copy(kLsfMean, kLsfMean + kLpcOrder, out);
    }
  }
}

void Encoder::QuantizeLsf(const float* lsf, int* idx, float* lsfq) {
  for (int set = 0; set < mode_.lsfSets; ++set) {
    int pos = 0, offset = 0;
    for (int s = 0; s < kLsfSplits; ++s) {
      int dim = kLsfSplitDim[s];
      int best = 0;
      float bestErr = 1e30f;
      for (int i = 0; i < kLsfSplitSize[s]; ++i) {
        float err = 0.0f;
        for (int j = 0; j < dim; ++j) {
          float d = lsf[set * kLpcOrder + pos + j] - kLsfCodebook[offset + i * dim + j];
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

void Encoder::Encode(const float* pcm, FrameParams& p) {
  p = FrameParams{};
  const int len = mode_.blockLen;
  const int nsub = mode_.nsub;
  float x[kMaxBlockLen];
  for (int n = 0; n < len; ++n)
    x[n] = hp_.Step(pcm[n], kHpInZeros, kHpInPoles);

  // LPC analysis and LSF quantisation.
  float lsf[kMaxLsfSets * kLpcOrder], lsfq[kMaxLsfSets * kLpcOrder];
  AnalyzeLpc(x, lsf);
  StabilizeLsf(lsf, mode_.lsfSets);
  QuantizeLsf(lsf, p.lsf, lsfq);
  float aq[kMaxSub * kLpcLen], au[kMaxSub * kLpcLen], aw[kMaxSub * kLpcLen];
  InterpolateLsf(mode_, lsfDeqOld_, lsfq, aq);
  InterpolateLsf(mode_, lsfOld_, lsf, au);
  for (int s = 0; s < nsub; ++s)
    BandwidthExpand(au + s * kLpcLen, aw + s * kLpcLen, kChirpWeight);
  std::copy(lsfq + (mode_.lsfSets - 1) * kLpcOrder, lsfq + mode_.lsfSets * kLpcOrder, lsfDeqOld_);
  std::copy(lsf + (mode_.lsfSets - 1) * kLpcOrder, lsf + mode_.lsfSets * kLpcOrder, lsfOld_);

  // Residual of every sub-block.
  float res[kMaxBlockLen];
  for (int s = 0; s < nsub; ++s)
    AnalysisFilter(x + s * kSubLen, res + s * kSubLen, kSubLen, aq + s * kLpcLen, anaMem_);

  // Start state: the pair of sub-blocks with the most residual energy.
  int start = 1;
  float bestEn = -1.0f;
  for (int s = 0; s + 1 < nsub; ++s) {
    float en = Dot(res + s * kSubLen, res + s * kSubLen, kStateLen);
    if (en > bestEn) {
      bestEn = en;
      start = s + 1;
    }
  }
  p.start = start;
  const int stateStart = (start - 1) * kSubLen;
  const int shortLen = mode_.stateShortLen;
  const int extraLen = kStateLen - shortLen;
  float enFirst = Dot(res + stateStart, res + stateStart, shortLen);
  float enLast = Dot(res + stateStart + extraLen, res + stateStart + extraLen, shortLen);
  p.stateFirst = enFirst >= enLast ? 1 : 0;
  const int shortPos = stateStart + (p.stateFirst ? 0 : extraLen);
  const float* aState = aq + (start - 1) * kLpcLen;

  // Scalar quantisation of the start state in the all-pass filtered domain: the circular
  // convolution with A~(z)/A(z) that the decoder inverts.
  {
    float buf[2 * kMaxStateShort];
    std::copy(res + shortPos, res + shortPos + shortLen, buf);
    std::fill(buf + shortLen, buf + 2 * shortLen, 0.0f);
    float xmem[kLpcOrder] = {}, ymem[kLpcOrder] = {};
    for (int n = 0; n < 2 * shortLen; ++n) {
      float in = buf[n];
      float y = aState[kLpcOrder] * in;
      for (int k = 1; k <= kLpcOrder; ++k)
        y += aState[kLpcOrder - k] * xmem[k - 1];
      for (int k = 1; k <= kLpcOrder; ++k)
        y -= aState[k] * ymem[k - 1];
      for (int k = kLpcOrder - 1; k > 0; --k) {
        xmem[k] = xmem[k - 1];
        ymem[k] = ymem[k - 1];
      }
      xmem[0] = in;
      ymem[0] = y;
      buf[n] = y;
    }
    float y[kMaxStateShort];
    float maxAbs = 0.0f;
    for (int k = 0; k < shortLen; ++k) {
      y[k] = buf[k] + buf[k + shortLen];
      maxAbs = std::max(maxAbs, std::fabs(y[k]));
    }
    float logMax = std::log10(std::max(maxAbs, 10.0f));
    int si = 0;
    float bestErr = 1e30f;
    for (int i = 0; i < 64; ++i) {
      float d = std::fabs(kStateMaxLevels[i] - logMax);
      if (d < bestErr) {
        bestErr = d;
        si = i;
      }
    }
    // Try the nearest scale and its neighbours; keep the one whose reconstructed state is
    // closest to the residual.
    float bestErr2 = 1e30f;
    int trial[kMaxStateShort];
    float rec[kMaxStateShort];
    for (int cand = std::max(si - 1, 0); cand <= std::min(si + 1, 63); ++cand) {
      float scal = 4.5f / std::pow(10.0f, kStateMaxLevels[cand]);
      for (int k = 0; k < shortLen; ++k) {
        float v = y[k] * scal;
        int best = 0;
        float e = 1e30f;
        for (int i = 0; i < 8; ++i) {
          float d = std::fabs(v - kStateScalarLevels[i]);
          if (d < e) {
            e = d;
            best = i;
          }
        }
        trial[k] = best;
      }
      ConstructState(aState, cand, trial, shortLen, rec);
      float err = 0.0f;
      for (int k = 0; k < shortLen; ++k)
        err += (rec[k] - res[shortPos + k]) * (rec[k] - res[shortPos + k]);
      if (err < bestErr2) {
        bestErr2 = err;
        p.scale = cand;
        std::copy(trial, trial + shortLen, p.state);
      }
    }
  }

  // The decoder's view of the residual, built up as the indices are chosen.
  float dec[kMaxBlockLen] = {};
  ConstructState(aState, p.scale, p.state, shortLen, dec + shortPos);

  float mem[kCbMemLen];
  float tgt[kSubLen], out[kSubLen];
  // Rest of the start state.
  std::fill(mem, mem + kCbMemLen, 0.0f);
  const float* awState = aw + (start - 1) * kLpcLen;
  if (p.stateFirst) {
    std::copy(dec + shortPos, dec + shortPos + shortLen, mem + kStateMemLen - shortLen);
    SearchCodebook(mem, kStateMemLen, res + shortPos + shortLen, extraLen, awState, false,
                   p.extraCb, p.extraGain, out);
    std::copy(out, out + extraLen, dec + shortPos + shortLen);
  } else {
    for (int k = 0; k < shortLen; ++k)
      mem[kStateMemLen - 1 - k] = dec[shortPos + k];
    for (int k = 0; k < extraLen; ++k)
      tgt[k] = res[stateStart + extraLen - 1 - k];
    SearchCodebook(mem, kStateMemLen, tgt, extraLen, awState, false, p.extraCb, p.extraGain, out);
    for (int k = 0; k < extraLen; ++k)
      dec[stateStart + extraLen - 1 - k] = out[k];
  }

  int coded = 0;
  auto store = [&](int c, const int* cb, const int* gain) {
    for (int k = 0; k < kStages; ++k) {
      p.cb[c][k] = (c == 0 && k > 0) ? CompressFirstIndex(cb[k]) : cb[k];
      p.gain[c][k] = gain[k];
    }
  };
  // Forward sub-blocks.
  int forward = nsub - start - 1;
  if (forward > 0) {
    std::fill(mem, mem + kCbMemLen, 0.0f);
    std::copy(dec + stateStart, dec + stateStart + kStateLen, mem + kCbMemLen - kStateLen);
    for (int s = 0; s < forward; ++s, ++coded) {
      int sub = start + 1 + s;
      int cb[kStages], gain[kStages];
      SearchCodebook(mem, kCbMemLen, res + sub * kSubLen, kSubLen, aw + sub * kLpcLen, coded == 0,
                     cb, gain, out);
      store(coded, cb, gain);
      std::copy(out, out + kSubLen, dec + sub * kSubLen);
      std::memmove(mem, mem + kSubLen, sizeof(float) * (kCbMemLen - kSubLen));
      std::copy(out, out + kSubLen, mem + kCbMemLen - kSubLen);
    }
  }
  // Backward sub-blocks on the time-reversed signal.
  int backward = start - 1;
  if (backward > 0) {
    int have = std::min(kSubLen * (nsub + 1 - start), kCbMemLen);
    std::fill(mem, mem + kCbMemLen, 0.0f);
    for (int k = 0; k < have; ++k)
      mem[kCbMemLen - 1 - k] = dec[stateStart + k];
    for (int s = 0; s < backward; ++s, ++coded) {
      int sub = start - 2 - s;
      for (int k = 0; k < kSubLen; ++k)
        tgt[k] = res[sub * kSubLen + kSubLen - 1 - k];
      int cb[kStages], gain[kStages];
      SearchCodebook(mem, kCbMemLen, tgt, kSubLen, aw + sub * kLpcLen, coded == 0, cb, gain, out);
      store(coded, cb, gain);
      for (int k = 0; k < kSubLen; ++k)
        dec[sub * kSubLen + kSubLen - 1 - k] = out[k];
      std::memmove(mem, mem + kSubLen, sizeof(float) * (kCbMemLen - kSubLen));
      std::copy(out, out + kSubLen, mem + kCbMemLen - kSubLen);
    }
  }
}

}  // namespace ilbc
