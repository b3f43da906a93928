#include "codec/ilbc/ilbccore.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ilbc {

void DequantizeLsf(const ModeInfo& mode, const int* idx, float* lsf) {
  for (int set = 0; set < mode.lsfSets; ++set) {
    int pos = 0;
    int offset = 0;
    for (int s = 0; s < kLsfSplits; ++s) {
      int dim = kLsfSplitDim[s];
      int i = std::clamp(idx[set * kLsfSplits + s], 0, kLsfSplitSize[s] - 1);
      for (int j = 0; j < dim; ++j)
        lsf[set * kLpcOrder + pos + j] = kLsfCodebook[offset + i * dim + j];
      offset += kLsfSplitSize[s] * dim;
      pos += dim;
    }
  }
  StabilizeLsf(lsf, mode.lsfSets);
}

namespace {

void InterpolatedPoly(const float* l1, const float* l2, float w, float* a) {
  float lsf[kLpcOrder];
  const float rest = 1.0f - w;
  for (int k = 0; k < kLpcOrder; ++k)
    lsf[k] = w * l1[k] + rest * l2[k];
  LsfToPoly(lsf, a);
}

}  // namespace

void InterpolateLsf(const ModeInfo& mode, const float* lsfOld, const float* lsf, float* a) {
  if (mode.frameMs == 30) {
    // First sub-block between the previous frame's last vector and the first one, the others
    // between the first vector (centred on sub-block 2) and the second (end of the frame).
    InterpolatedPoly(lsfOld, lsf, kLsfWeight30[0], a);
    for (int s = 1; s < 6; ++s)
      InterpolatedPoly(lsf, lsf + kLpcOrder, kLsfWeight30[s], a + s * kLpcLen);
  } else {
    for (int s = 0; s < 4; ++s)
      InterpolatedPoly(lsfOld, lsf, kLsfWeight20[s], a + s * kLpcLen);
  }
}

void ConstructState(const float* a, int scale, const int* idx, int len, float* out) {
  float maxVal = std::pow(10.0f, kStateMaxLevels[std::clamp(scale, 0, 63)]) / 4.5f;
  // The indices code the state after circular filtering with the all-pass filter
  // A~(z)/A(z) on the time-reversed signal; undo it on a zero-padded buffer of twice the
  // length and fold the tail back.
  float buf[2 * kMaxStateShort];
  for (int k = 0; k < len; ++k)
    buf[k] = maxVal * kStateScalarLevels[idx[len - 1 - k] & 7];
  for (int k = len; k < 2 * len; ++k)
    buf[k] = 0.0f;
  float xmem[kLpcOrder] = {}, ymem[kLpcOrder] = {};
  for (int n = 0; n < 2 * len; ++n) {
    // numerator: reversed polynomial a[10], a[9], ..., a[0]
    float y = 0.0f;
    float x = buf[n];
    y += a[kLpcOrder] * x;
    for (int k = 1; k <= kLpcOrder; ++k)
      y += a[kLpcOrder - k] * xmem[k - 1];
    for (int k = 1; k <= kLpcOrder; ++k)
      y -= a[k] * ymem[k - 1];
    for (int k = kLpcOrder - 1; k > 0; --k) {
      xmem[k] = xmem[k - 1];
      ymem[k] = ymem[k - 1];
    }
    xmem[0] = x;
    ymem[0] = y;
    buf[n] = y;
  }
  for (int k = 0; k < len; ++k)
    out[k] = buf[len - 1 - k] + buf[2 * len - 1 - k];
}

int CodebookSize(int lMem, int len) {
  int base = lMem - len + 1 + (len == kSubLen ? kSubLen / 2 : 0);
  return 2 * base;
}

void FilterCodebookMemory(const float* mem, int lMem, float* out) {
  // FIR filter with its delay of four samples compensated.
  for (int m = 0; m < lMem; ++m) {
    float s = 0.0f;
    for (int i = 0; i < kCbFilterLen; ++i) {
      int j = m + kCbFilterLen / 2 - i;
      if (j >= 0 && j < lMem)
        s += kCbFilter[i] * mem[j];
    }
    out[m] = s;
  }
}

void CodebookVector(const float* mem, const float* filtered, int lMem, int len, int index,
                    float* out) {
  int ordinary = lMem - len + 1;
  int base = ordinary + (len == kSubLen ? kSubLen / 2 : 0);
  const float* src = mem;
  if (index >= base) {
    index -= base;
    src = filtered;
  }
  if (index < ordinary) {
    std::memcpy(out, src + lMem - len - index, sizeof(float) * len);
    return;
  }
  // Augmented vector: the last `lag` samples repeated, with a five-sample crossfade ahead
  // of the repetition point (RFC 3951 section 3.6.3).
  int lag = kSubLen / 2 + (index - ordinary);
  const float* end = src + lMem;
  int ilow = lag - 5;
  for (int j = 0; j < ilow; ++j)
    out[j] = end[j - lag];
  float alpha = 0.0f;
  for (int j = ilow; j < lag; ++j) {
    out[j] = (1.0f - alpha) * end[j - lag] + alpha * end[j - 2 * lag];
    alpha += 0.2f;
  }
  for (int j = lag; j < len; ++j)
    out[j] = end[j - 2 * lag];
}

float DequantizeGain(int stage, int index, float prev) {
  float scale = std::max(std::fabs(prev), 0.1f);
  switch (stage) {
    case 0: return kGain5[index & 31];
    case 1: return scale * kGain4[index & 15];
    default: return scale * kGain3[index & 7];
  }
}

void ConstructExcitation(const float* mem, int lMem, int len, const int* cb, const int* gain,
                         float* out) {
  float filtered[kCbMemLen];
  FilterCodebookMemory(mem, lMem, filtered);
  float vec[kSubLen];
  float g = 1.0f;
  for (int n = 0; n < len; ++n)
    out[n] = 0.0f;
  int size = CodebookSize(lMem, len);
  for (int s = 0; s < kStages; ++s) {
    g = DequantizeGain(s, gain[s], s == 0 ? 1.0f : g);
    int index = std::clamp(cb[s], 0, size - 1);
    CodebookVector(mem, filtered, lMem, len, index, vec);
    for (int n = 0; n < len; ++n)
      out[n] += g * vec[n];
  }
}

int ExpandFirstIndex(int coded) {
  if (coded >= 44 && coded < 108)
    return coded + 64;
  if (coded >= 108 && coded < 128)
    return coded + 128;
  return coded;
}

int CompressFirstIndex(int full) {
  if (full < 44)
    return full;
  if (full >= 108 && full < 172)
    return full - 64;
  if (full >= 236)
    return full - 128;
  return -1;
}

void DecodeResidual(const ModeInfo& mode, const FrameParams& p, const float* a, float* residual) {
  const int stateStart = (p.start - 1) * kSubLen;
  const int shortLen = mode.stateShortLen;
  const int extraLen = kStateLen - shortLen;
  const float* aState = a + (p.start - 1) * kLpcLen;

  // Start state: scalar part, then the rest of the 80 samples by the codebook.
  float mem[kCbMemLen];
  float tmp[kStateLen];
  if (p.stateFirst) {
    ConstructState(aState, p.scale, p.state, shortLen, residual + stateStart);
    std::fill(mem, mem + kCbMemLen, 0.0f);
    std::copy(residual + stateStart, residual + stateStart + shortLen, mem + kCbMemLen - shortLen);
    ConstructExcitation(mem + kCbMemLen - kStateMemLen, kStateMemLen, extraLen, p.extraCb,
                        p.extraGain, residual + stateStart + shortLen);
  } else {
    ConstructState(aState, p.scale, p.state, shortLen, residual + stateStart + extraLen);
    std::fill(mem, mem + kCbMemLen, 0.0f);
    for (int k = 0; k < shortLen; ++k)
      mem[kCbMemLen - 1 - k] = residual[stateStart + extraLen + k];
    ConstructExcitation(mem + kCbMemLen - kStateMemLen, kStateMemLen, extraLen, p.extraCb,
                        p.extraGain, tmp);
    for (int k = 0; k < extraLen; ++k)
      residual[stateStart + extraLen - 1 - k] = tmp[k];
  }

  // Sub-blocks after the start state, forward in time.
  int coded = 0;
  int forward = mode.nsub - p.start - 1;
  if (forward > 0) {
    std::fill(mem, mem + kCbMemLen - kStateLen, 0.0f);
    std::copy(residual + stateStart, residual + stateStart + kStateLen,
              mem + kCbMemLen - kStateLen);
    for (int s = 0; s < forward; ++s, ++coded) {
      int cb[kStages] = {p.cb[coded][0], p.cb[coded][1], p.cb[coded][2]};
      if (coded == 0) {
        cb[1] = ExpandFirstIndex(cb[1]);
        cb[2] = ExpandFirstIndex(cb[2]);
      }
      float* out = residual + stateStart + kStateLen + s * kSubLen;
      ConstructExcitation(mem, kCbMemLen, kSubLen, cb, p.gain[coded], out);
      std::memmove(mem, mem + kSubLen, sizeof(float) * (kCbMemLen - kSubLen));
      std::copy(out, out + kSubLen, mem + kCbMemLen - kSubLen);
    }
  }

  // Sub-blocks ahead of the start state, backward in time on the reversed signal.
  int backward = p.start - 1;
  if (backward > 0) {
    int have = std::min(kSubLen * (mode.nsub + 1 - p.start), kCbMemLen);
    std::fill(mem, mem + kCbMemLen, 0.0f);
    for (int k = 0; k < have; ++k)
      mem[kCbMemLen - 1 - k] = residual[stateStart + k];
    float rev[kMaxBlockLen];
    for (int s = 0; s < backward; ++s, ++coded) {
      int cb[kStages] = {p.cb[coded][0], p.cb[coded][1], p.cb[coded][2]};
      if (coded == 0) {
        cb[1] = ExpandFirstIndex(cb[1]);
        cb[2] = ExpandFirstIndex(cb[2]);
      }
      float* out = rev + s * kSubLen;
      ConstructExcitation(mem, kCbMemLen, kSubLen, cb, p.gain[coded], out);
      std::memmove(mem, mem + kSubLen, sizeof(float) * (kCbMemLen - kSubLen));
      std::copy(out, out + kSubLen, mem + kCbMemLen - kSubLen);
    }
    for (int k = 0; k < backward * kSubLen; ++k)
      residual[stateStart - 1 - k] = rev[k];
  }
}

}  // namespace ilbc
