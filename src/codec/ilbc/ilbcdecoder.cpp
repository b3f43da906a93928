#include "codec/ilbc/ilbcdecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ilbc {

Decoder::Decoder(const ModeInfo& mode, bool enhance) : mode_(mode), enhance_(enhance) {
  std::copy(kLsfMean, kLsfMean + kLpcOrder, lsfOld_);
  for (int s = 0; s < kMaxSub; ++s) delayA_[s * kLpcLen] = 1.0f;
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
  if (enhance_) Enhance(residual);
  Synthesize(residual, a, out);
}

void Decoder::Synthesize(float* residual, const float* a, float* out) {
  for (int s = 0; s < mode_.nsub; ++s)
    SynthesisFilter(residual + s * kSubLen, kSubLen, a + s * kLpcLen, synthMem_);
  for (int n = 0; n < mode_.blockLen; ++n) out[n] = hp_.Step(residual[n], kHpOutZeros, kHpOutPoles);
}

// Packet-loss concealment (RFC 3951 section 4.5): the last residual is continued with its
// pitch period, mixed with noise drawn from the same residual as periodicity drops, and
// faded out over consecutive losses; the last predictor is kept.
void Decoder::Conceal(float* residual, float* a) {
  const int len = mode_.blockLen;
  for (int s = 0; s < mode_.nsub; ++s) std::copy(prevA_, prevA_ + kLpcLen, a + s * kLpcLen);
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
  if (lostSamples > 320) gain = 0.9f;
  if (lostSamples > 2 * 320) gain = 0.7f;
  if (lostSamples > 3 * 320) gain = 0.5f;
  if (lostSamples > 4 * 320) gain = 0.0f;
  double energy = 0;
  for (int n = len - prevLag_; n < len; ++n) energy += prevResidual_[n] * prevResidual_[n];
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
  for (int n = 0; n < len; ++n) e += residual[n] * residual[n];
  float now = static_cast<float>(std::sqrt(e / len));
  float norm = now > 1e-6f ? rms / now : 0.0f;
  for (int n = 0; n < len; ++n) residual[n] *= norm * gain;
}

void Decoder::Enhance(float* /*residual*/) {}

}  // namespace ilbc
