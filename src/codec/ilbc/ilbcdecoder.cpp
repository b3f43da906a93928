#include "codec/ilbc/ilbcdecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ilbc {

Decoder::Decoder(const ModeInfo& mode, bool enhance) : mode_(mode), enhance_(enhance) {
  std::copy(kLsfMean, kLsfMean + kLpcOrder, lsfOld_);
}

void Decoder::Decode(const FrameParams* p, float* out) {
  float residual[kMaxBlockLen];
  float a[kMaxSub * kLpcLen];
  if (p) {
    float lsf[kMaxLsfSets * kLpcOrder];
    DequantizeLsf(mode_, p->lsf, lsf);
    InterpolateLsf(mode_, lsfOld_, lsf, a);
    std::copy(lsf + (mode_.lsfSets - 1) * kLpcOrder, lsf + mode_.lsfSets * kLpcOrder, lsfOld_);
    DecodeResidual(mode_, *p, a, residual);
    lostCount_ = 0;
    std::copy(a + (mode_.nsub - 1) * kLpcLen, a + mode_.nsub * kLpcLen, prevA_);
  } else {
    Conceal(residual, a);
  }
  std::copy(residual, residual + mode_.blockLen, prevResidual_);
  havePrev_ = true;
  if (enhance_)
    Enhance(residual);
  Synthesize(residual, a, out);
}

void Decoder::Synthesize(float* residual, const float* a, float* out) {
  for (int s = 0; s < mode_.nsub; ++s)
    SynthesisFilter(residual + s * kSubLen, kSubLen, a + s * kLpcLen, synthMem_);
  for (int n = 0; n < mode_.blockLen; ++n)
    out[n] = hp_.Step(residual[n], kHpOutZeros, kHpOutPoles);
  // Garbage frames can describe filters that ring up without bound; never let the filter
  // memories carry an overflow into the following frames.
  bool finite = std::isfinite(hp_.y1) && std::isfinite(hp_.y2);
  for (int k = 0; k < kLpcOrder; ++k)
    finite = finite && std::fabs(synthMem_[k]) < 1e9f;
  if (!finite) {
    std::fill(synthMem_, synthMem_ + kLpcOrder, 0.0f);
    hp_ = Biquad{};
    for (int n = 0; n < mode_.blockLen; ++n)
      if (!std::isfinite(out[n]))
        out[n] = 0.0f;
  }
}

// Packet-loss concealment (RFC 3951 section 4.5): the last residual is continued with its
// pitch period, mixed with noise drawn from the same residual as periodicity drops, and
// faded out over consecutive losses; the last predictor is kept.
void Decoder::Conceal(float* residual, float* a) {
  const int len = mode_.blockLen;
  for (int s = 0; s < mode_.nsub; ++s)
    std::copy(prevA_, prevA_ + kLpcLen, a + s * kLpcLen);
  if (!havePrev_) {
    std::fill(residual, residual + len, 0.0f);
    return;
  }
  if (lostCount_ == 0) {
    // Pitch lag and periodicity of the last received residual.
    const int win = 60;
    float best = -1.0f;
    int bestLag = 20;
    float bestPer = 0.0f;
    for (int lag = 20; lag <= len - win && lag <= 120; ++lag) {
      double c = 0, e1 = 0, e2 = 0;
      for (int n = len - win; n < len; ++n) {
        c += prevResidual_[n] * prevResidual_[n - lag];
        e1 += prevResidual_[n] * prevResidual_[n];
        e2 += prevResidual_[n - lag] * prevResidual_[n - lag];
      }
      float per = (e1 > 0 && e2 > 0) ? static_cast<float>(c / std::sqrt(e1 * e2)) : 0.0f;
      float score = e2 > 0 ? static_cast<float>(c > 0 ? c * c / e2 : -c * c / e2) : 0.0f;
      if (score > best) {
        best = score;
        bestLag = lag;
        bestPer = per;
      }
    }
    prevLag_ = bestLag;
    prevPeriodicity_ = std::max(bestPer, 0.0f);
  }
  ++lostCount_;
  // Voicing decides the mix of periodic repetition and noise.
  float pitchFact = std::clamp((prevPeriodicity_ - 0.4f) / 0.3f, 0.0f, 1.0f);
  float gain = 1.0f;
  int lostSamples = lostCount_ * len;
  if (lostSamples > 320)
    gain = 0.9f;
  if (lostSamples > 2 * 320)
    gain = 0.7f;
  if (lostSamples > 3 * 320)
    gain = 0.5f;
  if (lostSamples > 4 * 320)
    gain = 0.0f;
  double energy = 0;
  for (int n = len - prevLag_; n < len; ++n)
    energy += prevResidual_[n] * prevResidual_[n];
  float rms = static_cast<float>(std::sqrt(energy / prevLag_));
  for (int n = 0; n < len; ++n) {
    float periodic = n < prevLag_ ? prevResidual_[len - prevLag_ + n] : residual[n - prevLag_];
    seed_ = seed_ * 1103515245u + 12345u;
    int pick = len - 1 - static_cast<int>((seed_ >> 16) % static_cast<uint32_t>(len - 20));
    float noise = prevResidual_[pick];
    float v = pitchFact * periodic + (1.0f - pitchFact) * noise;
    residual[n] = v;
  }
  // Keep the energy of the last pitch period, then apply the fade.
  double e = 0;
  for (int n = 0; n < len; ++n)
    e += residual[n] * residual[n];
  float now = static_cast<float>(std::sqrt(e / len));
  float norm = now > 1e-6f ? rms / now : 0.0f;
  for (int n = 0; n < len; ++n)
    residual[n] *= norm * gain;
}

namespace {

constexpr int kUpsample = 4;  // pitch segments are aligned to a quarter sample
constexpr int kInterpHalf = 3;

// Fractional-delay interpolators: row f gives the sample at offset f / 4 from seven
// neighbours (Hann-windowed sinc, unity DC gain).
struct Interpolators {
  float h[kUpsample][2 * kInterpHalf + 1];
  Interpolators() {
    const double pi = 3.14159265358979323846;
    for (int f = 0; f < kUpsample; ++f) {
      double sum = 0.0;
      for (int k = -kInterpHalf; k <= kInterpHalf; ++k) {
        double x = k - static_cast<double>(f) / kUpsample;
        double sinc = std::fabs(x) < 1e-9 ? 1.0 : std::sin(pi * x) / (pi * x);
        double win = 0.5 * (1.0 + std::cos(pi * x / (kInterpHalf + 1)));
        h[f][k + kInterpHalf] = static_cast<float>(sinc * win);
        sum += sinc * win;
      }
      for (int k = 0; k < 2 * kInterpHalf + 1; ++k)
        h[f][k] = static_cast<float>(h[f][k] / sum);
    }
  }
};

const Interpolators& GetInterpolators() {
  static const Interpolators i;
  return i;
}

// Copies len samples of buf starting at position pos + frac/4 (frac in 0..3); positions
// outside the buffer read as zero.
void FractionalSegment(const float* buf, int bufLen, int pos, int frac, int len, float* out) {
  const float* h = GetInterpolators().h[frac];
  for (int n = 0; n < len; ++n) {
    float s = 0.0f;
    for (int k = -kInterpHalf; k <= kInterpHalf; ++k) {
      int i = pos + n + k;
      if (i >= 0 && i < bufLen)
        s += h[k + kInterpHalf] * buf[i];
    }
    out[n] = s;
  }
}

}  // namespace

// Pitch-synchronous enhancement of the residual (RFC 3951 section 4.6): every 80-sample
// block is compared with the segments one, two and three pitch periods earlier, each aligned
// to a quarter sample by maximum correlation; their weighted average, scaled to the block's
// energy, replaces the block where it is close to it, and is mixed in where it is not, so
// that the change never exceeds 5 % of the block's energy. Only past periods are used, so the
// enhancer adds no delay.
void Decoder::Enhance(float* residual) {
  const int len = mode_.blockLen;
  std::memmove(enhBuf_, enhBuf_ + len, sizeof(float) * (kEnhBufLen - len));
  std::copy(residual, residual + len, enhBuf_ + kEnhBufLen - len);
  const float weights[3] = {0.854f, 0.5f, 0.146f};
  const float alpha = 0.05f;
  for (int b = 0; b < len / kEnhBlock; ++b) {
    const int pos = kEnhBufLen - len + b * kEnhBlock;
    const float* x = enhBuf_ + pos;
    float ex = Dot(x, x, kEnhBlock);
    if (ex <= 1e-3f)
      continue;
    // Integer pitch lag of the block.
    int lag = 0;
    float best = 0.0f;
    for (int l = 20; l <= 160 && pos - l >= 0; ++l) {
      float c = 0.0f, e = 0.0f;
      for (int n = 0; n < kEnhBlock; ++n) {
        c += x[n] * enhBuf_[pos - l + n];
        e += enhBuf_[pos - l + n] * enhBuf_[pos - l + n];
      }
      if (c > 0.0f && e > 0.0f && c * c / e > best) {
        best = c * c / e;
        lag = l;
      }
    }
    if (lag == 0)
      continue;
    float y[kEnhBlock] = {};
    float wsum = 0.0f;
    float seg[kEnhBlock];
    int centre = pos;  // each earlier segment is searched around one lag before the last
    for (int k = 0; k < 3; ++k) {
      int guess = centre - lag;
      float bestScore = -1e30f;
      int bestPos = -1, bestFrac = 0;
      for (int p = guess - 2; p <= guess + 2; ++p) {
        for (int f = 0; f < kUpsample; ++f) {
          if (p - kInterpHalf < 0)
            continue;
          FractionalSegment(enhBuf_, kEnhBufLen, p, f, kEnhBlock, seg);
          float c = Dot(x, seg, kEnhBlock);
          float e = Dot(seg, seg, kEnhBlock);
          float score = e > 0.0f ? (c > 0 ? c * c / e : -c * c / e) : -1e30f;
          if (score > bestScore) {
            bestScore = score;
            bestPos = p;
            bestFrac = f;
          }
        }
      }
      if (bestPos < 0)
        break;
      FractionalSegment(enhBuf_, kEnhBufLen, bestPos, bestFrac, kEnhBlock, seg);
      for (int n = 0; n < kEnhBlock; ++n)
        y[n] += weights[k] * seg[n];
      wsum += weights[k];
      centre = bestPos;
    }
    if (wsum <= 0.0f)
      continue;
    float ey = Dot(y, y, kEnhBlock);
    if (ey <= 1e-6f)
      continue;
    float g = std::sqrt(ex / ey);
    float dist = 0.0f;
    for (int n = 0; n < kEnhBlock; ++n) {
      y[n] *= g;
      dist += (y[n] - x[n]) * (y[n] - x[n]);
    }
    float beta = dist <= alpha * ex ? 1.0f : std::sqrt(alpha * ex / dist);
    float* out = residual + b * kEnhBlock;
    for (int n = 0; n < kEnhBlock; ++n)
      out[n] = x[n] + beta * (y[n] - x[n]);
  }
}

}  // namespace ilbc
