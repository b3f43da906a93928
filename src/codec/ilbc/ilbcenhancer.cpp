// The enhancer of RFC 3951 section 4.6, in the order the RFC describes it:
//  1. pitch estimation: the newest 360 (30 ms) or 280 (20 ms) samples of the buffer are
//     low-pass filtered and down-sampled by two; each new 80-sample block gets the lag (10 to
//     59 down-sampled samples) of highest normalised correlation, doubled;
//  2. for each block to enhance, the pitch-synchronous sequence: walking one pitch period at a
//     time, backwards and forwards, each neighbour segment is placed at the quarter-sample
//     position where its correlation with the block peaks (correlations up-sampled by the
//     published polyphase filter) and read out at that fraction by the same filter;
//  3. smoothing: the block is replaced by the Hann-weighted sum of its six neighbours scaled
//     to the block's energy, or, when that would change more than 5 % of the block's energy,
//     by the mix of block and neighbours that changes exactly that much.
#include "codec/ilbc/ilbcenhancer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/ilbc/ilbcdsp.h"

namespace ilbc {

namespace {

constexpr int kHalfBlock = Enhancer::kBlock / 2;
constexpr int kNeighbours = 3;  // segments on each side of the block
constexpr int kSlop = 2;        // samples searched around each estimated segment start
constexpr int kOverhang = 2;
constexpr int kFilterHalf = 3;   // the up-sampling phases have 2 * 3 + 1 taps
constexpr int kExtraBlocks = 5;  // blocks of history ahead of the newest frame's blocks
constexpr float kAlpha = 0.05f;  // largest share of the block's energy smoothing may change
constexpr int kSegmentLen = Enhancer::kBlock + 2 * kFilterHalf;
constexpr int kCorrLen = 2 * kSlop + 1;

// Normalised correlation measure of two sequences: c^2 / |regressor|^2 for a positive
// correlation c, zero otherwise.
float CorrelationMeasure(const float* target, const float* regressor, int len) {
  float c = 0.0f, e = 0.0f;
  for (int i = 0; i < len; ++i) {
    c += target[i] * regressor[i];
    e += regressor[i] * regressor[i];
  }
  return c > 0.0f ? c * c / e : 0.0f;
}

// Index of the element of values nearest to value (the first of equals).
int Nearest(const float* values, int count, float value) {
  int best = 0;
  float bestDist = (values[0] - value) * (values[0] - value);
  for (int i = 1; i < count; ++i) {
    float d = (values[i] - value) * (values[i] - value);
    if (d < bestDist) {
      bestDist = d;
      best = i;
    }
  }
  return best;
}

// Four-times up-sampling of a short sequence with the published polyphase filter, zeros
// outside it: out[4 m + f] is the sequence at m + f / 4. A sequence shorter than the filter
// uses the filter's middle taps only.
void Upsample(const float* in, int len, float* out) {
  int half = kFilterHalf;
  if (2 * half + 1 > len)
    half = len / 2;
  const int offset = kFilterHalf - half;
  for (int m = 0; m < len; ++m) {
    for (int f = 0; f < kUpsampling; ++f) {
      const float* taps = kPolyphaser + f * kPolyphaseLen + offset;
      float s = 0.0f;
      for (int k = 0; k <= 2 * half; ++k) {
        int i = m + half - k;
        if (i >= 0 && i < len)
          s += in[i] * taps[k];
      }
      out[kUpsampling * m + f] = s;
    }
  }
}

// Low-pass filtering with the published 7-tap filter and decimation by two. state holds the
// six samples before in; output n is the filter centred on input 2 n; the last output uses
// zeros for the samples after the input.
int Downsample(const float* in, int len, const float* state, float* out) {
  constexpr int kDelay = 3;
  auto at = [&](int i) { return i < 0 ? state[kDownsampleLen - 1 + i] : (i < len ? in[i] : 0.0f); };
  int n = 0;
  for (int i = kDelay; i < len + kDelay; i += 2) {
    float o = 0.0f;
    for (int j = 0; j < kDownsampleLen; ++j)
      o += kDownsampleFilter[j] * at(i - j);
    out[n++] = o;
  }
  return n;
}

}  // namespace

Enhancer::Enhancer(const ModeInfo& mode) : mode_(mode) {
  std::fill(period_, period_ + kEnhPlocCount, 40.0f);
}

int Enhancer::Delay() const {
  return mode_.frameMs == 30 ? kBlock : kHalfBlock;
}

int Enhancer::Process(const float* in, bool afterConcealment, float* out) {
  const int len = mode_.blockLen;
  const int newBlocks = mode_.frameMs == 30 ? 3 : 2;
  // A 20 ms frame fills two blocks, so the blocks are counted from one block later.
  const int offset = mode_.frameMs == 30 ? 0 : 1;
  std::memmove(buf_, buf_ + len, sizeof(float) * (kBufferLen - len));
  std::copy(in, in + len, buf_ + kBufferLen - len);
  std::memmove(period_, period_ + newBlocks, sizeof(float) * (kEnhPlocCount - newBlocks));

  // Pitch of the new blocks, on the down-sampled signal (lags 10 to 59, 40 samples compared).
  const int first = (kExtraBlocks + offset) * kBlock - 120;
  float down[(3 * kBlock + 120) / 2];
  Downsample(buf_ + first, kBufferLen - first, buf_ + first - 6, down);
  int lag = 10;
  for (int b = 0; b < newBlocks; ++b) {
    const float* target = down + 60 + b * kHalfBlock;
    lag = 10;
    float best = CorrelationMeasure(target, target - lag, kHalfBlock);
    for (int l = 11; l < 60; ++l) {
      float c = CorrelationMeasure(target, target - l, kHalfBlock);
      if (c > best) {
        best = c;
        lag = l;
      }
    }
    period_[kExtraBlocks + offset + b] = 2.0f * lag;
  }

  if (afterConcealment)
    BlendAfterConcealment(in);

  for (int b = 0; b < newBlocks; ++b) {
    int centre = mode_.frameMs == 30 ? (4 + b) * kBlock : (5 + b) * kBlock + kHalfBlock;
    EnhanceBlock(centre, out + b * kBlock);
  }
  return 2 * lag;
}

// The concealed frame's tail (not yet output: it lies within the enhancer's delay) is faded
// into a backward continuation of the newly received frame, found one pitch period into it.
void Enhancer::BlendAfterConcealment(const float* in) {
  const int len = mode_.blockLen;
  const int plcLen = mode_.frameMs == 30 ? kBlock : 40;
  const int offset = mode_.frameMs == 30 ? 0 : 1;
  const int inLag = static_cast<int>(period_[kExtraBlocks + offset]);
  int lag = inLag - 1;
  float best = CorrelationMeasure(in, in + lag, plcLen);
  for (int l = inLag; l <= inLag + 1; ++l) {
    float c = CorrelationMeasure(in, in + l, plcLen);
    if (c > best) {
      best = c;
      lag = l;
    }
  }
  period_[kExtraBlocks + offset - 1] = static_cast<float>(lag);

  // Prediction of the concealed tail, newest sample last: this frame's first lag samples,
  // then (for a short lag) the concealed samples before them.
  float pred[kBlock];
  const int fromNew = std::min(lag, plcLen);
  for (int t = 0; t < fromNew; ++t)
    pred[plcLen - 1 - t] = in[lag - 1 - t];
  const float* tail = buf_ + kBufferLen - 1 - len;  // last concealed sample
  for (int u = 0; u < plcLen - fromNew; ++u)
    pred[plcLen - 1 - fromNew - u] = tail[-u];

  // Keep the prediction within twice the level of what it replaces.
  float ePred = 0.0f, eOld = 0.0f;
  for (int i = 0; i < plcLen; ++i) {
    eOld += tail[-i] * tail[-i];
    ePred += pred[i] * pred[i];
  }
  float rmsPred = std::sqrt(ePred / plcLen), rmsOld = std::sqrt(eOld / plcLen);
  if (rmsPred > 2.0f * rmsOld && rmsPred > 0.0f) {
    const float g = 2.0f * rmsOld / rmsPred;
    for (int i = 0; i < plcLen - 10; ++i)
      pred[i] *= g;
    for (int i = plcLen - 10; i < plcLen; ++i)
      pred[i] *= static_cast<float>(i - plcLen + 10) * (1.0f - g) / 10.0f + g;
  }
  for (int i = 0; i < plcLen; ++i) {
    const float w = static_cast<float>(i + 1) / static_cast<float>(plcLen + 1);
    float* s = buf_ + kBufferLen - 1 - len - i;
    *s = w * *s + (1.0f - w) * pred[plcLen - 1 - i];
  }
}

// Segment of kBlock samples starting near estimatedStart that correlates best with the block
// at centreStart, read at quarter-sample resolution; updatedStart receives its position.
void Enhancer::Refine(int centreStart, float estimatedStart, float* segment,
                      float* updatedStart) const {
  const int rounded = static_cast<int>(estimatedStart - 0.5f);
  const int searchStart = std::max(rounded - kSlop, 0);
  int searchEnd = rounded + kSlop;
  if (searchEnd + kBlock >= kBufferLen)
    searchEnd = kBufferLen - kBlock - 1;
  const int corrLen = std::clamp(searchEnd - searchStart + 1, 1, kCorrLen);

  float corr[kCorrLen];
  for (int i = 0; i < corrLen; ++i)
    corr[i] = Dot(buf_ + searchStart + i, buf_ + centreStart, kBlock);
  float up[kCorrLen * kUpsampling];
  Upsample(corr, corrLen, up);
  int peak = 0;
  for (int i = 1; i < kUpsampling * corrLen; ++i)
    if (up[i] > up[peak])
      peak = i;

  *updatedStart = static_cast<float>(searchStart) + static_cast<float>(peak) / kUpsampling + 1.0f;
  const int whole = (peak + kUpsampling - 1) / kUpsampling;  // peak / 4 rounded up
  const int fraction = whole * kUpsampling - peak;
  const int st = searchStart + whole - kFilterHalf;
  float vec[kSegmentLen];
  for (int i = 0; i < kSegmentLen; ++i) {
    int j = st + i;
    vec[i] = j >= 0 && j < kBufferLen ? buf_[j] : 0.0f;
  }
  const float* taps = kPolyphaser + fraction * kPolyphaseLen;
  for (int i = 0; i < kBlock; ++i)
    segment[i] = Dot(vec + i, taps, kPolyphaseLen);
}

void Enhancer::EnhanceBlock(int centreStart, float* out) const {
  constexpr int kSegments = 2 * kNeighbours + 1;
  float seq[kSegments][kBlock];
  float start[kSegments];
  int lagBlock[kSegments];

  // The block itself, then its neighbours one pitch period apart, backwards...
  lagBlock[kNeighbours] = Nearest(kEnhPlocs, kEnhPlocCount, 0.5f * (2 * centreStart + kBlock - 1));
  start[kNeighbours] = static_cast<float>(centreStart);
  std::copy(buf_ + centreStart, buf_ + centreStart + kBlock, seq[kNeighbours]);
  for (int q = kNeighbours - 1; q >= 0; --q) {
    const float period = period_[lagBlock[q + 1]];
    start[q] = start[q + 1] - period;
    lagBlock[q] = Nearest(kEnhPlocs, kEnhPlocCount, start[q] + kHalfBlock - period);
    if (start[q] - kOverhang >= 0)
      Refine(centreStart, start[q], seq[q], &start[q]);
    else
      std::fill(seq[q], seq[q] + kBlock, 0.0f);
  }
  // ...and forwards, where each period is the one that ends at the segment's centre.
  float ends[kEnhPlocCount];
  for (int i = 0; i < kEnhPlocCount; ++i)
    ends[i] = kEnhPlocs[i] - period_[i];
  for (int q = kNeighbours + 1; q < kSegments; ++q) {
    lagBlock[q] = Nearest(ends, kEnhPlocCount, start[q - 1] + kHalfBlock);
    start[q] = start[q - 1] + period_[lagBlock[q]];
    if (start[q] + kBlock + kOverhang < kBufferLen)
      Refine(centreStart, start[q], seq[q], &start[q]);
    else
      std::fill(seq[q], seq[q] + kBlock, 0.0f);
  }

  // Smoothing: Hann weights over the neighbours, none on the block itself.
  const double pi = 3.14159265358979323846;
  float surround[kBlock] = {};
  for (int k = 0; k < kSegments; ++k) {
    if (k == kNeighbours)
      continue;
    const float w =
        0.5f * (1.0f - static_cast<float>(std::cos(2.0 * pi * (k + 1) / (2 * kNeighbours + 2))));
    for (int i = 0; i < kBlock; ++i)
      surround[i] += w * seq[k][i];
  }
  const float* cur = seq[kNeighbours];
  float w00 = Dot(cur, cur, kBlock);
  float w11 = Dot(surround, surround, kBlock);
  const float w10 = Dot(surround, cur, kBlock);
  if (std::fabs(w11) < 1.0f)
    w11 = 1.0f;
  const float c = std::sqrt(w00 / w11);
  float err = 0.0f;
  for (int i = 0; i < kBlock; ++i) {
    out[i] = c * surround[i];
    err += (cur[i] - out[i]) * (cur[i] - out[i]);
  }
  if (err > kAlpha * w00) {
    // Too large a change: the mix A * surround + B * block whose distance from the block is
    // exactly kAlpha of its energy.
    if (w00 < 1.0f)
      w00 = 1.0f;
    const float denom = (w11 * w00 - w10 * w10) / (w00 * w00);
    float a = 0.0f, b = 1.0f;
    if (denom > 0.0001f) {
      a = std::sqrt((kAlpha - kAlpha * kAlpha / 4.0f) / denom);
      b = 1.0f - kAlpha / 2.0f - a * w10 / w00;
    }
    for (int i = 0; i < kBlock; ++i)
      out[i] = a * surround[i] + b * cur[i];
  }
}

}  // namespace ilbc
